// The waits of the companion programs (kalvorn-ctl, kalvorn-query), which
// ask one question and wait for its answer. The master never calls these:
// it waits only in its event loop.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Waits until `fd` is readable or `timeoutMs` passes; false on time-out.
bool WaitReadable(int fd, int timeoutMs);
// Blocks for all of `data`; false on failure.
bool WriteAllBlocking(int fd, const std::string& data);
// Reads until the peer closes, `timeoutMs` passes (false) or `limit` bytes.
bool ReadToEnd(int fd, int timeoutMs, size_t limit, std::string* out);

}  // namespace platform
