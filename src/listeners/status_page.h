// The status page a browser gets from the HTTP listener: one HTML page, its
// script and its style, all served by the master (nothing fetched from
// elsewhere). The script fills the page from /status.json, /servers.json
// and /history.json and refreshes it every few seconds; names from the
// network only ever become text.
#pragma once

extern const char* const STATUS_PAGE_HTML;
extern const char* const STATUS_PAGE_SCRIPT;
extern const char* const STATUS_PAGE_STYLE;
