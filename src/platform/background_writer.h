// Whole files written off the loop. Writing a file and flushing it to disk
// takes milliseconds, tens of them for a large list, and the loop may not
// stall that long; a helper thread takes the write, the flush and the
// rename. It owns nothing but the files it is handed: what it writes is
// given to it whole, and it tells the loop when each is on disk.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// Called on the loop once a write is done: `written` when the file is on
// disk and in place, else `error` says why not.
using WriteDone = std::function<void(bool written, int error)>;

// Starts the helper thread. Until then every write is done at once, in the
// caller's thread, with `done` called before WriteInBackground returns (a
// program that has no loop, and tests, need no thread).
void StartBackgroundWriter();
// True from StartBackgroundWriter until StopBackgroundWriter.
bool BackgroundWriterRunning();

// Writes `parts`, one after the other, to `path` as WriteFileAtomically
// does (readers see the old file or the whole new one). Writes are done in
// the order they were handed over, so the last handed over is what stays.
void WriteInBackground(const std::string& path, std::vector<std::string> parts, WriteDone done);

// Calls `done` for every write finished since the last call; on every
// pass. The helper wakes the loop when one finishes.
void TakeFinishedWrites();

// Writes handed over and not yet taken back by TakeFinishedWrites.
size_t WritesInFlight();

// Waits until every write handed over is done, calls their `done` and
// ends the helper: writes are done at once again. Before the master stops,
// so that its last save is the last word.
void StopBackgroundWriter();

}  // namespace platform
