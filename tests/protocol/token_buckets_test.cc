#include "protocol/token_buckets.h"

#include <gtest/gtest.h>

namespace {

using Outcome = TokenBuckets::Outcome;

constexpr BucketRate TEN_A_SECOND{10, 1000};

TEST(TokenBuckets, ABucketStartsFullIsUsedUpExactlyAndRefills) {
  static const struct {
    platform::Tick at;
    int64_t amount;
    Outcome outcome;
  } steps[] = {
      {0, 60, Outcome::kTaken},          {0, 40, Outcome::kTaken},       // burst of 100 used up exactly
      {0, 1, Outcome::kOverBudget},      {99, 1, Outcome::kOverBudget},  // 0.99 tokens
      {100, 1, Outcome::kTaken},         {100, 1, Outcome::kOverBudget},
      {100000, 100, Outcome::kTaken},  // a long pause refills to the burst, no more
      {100000, 1, Outcome::kOverBudget},
  };
  TokenBuckets buckets(4);
  for (const auto& step : steps) {
    EXPECT_EQ(buckets.Take(7, step.amount, TEN_A_SECOND, 100, step.at), step.outcome)
        << "at " << step.at << " taking " << step.amount;
  }
}

TEST(TokenBuckets, OnlyABucketRefilledToItsBurstMakesRoom) {
  TokenBuckets buckets(2);
  EXPECT_EQ(buckets.Take(1, 100, TEN_A_SECOND, 100, 0), Outcome::kTaken);    // in debt
  EXPECT_EQ(buckets.Take(2, 50, TEN_A_SECOND, 100, 0), Outcome::kTaken);     // in debt
  EXPECT_EQ(buckets.Take(3, 1, TEN_A_SECOND, 100, 1000), Outcome::kNoRoom);  // full of debtors
  // Key 1, the least recently used, is whole again after 10 s and goes.
  EXPECT_EQ(buckets.Take(3, 1, TEN_A_SECOND, 100, 10000), Outcome::kTaken);
  EXPECT_EQ(buckets.Count(), 2u);
  // Key 2 kept its debt meanwhile: 50 + 100 tokens refilled, capped at 100.
  EXPECT_EQ(buckets.Take(2, 100, TEN_A_SECOND, 100, 10000), Outcome::kTaken);
  EXPECT_EQ(buckets.Take(2, 1, TEN_A_SECOND, 100, 10000), Outcome::kOverBudget);
}

TEST(TokenBuckets, ANoteIsTakenOncePerIntervalAndKey) {
  TokenBuckets buckets(4);
  EXPECT_FALSE(buckets.NoteOnce(5, 0, 60000));  // no bucket yet
  buckets.Take(5, 1, TEN_A_SECOND, 100, 0);
  EXPECT_TRUE(buckets.NoteOnce(5, 0, 60000));
  EXPECT_FALSE(buckets.NoteOnce(5, 59999, 60000));
  EXPECT_TRUE(buckets.NoteOnce(5, 60000, 60000));
}

}  // namespace
