// Files the master reads and writes. Every file is what it claims to be: a
// file read must be a regular file, and a file written is never reached
// through a symbolic link, so that nobody with a shell on the host can make
// the master block on a FIFO or overwrite a file a link points to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Reads at most `limit` bytes of a regular file; `*cut` tells whether there
// was more. False, with LastFileError() set, when `path` cannot be opened or
// read or is not a regular file (a FIFO, a device, a directory); never
// blocks.
bool ReadRegularFile(const std::string& path, size_t limit, std::string* content, bool* cut);

// Writes `content` to `path` so that readers see the old file or the whole
// new one, never a part: a temporary file of a fresh name beside it, created
// exclusively, flushed to disk, then renamed over it. False, with
// LastFileError() set, when any step fails.
bool WriteFileAtomically(const std::string& path, const std::string& content);
// The same for `parts` written one after the other, the temporary name
// drawn from `seed`: safe in any thread, as it takes no shared state.
bool WritePartsAtomically(const std::string& path, const std::vector<std::string>& parts, uint64_t seed);

// Renames `from` to `to`, replacing `to`; false on failure.
bool RenameFile(const std::string& from, const std::string& to);

// The last error of a file call in the calling thread.
int LastFileError();
// The system's words for an error number.
std::string ErrorText(int error);

// Creates `path` or empties it; false, with LastFileError() set, when it
// cannot or when it is not a regular file.
bool TruncateFile(const std::string& path);

// Which file a name stood for when it was opened.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
};

// A file kept open for appending lines: opens the regular file `path` for
// appending, creating it; -1 on failure. `*id` tells which file it is.
int OpenForAppend(const std::string& path, FileId* id);
// Writes all of `data` in one call where the system allows; false on
// failure, with LastFileError() set.
bool WriteAll(int fd, const std::string& data);
// True while `path` still names the file `id` (not moved, removed or
// replaced): one look at the name.
bool StillNamed(const std::string& path, const FileId& id);
void CloseFile(int fd);

// A lock on a folder, held for the life of the process: an flock on the
// regular file `path`, which then holds the holder's pid.
enum class LockResult { kLocked, kHeld, kFailed };
// kHeld when another process holds it (its pid in `*holder`, 0 when it
// wrote none); kFailed, with LastFileError() set, when the file cannot be
// opened or locked.
LockResult LockForLife(const std::string& path, long* holder);

// True when `path` names a regular file (not followed through a link).
bool IsRegularFile(const std::string& path);
// True when something is there by the name `path`.
bool PathExists(const std::string& path);
// True when users other than the owner and the group may read the file.
bool ReadableByOthers(const std::string& path);
// The name of the group that owns `path` (its number when it has no name);
// empty when there is no such file.
std::string GroupOf(const std::string& path);
// True when the error is a refusal for want of permission.
bool IsPermissionDenied(int error);

}  // namespace platform
