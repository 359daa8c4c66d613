/*
 * Opens, reads, replaces and locks files by path, keeping the reason for a failure in a per-thread
 * error number that LastFileError returns. Opens for reading, appending, emptying and locking go
 * through OpenRegular, which refuses anything but a regular file. Whole-file writes go through
 * WriteThenRename instead, which fills a fresh temporary file and renames it into place. Read the
 * error number right after a call that failed: a call that succeeds may leave an older value
 * standing.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/random.h"

namespace platform {
namespace {

// Each thread's own: the background writer fails apart from the loop.
thread_local int lastFileError = 0;

// errno is saved before close can overwrite it; the false result lets callers end with `return
// Fail(fd)`.
bool Fail(int fd) {
  lastFileError = errno;
  if (fd >= 0) close(fd);
  return false;
}

// Opens `path` with `flags`, O_NONBLOCK among them so that a FIFO at the
// name cannot make the open wait, and keeps it only when it is a regular
// file; -1 otherwise, with lastFileError set. `*id` tells which file it is.
int OpenRegular(const std::string& path, int flags, FileId* id) {
  int fd = open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    lastFileError = errno;
    return -1;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    Fail(fd);
    return -1;
  }
  // The type is checked on the open descriptor, not on the name, so a file swapped in after the
  // open cannot change the answer.
  if (!S_ISREG(status.st_mode)) {
    close(fd);
    lastFileError = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  id->device = status.st_dev;
  id->inode = status.st_ino;
  return fd;
}

}  // namespace

bool ReadRegularFile(const std::string& path, size_t limit, std::string* content, bool* cut) {
  FileId id;
  int fd = OpenRegular(path, O_RDONLY, &id);
  if (fd < 0) return false;
  content->clear();
  *cut = false;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fd);
    }
    if (n == 0) break;
    // `content` never grows past `limit`, so this cannot wrap. With a limit of 100000, a first
    // read of 65536 leaves room for 34464; a second full read is cut to that and sets `*cut`. A
    // file of exactly `limit` bytes ends on a read of 0 and does not count as cut.
    size_t room = limit - content->size();
    if (static_cast<size_t>(n) > room) {
      content->append(buffer, room);
      *cut = true;
      break;
    }
    content->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

namespace {

bool WriteThenRename(const std::string& path, const std::string* const* parts, size_t count, uint64_t seed) {
  // A fresh name, created exclusively and never through a link: whatever
  // was planted beside the file is left alone.
  lastFileError = 0;
  std::string temporary;
  int fd = -1;
  for (uint64_t attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    // Attempt 0 mixes the seed alone and later attempts shift it, so a taken name leads on to
    // another; the suffix has at most nine digits.
    uint64_t pick = (seed + attempt * 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
    temporary = path + ".tmp" + std::to_string((pick >> 20) % 1000000000u);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Only a taken name is worth another try; after any other error the loop ends with errno
    // intact for Fail below.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(-1);
  bool ok = true;
  for (size_t i = 0; i < count; ++i) ok = ok && WriteAll(fd, *parts[i]);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // WriteAll records its own error; a value still at the zero set above means fsync failed, and
  // errno holds the reason.
  if (!ok) lastFileError = lastFileError != 0 ? lastFileError : errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    lastFileError = errno;
  }
  if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    lastFileError = errno;
  }
  if (!ok) unlink(temporary.c_str());
  return ok;
}

}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& content) {
  const std::string* parts[] = {&content};
  return WriteThenRename(path, parts, 1, Random64());
}

bool WritePartsAtomically(const std::string& path, const std::vector<std::string>& parts, uint64_t seed) {
  std::vector<const std::string*> each;
  for (const std::string& part : parts) each.push_back(&part);
  return WriteThenRename(path, each.data(), each.size(), seed);
}

bool RenameFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  lastFileError = errno;
  return false;
}

LockResult LockForLife(const std::string& path, long* holder) {
  FileId id;
  // Not O_TRUNC: the holder's pid must stay readable until the lock is ours.
  int fd = OpenRegular(path, O_RDWR | O_CREAT | O_NOFOLLOW, &id);
  if (fd < 0) return LockResult::kFailed;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, as pread and close may change errno.
    int error = errno;
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    if (error != EWOULDBLOCK) {
      lastFileError = error;
      return LockResult::kFailed;
    }
    *holder = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    return LockResult::kHeld;
  }
  // Kept open, and so locked, until the process ends, however it ends.
  std::string pid = std::to_string(getpid()) + "\n";
  // Emptied first, so that a shorter pid does not leave the tail of a longer one behind it.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) lastFileError = errno;
  return LockResult::kLocked;
}

bool IsRegularFile(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool ReadableByOthers(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && (status.st_mode & S_IROTH) != 0;
}

bool PathExists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

std::string GroupOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return "";
  group entry{};
  group* found = nullptr;
  char buffer[4096];
  if (getgrgid_r(status.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) return found->gr_name;
  // Reached for a group without a name and also when its entry does not fit the buffer.
  return std::to_string(status.st_gid);
}

bool IsPermissionDenied(int error) { return error == EACCES || error == EPERM; }

int LastFileError() { return lastFileError; }

std::string ErrorText(int error) { return std::strerror(error); }

bool TruncateFile(const std::string& path) {
  // O_TRUNC empties only a regular file; a FIFO is refused after the open.
  FileId id;
  int fd = OpenRegular(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, &id);
  if (fd < 0) return false;
  close(fd);
  return true;
}

int OpenForAppend(const std::string& path, FileId* id) {
  return OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, id);
}

bool WriteAll(int fd, const std::string& data) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      lastFileError = errno;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

bool StillNamed(const std::string& path, const FileId& id) {
  struct stat named {};
  // Not followed: a symbolic link put at the name has its own inode and so counts as a
  // replacement.
  if (lstat(path.c_str(), &named) != 0) return false;
  return named.st_dev == id.device && named.st_ino == id.inode;
}

void CloseFile(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace platform
