// The list as programs fetch it (kalvorn-ctl list, /servers.json), produced
// a slice at a time on the loop's passes instead of all at once: at tens of
// thousands of servers, building it in one go held the datagrams up for a
// tenth of a second or more.
//
// A snapshot of the list as it was asked for is copied SNAPSHOT_SLICE_ENTRIES
// entries a pass (a server that leaves before the copy reaches it is copied
// as it leaves), and LIST_SLICE_ENTRIES rows of what is copied are written
// on each pass.
// Every reader that asks while an answer is being produced, or within a
// second of its completion while no server has come or gone, shares that
// one body; it is freed when the last reader lets go. No more than two
// bodies of a format are kept for their readers. While readers hold two, a
// newcomer shares the newest as long as it is under a second old (counted
// from its completion, or from the first server that came or went after
// its snapshot if that was earlier); past that, the older body is retired:
// whoever serves its readers closes them (the slowest, since they are
// still reading it), and the newcomer gets a body made anew. No reader is
// ever given a list more than a second behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

enum class ListFormat { kText, kJson };

struct ListAnswer {
  std::string body;  // complete once `done`
  bool done = false;
  // Its readers are to be closed (see above).
  bool retired = false;
};

// Whoever serves an answer's readers is told when one is done or retired,
// so that it looks at them on that pass (ConnectLayers sets it).
struct ListAnswerHooks {
  void (*moved)() = nullptr;
};
extern ListAnswerHooks listAnswerHooks;
// Marks `answer` done, with its body complete, and tells its readers.
void FinishListAnswer(ListAnswer& answer);

constexpr size_t LIST_SLICE_ENTRIES = 32;
constexpr size_t SNAPSHOT_SLICE_ENTRIES = 2048;
constexpr unsigned LIST_FRESH_MS = 1000;

// The answer a reader is to get; it is done, or will be on a later pass.
std::shared_ptr<const ListAnswer> AskForList(ListFormat format);

// Writes the next slice of any answer being produced. Served by the loop on
// a timer of its own, due at once while there is work.
void ProduceLists();

// Counts the bodies retired so far: a listener that sees it move closes
// the readers it serves of retired bodies.
uint64_t ListAnswersRetired();
// Retires `answer` (the ban answers keep two bodies at most, too).
void RetireListAnswer(ListAnswer& answer);

// Bodies alive now (produced or in production), for the memory bound.
int ListAnswersAlive();
// Their memory and the snapshots', in bytes.
size_t ListAnswerBytes();
void ResetListAnswersForTesting();
