// Who the reply budget lets run: by kind, within the budget, the small allowance and the few let
// past it.
#include <gtest/gtest.h>

#include <vector>

#include "QuorlinAgent/net/ReplyBudget.h"

using namespace quorlin::net;

namespace {

constexpr std::size_t kLimit = 1 << 20;
constexpr std::size_t kLarge = 300 << 10;  // reckoned twice while built: 600 KiB
constexpr std::size_t kSmall = 1 << 10;    // within limit / 512

ReplyBudget::Reservation admitted(ReplyBudget& budget, const char* kind) {
  ReplyBudget::Reservation taken;
  EXPECT_TRUE(budget.admit(kind, taken)) << kind;
  return taken;
}

TEST(ReplyBudgetTest, AKindNeverSeenIsMeasuredOneAtATime) {
  ReplyBudget budget(kLimit);
  auto measuring = admitted(budget, "new");
  ReplyBudget::Reservation refused;
  EXPECT_FALSE(budget.admit("new", refused));
  admitted(budget, "another");
  (void)budget.settle("new", measuring, kSmall);
  EXPECT_EQ(budget.replyEstimate("new"), kSmall);
  EXPECT_TRUE(budget.admit("new", refused)) << "known now";
}

TEST(ReplyBudgetTest, LargeRepliesFillTheBudgetWhileSmallOnesStillRun) {
  ReplyBudget budget(kLimit);
  budget.noteReply("large", kLarge);
  budget.noteReply("small", kSmall);
  // The budget's own room, then what is let past it, then nothing large.
  auto first = admitted(budget, "large");
  EXPECT_FALSE(first.pastBudget);
  ReplyBudget::Reservation within;
  EXPECT_FALSE(budget.admit("large", within, ReplyBudget::Reach::withinBudget)) << "only past the budget";
  EXPECT_FALSE(budget.admit("unknown", within, ReplyBudget::Reach::withinBudget)) << "its size is not known";
  auto past = admitted(budget, "large");
  EXPECT_TRUE(past.pastBudget);
  budget.hold(kLimit);  // a reply nobody reads
  (void)budget.unreserve(past);
  ReplyBudget::Reservation refused;
  EXPECT_FALSE(budget.admit("large", refused)) << "the budget is overdrawn by a reply already built";
  // Small replies have an allowance of their own.
  std::vector<ReplyBudget::Reservation> small(1);
  while (budget.admit("small", small.back())) small.emplace_back();
  EXPECT_GT(small.size(), 10u);
  EXPECT_LE(budget.held(), 2 * kLimit + budget.smallAllowance() + 2 * kLarge * ReplyBudget::kBuildFactor);
  // Once queued, they leave the allowance to the next ones.
  ReplyBudget::Reservation next;
  EXPECT_FALSE(budget.admit("small", next));
  (void)budget.unreserve(small.front());
  EXPECT_TRUE(budget.admit("small", next));
}

TEST(ReplyBudgetTest, AReplyLargerThanTheWholeBudgetIsBuiltOneOrTwoAtATime) {
  ReplyBudget budget(kLimit);
  budget.noteReply("huge", 4 * kLimit);
  std::vector<ReplyBudget::Reservation> running;
  ReplyBudget::Reservation taken;
  while (budget.admit("huge", taken)) running.push_back(taken);
  EXPECT_GE(running.size(), 1u);
  EXPECT_LE(running.size(), ReplyBudget::kPastBudget);
  // Each finishes and its reply is taken: the next may run.
  for (auto& reservation : running) (void)budget.settle("huge", reservation, 4 * kLimit);
  EXPECT_TRUE(budget.admit("huge", taken));
}

TEST(ReplyBudgetTest, TheEstimateOfAKindFadesWithEveryReplyAfterItsLargest) {
  ReplyBudget budget(kLimit);
  budget.noteReply("kind", 800 << 10);
  for (int i = 0; i < 40; ++i) budget.noteReply("kind", 100);
  EXPECT_LT(*budget.replyEstimate("kind"), 8u << 10);
  EXPECT_FALSE(budget.replyEstimate("other").has_value()) << "kinds are reckoned apart";
}

TEST(ReplyBudgetTest, WatchersHearOfFreedBudgetOnlyWhileSomeoneWaits) {
  ReplyBudget budget(kLimit);
  int told = 0;
  auto id = budget.watch([&] { ++told; });
  budget.hold(1000);
  (void)budget.release(500);
  EXPECT_EQ(told, 0);
  budget.waiting(+1);
  EXPECT_EQ(told, 1) << "the first to wait is told too: what was freed just before went unheard";
  budget.waiting(+1);
  EXPECT_EQ(told, 1);
  (void)budget.release(500);
  EXPECT_EQ(told, 2);
  budget.waiting(-2);
  budget.unwatch(id);
}

}  // namespace
