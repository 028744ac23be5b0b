/*
 * Checks the account check that MCPRequestContext offers to tool code. ensureCurrentAccount calls
 * the function bound to accountStillCurrent and fails with the accountChanged failure when it
 * returns false; with nothing bound it passes. A binding lasts as long as its scope object. Tasks
 * spawned on the shared pool see it, and detached tasks do not. A cancelled task reports
 * cancellation ahead of an account change.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "QuorlinAgent/mcp/MCPRequestContext.h"
#include "QuorlinAgent/platform/Tasks.h"

using namespace quorlin::mcp;
using quorlin::platform::Error;
using quorlin::platform::TaskPool;

namespace {

enum class Outcome { passes, accountChanged, cancelled };

// Reduces ensureCurrentAccount to an Outcome; any Error that is not the accountChanged failure
// counts as cancelled.
Outcome check() {
  try {
    MCPRequestContext::ensureCurrentAccount();
    return Outcome::passes;
  } catch (const Error& e) {
    if (MCPRequestContext::isFailure(e, MCPRequestContext::Failure::accountChanged)) return Outcome::accountChanged;
    return Outcome::cancelled;
  }
}

TEST(MCPRequestContext, OutsideAToolCallNothingIsChecked) { EXPECT_EQ(check(), Outcome::passes); }

TEST(MCPRequestContext, BindingEndsWithItsScope) {
  {
    auto scope = MCPRequestContext::accountStillCurrent.bind([] { return false; });
    EXPECT_EQ(check(), Outcome::accountChanged);
  }
  EXPECT_EQ(check(), Outcome::passes);
}

TEST(MCPRequestContext, ChildTasksSeeTheCheckDetachedTasksDoNot) {
  auto scope = MCPRequestContext::accountStillCurrent.bind([] { return false; });
  std::atomic<Outcome> child{Outcome::passes}, detached{Outcome::accountChanged};
  // Each task is waited for before its outcome is read.
  TaskPool::shared().spawn([&](std::stop_token) { child = check(); }).wait();
  TaskPool::shared().spawnDetached([&](std::stop_token) { detached = check(); }).wait();
  EXPECT_EQ(child, Outcome::accountChanged);
  EXPECT_EQ(detached, Outcome::passes);
}

TEST(MCPRequestContext, CancellationIsReportedBeforeTheAccount) {
  std::atomic<bool> go{false};
  std::atomic<Outcome> seen{Outcome::passes};
  auto scope = MCPRequestContext::accountStillCurrent.bind([] { return false; });
  auto task = TaskPool::shared().spawn([&](std::stop_token) {
    while (!go) std::this_thread::yield();
    seen = check();
  });
  task.cancel();
  go = true;
  task.wait();
  EXPECT_EQ(seen, Outcome::cancelled);
}

TEST(MCPRequestContext, FailureTextsAreTheOnesClientsSee) {
  EXPECT_STREQ(MCPRequestContext::makeError(MCPRequestContext::Failure::accountChanged).what(),
               "The account changed during this request. Try again from the current account.");
  EXPECT_STREQ(MCPRequestContext::makeError(MCPRequestContext::Failure::signedOut).what(),
               "Sign in through Quorlin before using this tool.");
}

}  // namespace
