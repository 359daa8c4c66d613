// The loop's pure parts: how long it may wait, the receive's time limit,
// and taking its own wake datagrams out of a batch; and how it serves the
// timers that carry their own function.
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using platform::Timer;

// Ticks are compared by their 32-bit difference. Due 0x10 at 0xFFFFFFF0 is 0x20 ahead, so the wait
// is 32; the other way round the difference is -32 when read as signed, which counts as past due
// and gives 0. With no timer armed the result is -1, distinct from 0 for due now.
TEST(EventLoop, UntilNextTimerIsTheEarliestArmedOneAcrossTheWrap) {
  struct Case {
    const char* what;
    std::vector<Timer> timers;
    platform::Tick now;
    int expected;
  } const cases[] = {
      {"none", {}, 100, -1},
      {"none armed", {{50, false}, {70, false}}, 100, -1},
      {"the earliest armed", {{500, true}, {300, true}, {200, false}}, 100, 200},
      {"one past due", {{500, true}, {90, true}}, 100, 0},
      {"due now", {{100, true}}, 100, 0},
      {"across the wrap", {{0x10, true}}, 0xFFFFFFF0u, 0x20},
      {"past, across the wrap", {{0xFFFFFFF0u, true}}, 0x10, 0},
  };
  for (const Case& c : cases) {
    std::vector<const Timer*> pointers;
    for (const Timer& timer : c.timers) pointers.push_back(&timer);
    EXPECT_EQ(platform::UntilNextTimer(pointers.data(), pointers.size(), c.now), c.expected) << c.what;
  }
}

// Limits come from halving 1000 with the remainder dropped: 1000, 500, 250, 125, 62 and so on. The
// largest one not above the wait is taken, so 300 gives 250 and 100 gives 62. A wait of 0 still
// gives 1.
TEST(EventLoop, TheReceiveLimitHalvesDownToTheWait) {
  const std::pair<int, int> cases[] = {{5000, 1000}, {1000, 1000}, {999, 500}, {500, 500}, {300, 250},
                                       {100, 62},    {2, 1},       {1, 1},     {0, 1}};
  for (auto [wait, limit] : cases) EXPECT_EQ(platform::ReceiveLimitFor(wait), limit) << wait;
}

TEST(EventLoop, WakeDatagramsLeaveTheBatchAndTheRestKeepTheirOrder) {
  constexpr int CAPACITY = 6;
  constexpr size_t STRIDE = 8;
  uint8_t buffers[CAPACITY * STRIDE] = {};
  platform::Ipv4Address from[CAPACITY];
  size_t lengths[CAPACITY];
  // Waker and peer share an IP and differ only in port, so a comparison by IP alone would drop the
  // whole batch.
  const platform::Ipv4Address waker{0x0100007F, 4000};
  const platform::Ipv4Address peer{0x0100007F, 4001};
  const platform::Ipv4Address senders[CAPACITY] = {waker, peer, waker, waker, peer, peer};
  // Datagram i holds i + 1 copies of the letter 'a' + i, so that its length and its content each
  // tell where it came from after the move.
  for (int i = 0; i < CAPACITY; ++i) {
    from[i] = senders[i];
    lengths[i] = 1 + static_cast<size_t>(i);
    std::memset(buffers + static_cast<size_t>(i) * STRIDE, 'a' + i, lengths[i]);
  }
  platform::DatagramBatch batch;
  batch.buffers = buffers;
  batch.stride = STRIDE;
  batch.from = from;
  batch.lengths = lengths;
  batch.count = CAPACITY;
  platform::DropWakes(batch, waker);
  ASSERT_EQ(batch.count, 3);
  // Slots 1, 4 and 5 came from the peer. They must move to slots 0, 1 and 2 with sender, length
  // and bytes together: 'e' has to arrive with length 5.
  const char kept[] = {'b', 'e', 'f'};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(from[i].port, peer.port);
    EXPECT_EQ(lengths[i], static_cast<size_t>(kept[i] - 'a' + 1));
    EXPECT_EQ(buffers[static_cast<size_t>(i) * STRIDE], kept[i]);
  }
}

// What the timers below were served with, in order.
std::vector<std::pair<char, platform::Tick>> served;
// Stands outside the test because ServeA gets nothing but the tick and has to reach its own timer
// to arm it again.
Timer again;
void ServeA(platform::Tick now) {
  served.emplace_back('a', now);
  EXPECT_FALSE(again.armed) << "a timer is disarmed before it is served";
  // Arms itself after the first turn only. Served at 100 it is due at 110, so the same pass does
  // not serve it twice; after the second turn it stays disarmed.
  if (served.size() < 2) platform::Arm(again, now + 10);
}
void ServeB(platform::Tick now) { served.emplace_back('b', now); }

TEST(EventLoop, ADueTimerIsDisarmedAndServedAndArmsItselfForAnotherTurn) {
  served.clear();
  again.serve = ServeA;
  Timer later{.serve = ServeB};
  Timer ownersOwn;  // no function: its owner looks at it, and it stays armed
  platform::Arm(again, 100);
  platform::Arm(later, 200);
  platform::Arm(ownersOwn, 100);
  // One tick before the first due time nothing may be served.
  platform::ServeDueTimers(99);
  EXPECT_TRUE(served.empty());
  platform::ServeDueTimers(100);
  EXPECT_EQ(served, (std::vector<std::pair<char, platform::Tick>>{{'a', 100}}));
  EXPECT_TRUE(again.armed);
  EXPECT_EQ(again.due, 110u);
  EXPECT_TRUE(ownersOwn.armed);
  // Both due: served in the order they were first armed, each once.
  platform::ServeDueTimers(250);
  platform::ServeDueTimers(250);
  EXPECT_EQ(served, (std::vector<std::pair<char, platform::Tick>>{{'a', 100}, {'a', 250}, {'b', 250}}));
  EXPECT_FALSE(again.armed);
  EXPECT_FALSE(later.armed);
  // Arm made these timers known to the loop, and two of them are locals: left there, the loop
  // would look at them after the test has returned.
  for (Timer* timer : {&again, &later, &ownersOwn}) platform::RemoveTimer(timer);
  EXPECT_FALSE(again.known);
}

// The arming runs in a child process, so neither the exit nor the overfull set of timers reaches
// the other tests.
TEST(EventLoopDeathTest, OneTimerPastTheMostEndsTheMasterWithAMessage) {
  EXPECT_EXIT(
      {
        static Timer many[platform::MAX_TIMERS + 1];
        for (Timer& timer : many) platform::Arm(timer, 0);
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
