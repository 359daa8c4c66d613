// Connects the lower layers to the ones above them: the event log's prompt
// after an echoed line, and the configuration's bans and server limit. The
// lower layers name no one above them; this is where they are told whom to
// call.
#pragma once

// Installs every hook. Called once at start-up, before the log is opened
// and the configuration read; tests call it again after resetting state.
void ConnectLayers();
