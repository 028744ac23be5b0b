/*
 * Checks PollBackoff's interval: it starts at the base, each backOff multiplies it and clamps it
 * at the cap, reset returns it to the base, and equality compares the whole state.
 */
#include <gtest/gtest.h>

#include <vector>

#include "QuorlinAgent/lumtara/PollBackoff.h"

using quorlin::lumtara::PollBackoff;

namespace {

struct GrowthCase {
  double base, cap, multiplier;
  std::vector<double> afterEachBackOff;
};

TEST(PollBackoff, GrowsByTheMultiplierUpToTheCap) {
  // With 30, 900 and 2 the steps are 60, 120, 240, 480, then 960 clamped to 900; a multiplier of
  // 1, or a cap equal to the base, never grows.
  const GrowthCase cases[] = {
      {30, 900, 2, {60, 120, 240, 480, 900, 900, 900}},
      {30, 100, 2, {60, 100, 100}},
      {30, 900, 1, {30, 30, 30}},
      {30, 30, 2, {30, 30}},
  };
  for (const auto& c : cases) {
    PollBackoff backoff(c.base, c.cap, c.multiplier);
    EXPECT_EQ(backoff.current(), c.base);
    for (double expected : c.afterEachBackOff) {
      backoff.backOff();
      EXPECT_EQ(backoff.current(), expected) << c.base << "/" << c.cap << "/" << c.multiplier;
    }
  }
}

TEST(PollBackoff, ResetReturnsToTheBase) {
  PollBackoff fresh(30, 900, 2);
  PollBackoff backoff(30, 900, 2);
  backoff.reset();
  EXPECT_EQ(backoff, fresh);
  for (int i = 0; i < 7; ++i) backoff.backOff();
  EXPECT_EQ(backoff.current(), 900);
  backoff.reset();
  EXPECT_EQ(backoff.current(), 30);
  EXPECT_EQ(backoff, fresh);
}

TEST(PollBackoff, ValuesAreEqualWhenAllFourFieldsAre) {
  PollBackoff a(30, 900, 2);
  PollBackoff b(30, 900, 2);
  EXPECT_EQ(a, b);
  a.backOff();
  // One backOff is enough to make two otherwise equal values differ, as is a cap one higher.
  EXPECT_NE(a, b);
  EXPECT_NE(PollBackoff(30, 900, 2), PollBackoff(30, 901, 2));
}

}  // namespace
