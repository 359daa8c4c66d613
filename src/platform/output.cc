#include "platform/output.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

enum class Sink { kStdio, kWrite, kSend, kDiscard };

Sink sink = Sink::kStdio;
int outFd = STDOUT_FILENO;
std::string waiting;
size_t dropped = 0;
bool terminal = true;
bool journal = false;
char lastByte = '\n';

// Off a terminal, a line end right after another (or at the start) would
// only be an empty journal entry or a blank line in a file.
void Keep(const char* data, size_t size) {
  if (terminal) {
    waiting.append(data, size);
    return;
  }
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' && lastByte == '\n') continue;
    waiting += data[i];
    lastByte = data[i];
  }
}

bool IsJournal(const struct stat& status) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == status.st_dev && inode == status.st_ino;
}

ssize_t Take(void*, const char* data, size_t size) {
  if (sink == Sink::kDiscard) return static_cast<ssize_t>(size);
  if (waiting.size() + size > OUTPUT_BUFFER_BYTES) {
    dropped += size;
  } else {
    Keep(data, size);
  }
  // Always taken: stdio must never see a short write and retry.
  return static_cast<ssize_t>(size);
}

ssize_t WriteSome() {
  if (sink == Sink::kSend) return send(outFd, waiting.data(), waiting.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return write(outFd, waiting.data(), waiting.size());
}

void FlushAtExit() { FlushOutput(); }

}  // namespace

bool OutputIsTerminal() { return terminal; }

bool OutputToJournal() { return journal; }

void OpenOutput() {
  struct stat status {};
  if (sink != Sink::kStdio || fstat(STDOUT_FILENO, &status) != 0) return;
  terminal = isatty(STDOUT_FILENO) == 1;
  journal = IsJournal(status);
  if (S_ISREG(status.st_mode)) {
    // A file waits for nobody: written as it is, blank lines left out.
    sink = Sink::kWrite;
  } else if (S_ISCHR(status.st_mode) && status.st_rdev == makedev(1, 3)) {
    // /dev/null, as a service often has: nothing to write, no system call.
    sink = Sink::kDiscard;
  } else if (S_ISSOCK(status.st_mode)) {
    // A socket (the journal's): each send says it must not wait.
    sink = Sink::kSend;
  } else {
    // A pipe or a terminal: a descriptor of its own that never waits, so
    // that whoever else writes to it is not touched.
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    outFd = fd;
    sink = Sink::kWrite;
  }
  cookie_io_functions_t io{nullptr, Take, nullptr, nullptr};
  FILE* buffered = fopencookie(nullptr, "w", io);
  if (buffered == nullptr) return;
  std::fflush(stdout);
  setvbuf(buffered, nullptr, _IOFBF, 1 << 16);
  stdout = buffered;
  std::atexit(FlushAtExit);
}

bool OutputPending() { return __fpending(stdout) > 0 || !waiting.empty(); }

void FlushOutput() {
  std::fflush(stdout);
  while (!waiting.empty()) {
    ssize_t n = WriteSome();
    if (n > 0) {
      waiting.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // Full for now (EAGAIN), or gone for good: the reader went away, and
      // what waits will never be read.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        dropped += waiting.size();
        waiting.clear();
      }
      return;
    }
  }
}

int OutputWaitFd() { return (sink == Sink::kWrite || sink == Sink::kSend) && !waiting.empty() ? outFd : -1; }

size_t OutputBytesDropped() { return dropped; }

}  // namespace platform
