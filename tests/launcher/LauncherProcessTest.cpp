#include "launcher/LauncherProcess.h"

#include <gtest/gtest.h>

#include "launcher/TestUnixServer.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::TemporaryHome;

using namespace std::chrono_literals;

// A test that measures the launcher's processor time may find it exited, by its fault or by the
// test's: what it used stays readable, and does not shrink.
TEST(LauncherProcessTest, ProcessorTimeStaysReadableOnceTheLauncherHasExited) {
  TemporaryHome home;
  home.makeContainer();
  EchoServer agent(home.socketPath());
  LauncherProcess launcher({home.childEnvironment()});
  std::string lines;
  for (int i = 0; i < 16; ++i) lines += std::string(64 * 1024, 'x') + "\n";
  // Relays until the launcher has used time the kernel counts (a few ticks).
  for (int round = 0; round < 1000 && launcher.cpuTime() < 30ms; ++round)
    ASSERT_EQ(launcher.exchange(lines, lines.size()), lines);
  auto used = launcher.cpuTime();
  ASSERT_GE(used, 30ms);

  launcher.closeInput();
  ASSERT_EQ(launcher.waitForExit(), 0);
  EXPECT_GE(launcher.cpuTime(), used);
}

}  // namespace
}  // namespace quorlin::launcher_test
