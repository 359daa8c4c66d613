#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform {
namespace {
int lastFileError = 0;

bool Fail(int fd, const std::string& temporary) {
  lastFileError = errno;
  if (fd >= 0) close(fd);
  unlink(temporary.c_str());
  return false;
}
}  // namespace

bool WriteFileAtomically(const std::string& path, const std::string& content) {
  std::string temporary = path + ".tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(-1, temporary);
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fd, temporary);
    }
    written += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return Fail(fd, temporary);
  if (close(fd) != 0) return Fail(-1, temporary);
  if (rename(temporary.c_str(), path.c_str()) != 0) return Fail(-1, temporary);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string* content) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    lastFileError = errno;
    return false;
  }
  content->clear();
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content->append(buffer, n);
  bool ok = std::ferror(file) == 0;
  if (!ok) lastFileError = errno;
  std::fclose(file);
  return ok;
}

int LastFileError() { return lastFileError; }

bool TruncateFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    lastFileError = errno;
    return false;
  }
  close(fd);
  return true;
}

int OpenForAppend(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) lastFileError = errno;
  return fd;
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

bool StillAt(int fd, const std::string& path) {
  struct stat open {};
  struct stat named {};
  if (fstat(fd, &open) != 0 || stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void CloseFile(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace platform
