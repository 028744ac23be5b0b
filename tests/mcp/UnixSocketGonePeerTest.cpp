// What the socket transport lets go for a client that has hung up: only calls that only read, as
// the tool itself declares and as the request runs, never a write, however the line names its
// method and tool.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"
#include "mcp/TransportTestServer.h"
#include "support/Eventually.h"
#include "support/Gate.h"
#include "support/SocketClient.h"
#include "support/TemporaryFolder.h"

namespace quorlin::testing {
namespace {

// "book_hold" waits for the test's gate; "book_add" stores its entry; "book_read", declared as
// only reading, counts that it ran.
class BookModule : public mcp::ToolModule {
 public:
  std::string namespaceName() const override { return "book"; }
  std::vector<mcp::ToolDefinition> tools() const override {
    auto state = state_;
    auto count = [state](const std::string& tool) {
      std::lock_guard hold(state->lock);
      ++state->ran[tool];
    };
    std::vector<mcp::ToolDefinition> tools = mcp::onlyReading({mcp::declareTool<EchoArguments>(
        "book_read", "Reads an entry.", [count](const EchoArguments&, const mcp::Identity&) {
          count("book_read");
          return platform::Json::object();
        })});
    tools.push_back(mcp::declareTool<EchoArguments>("book_add", "Stores an entry.",
                                                    [state, count](const EchoArguments& entry, const mcp::Identity&) {
                                                      count("book_add");
                                                      std::lock_guard hold(state->lock);
                                                      state->added.push_back(entry.p.value_or(""));
                                                      return platform::Json::object();
                                                    }));
    tools.push_back(mcp::declareTool<EchoArguments>("book_hold", "Waits for the test.",
                                                    [state, count](const EchoArguments&, const mcp::Identity&) {
                                                      count("book_hold");
                                                      state->release.wait();
                                                      return platform::Json::object();
                                                    }));
    return tools;
  }
  void release() { state_->release.open(); }
  // The entries stored, in the order they were.
  std::vector<std::string> added() const {
    std::lock_guard hold(state_->lock);
    return state_->added;
  }
  int ran(const std::string& tool) const {
    std::lock_guard hold(state_->lock);
    auto found = state_->ran.find(tool);
    return found == state_->ran.end() ? 0 : found->second;
  }
  // Calls of every tool that ran.
  int ran() const {
    std::lock_guard hold(state_->lock);
    int calls = 0;
    for (const auto& [tool, times] : state_->ran) calls += times;
    return calls;
  }

 private:
  struct State {
    mutable std::mutex lock;
    Gate release;
    std::map<std::string, int> ran;
    std::vector<std::string> added;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string line(const std::string& body, int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + "," + body + "}\n";
}

// A transport over the book, and a client that has sent it a full share of holds: one runs, and
// the others, of a kind whose answer is not known yet, wait their turn in flight. `id`: the last id
// sent.
struct HeldClient {
  static constexpr int kShare = 16;
  HeldClient(const std::shared_ptr<BookModule>& book, const TemporaryFolder& folder,
             mcp::UnixSocketTransportLimits limits = {})
      : transport(std::make_shared<mcp::UnixSocketTransport>(makeTransportTestServer(book),
                                                             (folder / "mcp.sock").string(), limits)) {
    transport->start();
    peer.emplace(SocketClient::unix(transport->socketPath()));
    std::string lines;
    for (int i = 0; i < kShare; ++i)
      lines += line(R"("method":"tools/call","params":{"name":"book_hold","arguments":{"p":"h"}})", ++id);
    EXPECT_TRUE(peer->write(lines));
    EXPECT_TRUE(eventually([&] { return book->ran("book_hold") == 1; }));
  }
  std::shared_ptr<mcp::UnixSocketTransport> transport;
  std::optional<SocketClient> peer;
  int id = 0;
};

// Behind a full share of calls in flight (held until it has gone), the client sends two more lines of one shape and
// hangs up. A line that writes runs however it names its tool: as the decoder reads it (the last of a repeated key,
// escapes read), not as the first plain "name" or "method" of its first bytes shows. A call of a tool declared as only
// reading never starts.
TEST(UnixSocketGonePeer, AWriteRunsForAClientThatHungUpHoweverItsLineNamesItsToolAndAReadDoesNot) {
  const std::string padding(5000, 'x');
  struct Case {
    const char* name;
    std::string body;
    const char* tool;
    int runs;
  } cases[] = {
      {"a read", R"("method":"tools/call","params":{"name":"book_read","arguments":{"p":"r"}})", "book_read", 0},
      {"a plain write", R"("method":"tools/call","params":{"name":"book_add","arguments":{"p":"w"}})", "book_add", 2},
      {"a read named first, a write after it escaped",
       R"("method":"tools/call","params":{"name":"book_read","n\u0061me":"book_add","arguments":{"p":"w"}})",
       "book_add", 2},
      {"a read named first, a write's escaped name after it",
       R"("method":"tools/call","params":{"name":"book_read","name":"book\u005fadd","arguments":{"p":"w"}})",
       "book_add", 2},
      {"a read named first, a write past the first bytes",
       R"("method":"tools/call","params":{"name":"book_read","pad":")" + padding +
           R"(","name":"book_add","arguments":{"p":"w"}})",
       "book_add", 2},
      {"a ping named first, the call after it escaped",
       R"("method":"ping","params":{"name":"book_add","arguments":{"p":"w"}},"method":"tools\/call")", "book_add", 2},
  };
  TemporaryFolder folder;
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    auto book = std::make_shared<BookModule>();
    HeldClient held(book, folder);
    auto& transport = held.transport;
    auto& peer = held.peer;
    int& id = held.id;
    std::string behind = line(each.body, ++id);
    behind += line(each.body, ++id);
    ASSERT_TRUE(peer->write(behind));
    ASSERT_TRUE(eventually([&] { return peer->takenByPeer(); }));
    peer.reset();
    EXPECT_TRUE(eventually([&] { return transport->currentActiveConnections() == 0; }));
    book->release();
    // The transport closes the connection once every line of the client has run, or as soon as
    // the rest is dropped: what ran is compared then, at once.
    EXPECT_TRUE(eventuallyWhileMoving([&] { return transport->currentHeldConnections() == 0; },
                                      {[&] { return static_cast<std::uint64_t>(book->ran()); }}));
    transport->stop();
    EXPECT_EQ(book->ran(each.tool), each.runs);
  }
}

// A stopping transport refuses what it reads, so that its client sends it again to the agent that
// comes next; a client that has gone can send nothing again, so its writes waiting for their turn
// when the stop begins run as they would have, within the stop's bound.
TEST(UnixSocketGonePeer, AStopRunsTheWritesOfAClientThatHasGoneStillWaitingForTheirTurn) {
  constexpr int kWrites = 10;
  TemporaryFolder folder;
  auto book = std::make_shared<BookModule>();
  HeldClient held(book, folder);
  auto& transport = held.transport;
  auto& peer = held.peer;
  int& id = held.id;
  std::string lines;
  for (int i = 0; i < kWrites; ++i)
    lines += line(R"("method":"tools/call","params":{"name":"book_add","arguments":{"p":"w"}})", ++id);
  ASSERT_TRUE(peer->write(lines));
  ASSERT_TRUE(eventually([&] { return peer->takenByPeer(); }));
  peer.reset();
  ASSERT_TRUE(eventually([&] { return transport->currentActiveConnections() == 0; }));
  transport->stopAccepting();
  book->release();
  transport->stop();
  EXPECT_EQ(book->ran("book_hold"), HeldClient::kShare);
  EXPECT_EQ(book->ran("book_add"), kWrites);
}

// A client that reads nothing while the stop refuses its lines, one at a time as it takes the
// refusals, and then hangs up: the lines not refused by then are no longer refused (nobody could
// send them again) and run, every one of them once and in the order they were sent, with no line
// left behind and none run ahead of one sent before it.
TEST(UnixSocketGonePeer, AClientThatHangsUpWhileTheStopRefusesItsLinesHasEveryLineNotRefusedRunInOrder) {
  constexpr int kWrites = 6000;
  TemporaryFolder folder;
  auto book = std::make_shared<BookModule>();
  // The stop lets the lines run for as long as a slow build takes: its bound is not what is tested.
  mcp::UnixSocketTransportLimits limits;
  limits.requests.drainBound = std::chrono::minutes(10);
  HeldClient held(book, folder, limits);
  auto& transport = held.transport;
  auto& peer = held.peer;
  int& id = held.id;
  std::string lines;
  for (int i = 0; i < kWrites; ++i)
    lines += line(
        R"("method":"tools/call","params":{"name":"book_add","arguments":{"p":")" + std::to_string(i) + R"("}})", ++id);
  ASSERT_TRUE(peer->write(lines));
  ASSERT_TRUE(eventually([&] { return peer->takenByPeer(); }));
  transport->stopAccepting();
  // Refusals reach the client once the stop has handed over as many lines as their window holds;
  // the others wait for the client to take them, which it never does.
  ASSERT_TRUE(eventually([&] { return peer->bytesWaiting() > 0; }));
  peer.reset();
  book->release();
  transport->stop();
  auto added = book->added();
  ASSERT_FALSE(added.empty());
  int first = std::stoi(added.front());
  EXPECT_GT(first, 0) << "the stop refused none of the lines";
  ASSERT_EQ(added.size(), static_cast<std::size_t>(kWrites - first));
  for (std::size_t at = 0; at < added.size(); ++at) ASSERT_EQ(added[at], std::to_string(first + static_cast<int>(at)));
}

}  // namespace
}  // namespace quorlin::testing
