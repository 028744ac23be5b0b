#include <gtest/gtest.h>

#include <optional>

#include "launcher/LauncherProcess.h"
#include "launcher/TestUnixServer.h"
#include "quorlin-mcp-launcher/ReconnectBackoff.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using namespace std::chrono_literals;
using launcher::ReconnectBackoff;
using quorlin::testing::TemporaryHome;

TEST(ReconnectBackoff, PausesDoubleFromFiftyMillisecondsToTwoSecondsAndStartOverAfterAReset) {
  ReconnectBackoff backoff;
  const std::chrono::milliseconds expected[] = {0ms, 50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms};
  for (auto pause : expected) EXPECT_EQ(backoff.nextPause(), pause);
  backoff.reset();
  EXPECT_EQ(backoff.nextPause(), 0ms);
  EXPECT_EQ(backoff.nextPause(), 50ms);
}

std::string stateLines(int connections) {
  std::string lines;
  for (int generation = 1; generation <= connections; ++generation) {
    lines += "launcher: connected (gen " + std::to_string(generation) + ")\n";
    lines += "launcher: connection dropped (gen " + std::to_string(generation) + ") \u2014 reconnecting\u2026\n";
  }
  return lines;
}

// An agent at its connection cap that accepts and closes at once, serving nobody. Without pauses
// the launcher reconnects thousands of times a second; with them, a handful of times in a
// second (at 0, 50, 150, 350 and 750 ms), and its standard error holds one line per change of
// state: connected, dropped, and nothing for the pauses between.
TEST(LauncherBackoff, AgentThatClosesEveryConnectionAtOnceIsRetriedAFewTimesASecond) {
  TemporaryHome home;
  home.makeContainer();
  UnixListener listener(home.socketPath());
  LauncherProcess launcher({home.childEnvironment()});

  // The second is counted from the first connection, however long a busy machine takes to start
  // the launcher.
  auto first = listener.accept();
  ASSERT_TRUE(first) << "the launcher never connected";
  first->close();
  int accepted = 1;
  auto end = std::chrono::steady_clock::now() + 1s;
  while (auto connection = listener.accept(Timeout(millisecondsUntil(end)))) {
    ++accepted;
    connection->close();
  }
  EXPECT_GE(accepted, 2) << "the launcher stopped trying";
  EXPECT_LE(accepted, 8) << "the launcher reconnects without pausing";

  // The connection being made or dropped as the second ended may have written its line or not.
  const std::string& error = launcher.errorText();
  EXPECT_TRUE(stateLines(accepted + 1).starts_with(error)) << error;
  EXPECT_GE(error.size(), stateLines(accepted - 1).size()) << error;
}

}  // namespace
}  // namespace quorlin::launcher_test
