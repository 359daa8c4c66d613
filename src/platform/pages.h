// Memory taken from the system by whole pages, for tables that grow to
// many megabytes: it reads as zero and costs nothing until written, and
// can be handed back a piece at a time, so no single step pays for
// touching or freeing all of it.
#pragma once

#include <cstddef>

namespace platform {

// `bytes` of zeroed memory, or nullptr when the system refuses.
void* MapPages(size_t bytes);

// Hands back the whole pages inside [start, start + bytes); they read as
// zero again when next touched.
void ReleasePages(void* start, size_t bytes);

// Returns what MapPages gave, `bytes` being the size asked for.
void UnmapPages(void* start, size_t bytes);

}  // namespace platform
