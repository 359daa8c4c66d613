// Whether a text may be a name glob (BAN_NAME, kalvorn-ctl ban --name, a
// name ban from another master): checked here, as text, by the reading of
// the configuration, its check and the run-time bans alike. Matching a
// name against globs is the registry's (registry/name_bans.h).
#pragma once

#include <cstddef>
#include <string_view>

constexpr size_t MAX_NAME_GLOB = 63;

// 1 to MAX_NAME_GLOB bytes, no control or format character (IsShowable):
// a glob is shown in the log, in `bans` and in `why`.
bool IsNameGlob(std::string_view glob);
