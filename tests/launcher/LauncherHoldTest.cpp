#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "launcher/LauncherProcess.h"
#include "launcher/TestUnixServer.h"
#include "quorlin-mcp-launcher/SocketProxy.h"
#include "support/TemporaryHome.h"
#include "support/procfs/ProcessReadings.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::processStatusValue;
using quorlin::testing::TemporaryHome;

// Whether this build runs under AddressSanitizer, whose allocator keeps freed memory resident and
// whose reading of each message costs some fifty times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// A line of some 1.7 KB, the size of an item a client adds.
std::string addItem(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"gravellion_add_item","arguments":{"text":")" +
         std::string(1650, 'i') + "\"}}}\n";
}

std::string cancel(int id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) +
         R"(,"reason":"Request timed out"}})" + "\n";
}

// The client's standard input: a pipe, or a connected socket as a Node host gives its child (its
// kernel buffer holds some 200 KB, and a pipe the launcher cannot enlarge).
struct InputKind {
  const char* name;
  bool socket;
};

void PrintTo(const InputKind& kind, std::ostream* out) { *out << kind.name; }

// No agent listens yet: the socket file is there and refuses every attempt, as one left by an
// agent that ended, or one between an agent and the next.
class LauncherHold : public ::testing::TestWithParam<InputKind> {
 protected:
  void SetUp() override {
    home.makeContainer();
    listener.emplace(home.socketPath(), /*listening=*/false);
    LauncherProcess::Options options{home.childEnvironment()};
    options.inputIsASocket = GetParam().socket;
    launcher.emplace(options);
  }

  TemporaryHome home;
  std::optional<UnixListener> listener;
  std::optional<LauncherProcess> launcher;
};

// A client sends 300 calls while no agent listens and gives each up, as an SDK client does at
// its time-out: its cancels come behind far more than a socket's buffer holds. The launcher reads
// them all meanwhile, and the next agent gets none of the calls given up on, only what came after.
TEST_P(LauncherHold, CallsGivenUpOnWhileNoAgentListensNeverReachTheNext) {
  std::string calls;
  std::string cancels;
  for (int id = 1; id <= 300; ++id) {
    calls += addItem(id);
    cancels += cancel(id);
  }
  const std::string after = addItem(301);
  ASSERT_TRUE(launcher->write(calls));
  ASSERT_TRUE(launcher->write(cancels + after));
  ASSERT_TRUE(launcher->waitUntilInputTaken()) << "the launcher left the client's input unread";

  listener->listen();
  auto connection = listener->accept();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->read(after.size()), after);
  EXPECT_EQ(connection->read(1, Timeout(500)), "") << "more than the call still owed came";
}

// Past its bound the hold stops reading: the client's writes wait, and the next agent gets every
// byte in order, nothing lost at the bound.
TEST_P(LauncherHold, PastItsBoundTheHoldLeavesTheRestToTheClientAndLosesNothing) {
  std::string input;
  for (int id = 1; input.size() < 2 * launcher::SocketProxy::kHoldCapacity + (2 << 20); ++id) input += addItem(id);
  std::size_t written = 0;
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (written < launcher::SocketProxy::kHoldCapacity && std::chrono::steady_clock::now() < deadline)
    written += launcher->writeSome(std::string_view(input).substr(written), Timeout(100));
  ASSERT_GE(written, launcher::SocketProxy::kHoldCapacity);
  written += launcher->writeSome(std::string_view(input).substr(written), Timeout(1000));
  EXPECT_LT(written, input.size()) << "the hold took everything";

  listener->listen();
  auto connection = listener->accept();
  ASSERT_TRUE(connection);
  std::string received;
  std::thread writer([&] { written += launcher->writeSome(std::string_view(input).substr(written), kPatience); });
  received = connection->read(input.size());
  writer.join();
  EXPECT_EQ(written, input.size());
  EXPECT_TRUE(received == input) << received.size() << " bytes of " << input.size() << " came, or not in order";
}

// A client that gives up on each call right after sending it, two million times while no agent
// listens: the hold is empty after each pair, and the launcher's memory stays what it was idle
// rather than grow with every call it ever took out.
TEST(LauncherHoldMemory, CallsTakenOutWithTheirCancelsLeaveNothingBehind) {
  // The sanitizer's build checks no figure: 30,000 pairs still take every path of the hold.
  constexpr int kPairs = kSanitized ? 30'000 : 2'000'000;
  constexpr int kPairsAWrite = 10'000;
  // Far below what a slot kept for each call taken out would cost: 82 MiB here.
  constexpr long kGrowthLimitKiB = 8 * 1024;
  TemporaryHome home;
  home.makeContainer();
  UnixListener listener(home.socketPath(), /*listening=*/false);
  LauncherProcess launcher({home.childEnvironment()});
  std::string pairs;
  for (int id = 1; id <= kPairsAWrite; ++id)
    pairs += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",\"method\":\"tools/call\"}\n" + cancel(id);

  ASSERT_TRUE(launcher.write(pairs));
  ASSERT_TRUE(launcher.waitUntilInputTaken());
  long idle = processStatusValue(launcher.pid(), "VmRSS").value_or(0);
  for (int written = kPairsAWrite; written < kPairs; written += kPairsAWrite) ASSERT_TRUE(launcher.write(pairs));
  ASSERT_TRUE(launcher.waitUntilInputTaken());
  long after = processStatusValue(launcher.pid(), "VmRSS").value_or(0);
  if (kSanitized) return;
  EXPECT_LT(after - idle, kGrowthLimitKiB)
      << "idle " << idle / 1024 << " MiB, after the pairs " << after / 1024 << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherHold, ::testing::Values(InputKind{"Pipe", false}, InputKind{"Socket", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlin::launcher_test
