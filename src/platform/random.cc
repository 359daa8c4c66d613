/*
 * Serves random numbers out of a 512-byte pool that Fill tops up from getrandom when it runs dry.
 * The pool and its counter are plain globals without a lock, so callers must share one thread.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/fatal.h"

namespace platform {
namespace {

// Random bytes are fetched in blocks so that a heartbeat flood does not cost a
// system call per challenge.
unsigned char pool[512];
size_t poolLeft = 0;

void Fill(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    if (poolLeft == 0) {
      size_t got = 0;
      // getrandom may return fewer bytes than asked or be interrupted by a signal, so the pool
      // counts as full only once every byte is fresh.
      while (got < sizeof pool) {
        ssize_t n = getrandom(pool + got, sizeof pool - got, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          ExitFatally("Unable to read the random source, error: %d\n", errno);
        }
        got += static_cast<size_t>(n);
      }
      poolLeft = sizeof pool;
    }
    size_t take = size < poolLeft ? size : poolLeft;
    // The pool is used front to back: with 510 bytes left, the copy starts at offset 2.
    std::memcpy(bytes, pool + (sizeof pool - poolLeft), take);
    poolLeft -= take;
    bytes += take;
    size -= take;
  }
}

}  // namespace

namespace {
uint16_t (*testSource)() = nullptr;
}

void SetRandom16ForTesting(uint16_t (*source)()) { testSource = source; }

uint16_t Random16() {
  if (testSource != nullptr) return testSource();
  uint16_t value = 0;
  Fill(&value, sizeof value);
  return value;
}

uint64_t Random64() {
  uint64_t value = 0;
  Fill(&value, sizeof value);
  return value;
}

}  // namespace platform
