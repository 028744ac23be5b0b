/*
 * Tests runProcess, which runs argv without a shell and collects exit code, stdout and stderr. A
 * child killed by a signal reports 128 plus the signal number, so the SIGTERM case expects 143.
 * The tests also check that runProcess feeds standard input, kills the whole process group on
 * timeout and returns once the child exits even while a grandchild holds the output open. They
 * also check that a missing program or empty argv throws an Error, and that spawnDetachedProcess
 * returns at once with the child in a session of its own.
 */
#include "QuorlinAgent/platform/Process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "QuorlinAgent/platform/Error.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"

namespace quorlin::platform {
namespace {

using namespace std::chrono_literals;
using quorlin::testing::eventually;
using quorlin::testing::TemporaryFolder;

TEST(ProcessTest, ExitCodesAndStreams) {
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
    std::string out;
    std::string err;
  } cases[] = {
      {{"true"}, 0, "", ""},
      {{"false"}, 1, "", ""},
      {{"printf", "%s|%s", "one two", "$HOME;`x`"}, 0, "one two|$HOME;`x`", ""},
      {{"sh", "-c", "echo out; echo err >&2; exit 7"}, 7, "out\n", "err\n"},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
  };
  for (const auto& c : cases) {
    auto result = runProcess(c.argv, quorlin::testing::kPatience);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.argv.front();
    EXPECT_EQ(result.out, c.out) << c.argv.front();
    EXPECT_EQ(result.err, c.err) << c.argv.front();
    EXPECT_FALSE(result.timedOut);
  }
}

TEST(ProcessTest, ArgumentsAreNeverInterpretedByAShell) {
  TemporaryFolder folder;
  auto marker = folder.path() / "touched";
  auto result = runProcess({"echo", "x; touch " + marker.string()}, quorlin::testing::kPatience);
  EXPECT_EQ(result.out, "x; touch " + marker.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ProcessTest, StandardInputIsFedAndLargeOutputCollected) {
  // 1 MiB of input, with a newline every 97 bytes, is far more than a default pipe buffer holds,
  // so it only passes if input is fed while output is drained.
  std::string input(1 << 20, 'a');
  for (std::size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  auto result = runProcess({"cat"}, quorlin::testing::kPatience, input);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, input);
  // A program that never reads its input still ends normally.
  auto ignoring = runProcess({"true"}, quorlin::testing::kPatience, input);
  EXPECT_EQ(ignoring.exitCode, 0);
}

TEST(ProcessTest, TimeoutKillsTheWholeGroup) {
  TemporaryFolder folder;
  auto pidFile = folder.path() / "child.pid";
  auto started = std::chrono::steady_clock::now();
  // The shell backgrounds a sleep, records its pid and waits for it. The 300 ms timeout ends the
  // run long before the sleep would.
  auto result = runProcess({"sh", "-c", "sleep 120 & echo $! > " + pidFile.string() + "; wait"}, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, quorlin::testing::kPatience);
  EXPECT_TRUE(result.timedOut);
  // SIGKILL is 9, so the expected exit code is 137.
  EXPECT_EQ(result.exitCode, 128 + SIGKILL);
  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  in >> grandchild;
  ASSERT_GT(grandchild, 0);
  // kill with signal 0 fails once the pid no longer exists. eventually() retries until the
  // grandchild killed with the group is gone.
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0; })) << "the background sleep survived";
}

TEST(ProcessTest, ExitIsNotHeldUpByAChildKeepingTheOutputOpen) {
  TemporaryFolder folder;
  auto pidFile = folder.path() / "child.pid";
  auto started = std::chrono::steady_clock::now();
  // The backgrounded sleep inherits stdout. The result must arrive when the shell exits with 4,
  // not when the pipe finally closes.
  auto result = runProcess({"sh", "-c", "echo early; sleep 120 & echo $! > " + pidFile.string() + "; exit 4"},
                           quorlin::testing::kPatience);
  EXPECT_LT(std::chrono::steady_clock::now() - started, quorlin::testing::kPatience);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 4);
  EXPECT_EQ(result.out, "early\n");
  pid_t holder = 0;
  std::ifstream(pidFile) >> holder;
  // Removes the sleep that was left running on purpose.
  if (holder > 0) ::kill(holder, SIGKILL);
}

TEST(ProcessTest, MissingProgramIsAnError) {
  try {
    runProcess({"quorlin-no-such-program"}, 5s);
    FAIL() << "expected an error";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kProcessErrorDomain);
    EXPECT_NE(error.message().find("quorlin-no-such-program"), std::string::npos);
  }
  // An empty argv is rejected with an Error too.
  EXPECT_THROW(runProcess({}, 5s), Error);
  EXPECT_THROW(spawnDetachedProcess({"quorlin-no-such-program"}), Error);
}

TEST(ProcessTest, DetachedProcessRunsOnInItsOwnSession) {
  TemporaryFolder folder;
  auto out = folder.path() / "session";
  auto started = std::chrono::steady_clock::now();
  // The sixth field of /proc/<pid>/stat is the session id.
  // It stays on after its line, so that the spawn returning while it runs shows.
  spawnDetachedProcess({"sh", "-c",
                        "cut -d' ' -f6 /proc/$$/stat > " + out.string() + ".tmp; mv " + out.string() + ".tmp " +
                            out.string() + "; exec sleep 120"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, quorlin::testing::kPatience);
  // The file is written under a .tmp name and then renamed, so once it exists it holds the whole
  // session id.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(out); }));
  std::ifstream in(out);
  pid_t session = 0;
  in >> session;
  // A different session id shows the child is not in the test's session.
  EXPECT_NE(session, ::getsid(0));
  // Its session leader is the shell, now the sleep.
  if (session > 0) ::kill(session, SIGKILL);
}

}  // namespace
}  // namespace quorlin::platform
