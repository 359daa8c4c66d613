// Files that must survive a crash half-way through writing them.
#pragma once

#include <string>

namespace platform {

// Writes `content` to `path` so that readers see the old file or the whole
// new one, never a part: a temporary file beside it, flushed to disk, then
// renamed over it. False, with LastFileError() set, when any step fails.
bool WriteFileAtomically(const std::string& path, const std::string& content);

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* content);

int LastFileError();

}  // namespace platform
