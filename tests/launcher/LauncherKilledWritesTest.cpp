// An MCP host that ends its launcher while answers wait unread (it closes the launcher's input and
// kills it a moment later, or dies itself) leaves the agent a socket that ends in a reset: every
// write it had sent still runs, once, behind the calls in flight and whatever waited for its turn.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"
#include "QuorlinAgent/net/PeerUnread.h"
#include "QuorlinAgent/platform/Json.h"
#include "launcher/AgentTransport.h"
#include "launcher/LauncherProcess.h"
#include "mcp/TransportTestServer.h"
#include "support/Eventually.h"
#include "support/Gate.h"
#include "support/TemporaryHome.h"

namespace quorlin::launcher_test {
namespace {

using quorlin::testing::eventually;
using quorlin::testing::eventuallyWhileMoving;
using quorlin::testing::Gate;
using quorlin::testing::TemporaryHome;

// Two tools: "ledger_add" stores a note (named by the number it starts with) once the test lets
// writes through, and "ledger_page" only reads, answering a megabyte.
class LedgerModule : public mcp::ToolModule {
 public:
  std::string namespaceName() const override { return "ledger"; }
  std::vector<mcp::ToolDefinition> tools() const override {
    auto state = state_;
    auto add = mcp::declareTool<NoteArguments>("ledger_add", "Stores a note.",
                                               [state](const NoteArguments& arguments, const mcp::Identity&) {
                                                 state->writes.wait();
                                                 std::lock_guard hold(state->lock);
                                                 ++state->stored[std::atoi(arguments.note.c_str())];
                                                 return platform::Json{{"stored", true}};
                                               });
    auto page =
        mcp::declareTool<NoteArguments>("ledger_page", "Reads a page.", [](const NoteArguments&, const mcp::Identity&) {
          return platform::Json{{"page", std::string(1 << 20, 'p')}};
        });
    auto tools = mcp::onlyReading({page});
    tools.insert(tools.begin(), add);
    return tools;
  }
  void letWritesThrough() { state_->writes.open(); }
  std::map<int, int> stored() const {
    std::lock_guard hold(state_->lock);
    return state_->stored;
  }

 private:
  struct State {
    mutable std::mutex lock;
    Gate writes;
    std::map<int, int> stored;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether some socket of this process has bytes its peer has not read: the agent's side of the
// launcher's connection, once the launcher stops reading answers it cannot write out.
bool answersWaitUnread() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || !target.string().starts_with("socket:")) continue;
    int fd = std::atoi(entry.path().filename().c_str());
    if (auto unread = net::unreadByPeer(fd); unread && *unread > 0) return true;
  }
  return false;
}

std::string call(int id, const std::string& tool, const std::string& entry) {
  return platform::writeJson(platform::Json{{"jsonrpc", "2.0"},
                                            {"id", id},
                                            {"method", "tools/call"},
                                            {"params", {{"name", tool}, {"arguments", {{"note", entry}}}}}}) +
         "\n";
}

TEST(LauncherKilledWrites, EveryWriteSentThroughALauncherKilledWithItsAnswersUnreadIsStoredOnce) {
  constexpr int kPages = 8;
  constexpr int kWrites = 100;
  TemporaryHome home;
  home.makeContainer();
  auto ledger = std::make_shared<LedgerModule>();
  auto transport =
      std::make_shared<mcp::UnixSocketTransport>(quorlin::testing::makeTransportTestServer(ledger), home.socketPath());
  transport->start();
  LauncherProcess launcher(LauncherProcess::Options{home.childEnvironment()});
  ASSERT_TRUE(launcher.waitForError("launcher: connected (gen 1)\n"));

  std::string lines;
  int id = 0;
  for (int i = 0; i < kPages; ++i) lines += call(++id, "ledger_page", std::to_string(i));
  for (int i = 0; i < kWrites; ++i) lines += call(++id, "ledger_add", std::to_string(i));
  ASSERT_TRUE(launcher.write(lines));
  ASSERT_TRUE(launcher.waitUntilInputTaken());
  // The launcher, whose output nobody reads, has stopped taking answers. Whatever of the writes the
  // agent has not read yet waits in the socket, far within its buffer: the launcher sends what it
  // reads of its input at once.
  ASSERT_TRUE(eventually([&] { return answersWaitUnread(); }));
  ::kill(launcher.pid(), SIGKILL);
  ASSERT_TRUE(launcher.waitForExit().has_value());
  ledger->letWritesThrough();

  // The agent closes the launcher's connection once every line it sent has run, or as soon as the
  // rest is dropped: what was stored is compared then, at once.
  EXPECT_TRUE(eventuallyWhileMoving([&] { return transport->currentHeldConnections() == 0; },
                                    {[&] { return static_cast<std::uint64_t>(ledger->stored().size()); }}))
      << ledger->stored().size() << " of " << kWrites << " stored, and still held";
  EXPECT_TRUE(eventually([&] { return transport->currentActiveConnections() == 0; }));
  transport->stop();
  auto stored = ledger->stored();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kWrites));
  for (const auto& [entry, times] : stored) EXPECT_EQ(times, 1) << entry;
}

}  // namespace
}  // namespace quorlin::launcher_test
