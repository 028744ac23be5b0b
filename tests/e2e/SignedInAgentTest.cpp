/*
 * Implements the fixture's steps to start, stop, crash and replace the agent process. Each start
 * waits until the log holds one more surface-up line than before it. Every later start reuses the
 * environment saved by the first. Each stop first awaits the scheme registration.
 */
#include "e2e/SignedInAgentTest.h"

#include <signal.h>

#include <chrono>

#include "e2e/Chunk.h"
#include "support/Eventually.h"

namespace quorlin::e2e {

void SignedInAgentTest::SetUp() { signInWithStoredAccess(fake, home, user_); }

void SignedInAgentTest::startAgent(const std::vector<std::string>& environment) {
  environment_ = environment;
  // Counting before the start lets the wait tell this agent's surface from an earlier one's.
  std::size_t surfaces = home.countInLog(kSurfaceUp);
  agent = quorlin::e2e::startAgent(home, &fake, port, {}, environment_, launchedBy);
  ASSERT_TRUE(home.waitForSurface(surfaces + 1)) << home.root();
}

void SignedInAgentTest::stopAgent() {
  // The stop waits for the start-up's scheme registration, whose helper would otherwise hold the
  // agent's descriptors past its exit.
  awaitSchemeRegistration(home);
  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  ASSERT_EQ(agent->waitForExit(), 0) << lastAgentOutput(home);
  agent.reset();
}

void SignedInAgentTest::createSheet(const std::string& sheet) {
  Json reply = callOnTheSocket(home, "gravellion_create_sheet", {{"title", sheet}, {"sheetId", sheet}});
  ASSERT_EQ(reply["result"]["isError"], false) << reply;
}

void SignedInAgentTest::changeAccess() {
  ASSERT_TRUE(withdrawMCPAccess(fake, home, user_));
  ASSERT_TRUE(grantMCPAccess(fake, home, user_));
}

void SignedInAgentTest::replaceAgent() {
  ASSERT_NO_FATAL_FAILURE(stopAgent());
  ASSERT_NO_FATAL_FAILURE(startAgent(environment_));
}

void SignedInAgentTest::restartAfterACrash() {
  awaitSchemeRegistration(home);
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  // The expected status follows the 128-plus-signal convention, 137 for SIGKILL.
  ASSERT_EQ(agent->waitForExit(), 128 + SIGKILL) << home.root();
  agent.reset();
  ASSERT_NO_FATAL_FAILURE(startAgent(environment_));
}

void SignedInAgentTest::replaceAgentAsAnUpdateDoes() {
  awaitSchemeRegistration(home);
  std::size_t surfaces = home.countInLog(kSurfaceUp);
  // Moving the old process out frees `agent` to hold its successor while the old one is awaited.
  std::unique_ptr<ChildProcess> stopping = std::move(agent);
  ASSERT_EQ(::kill(stopping->pid(), SIGTERM), 0);
  // The successor starts before the old agent has exited, given its process id after
  // "--replacing".
  agent = quorlin::e2e::startAgent(home, &fake, port, {"--replacing", std::to_string(stopping->pid())}, environment_);
  ASSERT_EQ(stopping->waitForExit(), 0) << lastAgentOutput(home);
  ASSERT_TRUE(home.waitForSurface(surfaces + 1)) << home.root();
}

}  // namespace quorlin::e2e
