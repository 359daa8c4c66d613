/*
 * Times each pass between BeginPass and EndPass on the monotonic clock, keeping the longest and a
 * count of those over budget.
 */
#include "platform/pass_clock.h"

#include <time.h>

namespace platform {
namespace {

uint64_t passStart = 0;  // 0: no pass under way
uint64_t longest = 0;
uint64_t overBudget = 0;

}  // namespace

uint64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void BeginPass() { passStart = MonotonicMicros(); }

void EndPass() {
  // The first wait may end a pass that never began; counting it would record the clock's whole
  // value.
  if (passStart == 0) return;
  uint64_t took = MonotonicMicros() - passStart;
  passStart = 0;
  if (took > longest) longest = took;
  if (took > PASS_BUDGET_US) ++overBudget;
}

uint64_t LongestPassMicros() { return longest; }
uint64_t PassesOverBudget() { return overBudget; }

}  // namespace platform
