// Standard output that never stops the master. Output goes into a buffer of
// bounded size and is written out when the master is about to wait, as
// much as the reader takes at that moment; a reader that never reads makes
// the buffer fill, and what does not fit is dropped and counted, never
// waited for. A regular file as standard output is written as ever.
#pragma once

#include <cstddef>

namespace platform {

// The most output kept waiting for a slow reader.
constexpr size_t OUTPUT_BUFFER_BYTES = 1 << 20;

// Puts the buffer between stdout and its descriptor. Safe to call once.
void OpenOutput();

// True when standard output is a terminal: a person reads it. Otherwise
// (a file, a pipe, the journal) blank lines are left out of what is
// written, and callers leave out what only a screen needs.
bool OutputIsTerminal();
// True when standard output is the journal's stream (JOURNAL_STREAM names
// it): lines then carry a "<N>" priority prefix.
bool OutputToJournal();

// True while output waits to be written.
bool OutputPending();

// Writes what the reader takes now; never waits.
void FlushOutput();

// The descriptor to watch for room while output waits, or -1.
int OutputWaitFd();

// Bytes of output dropped because the reader did not keep up.
size_t OutputBytesDropped();

}  // namespace platform
