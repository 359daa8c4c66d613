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

// Creates `path` or empties it; false, with LastFileError() set, when it
// cannot.
bool TruncateFile(const std::string& path);

// A file kept open for appending lines.
// Opens `path` for appending, creating it; -1 on failure.
int OpenForAppend(const std::string& path);
// Writes all of `data`; false on failure.
bool WriteAll(int fd, const std::string& data);
// True while `path` still names the open file `fd` (not moved, removed or
// replaced).
bool StillAt(int fd, const std::string& path);
void CloseFile(int fd);

}  // namespace platform
