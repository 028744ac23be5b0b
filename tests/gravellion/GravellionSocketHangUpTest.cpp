// A client that closes its socket right after its last write (a script, a notifier) still has
// every whole line it sent run to its end, over the real socket transport, server and store: each
// write is stored once, whatever waited in the connection's input or in the socket when the peer
// went, and whatever the replies of the calls before it weighed.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "QuorlinAgent/mcp/UnixSocketTransport.h"
#include "SheetStoreFixture.h"
#include "mcp/TransportTestServer.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"

namespace quorlin::gravellion::testing {
namespace {

using quorlin::testing::eventually;
using quorlin::testing::eventuallyWhileMoving;
using quorlin::testing::SocketClient;

std::string toolCall(int id, const std::string& tool, const Json& arguments) {
  Json call = {
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}};
  return call.dump() + "\n";
}

// A sheet whose gravellion_get_sheet answer is some 4.7 MB.
std::string largeSheetDocument() {
  Json categories = Json::array();
  for (int i = 0; i < 30'000; ++i) {
    if (i % 100 == 0) categories.push_back({{"name", "Category " + std::to_string(i / 100)}, {"items", Json::array()}});
    categories.back()["items"].push_back({{"name", "Item " + std::to_string(i)},
                                          {"qty", i % 7 + 1},
                                          {"notes", "a note of some length for item " + std::to_string(i)}});
  }
  return Json{{"categories", categories}}.dump();
}

class GravellionSocketHangUpTest : public SheetStoreFixture {
 protected:
  // How many times each item name stands in the sheet "s".
  std::map<std::string, int> storedNames() {
    std::map<std::string, int> names;
    Json document = storedDocument("s");
    for (const Json& category : document["categories"])
      for (const Json& item : category["items"]) ++names[item["name"].get<std::string>()];
    return names;
  }
  // The sheet "s" emptied, and a socket transport of its own over the tools: a budget of its own
  // too, so that what a kind answered in an earlier case is not known to it.
  std::shared_ptr<mcp::UnixSocketTransport> startWithAnEmptySheet() {
    queries.upsert(sheetRow("s"));
    auto server =
        quorlin::testing::makeTransportTestServer(std::make_shared<GravellionToolModule>(queries, nullptr, nullptr));
    auto transport = std::make_shared<mcp::UnixSocketTransport>(server, (folder / "mcp.sock").string());
    transport->start();
    return transport;
  }
  // Every write stored, each once, and nothing left running once the transport has stopped. The
  // transport closes the connection of a peer that has gone once every line it sent has run (or
  // as soon as the rest is dropped): waited for as long as writes are stored, the count is then
  // compared at once, so that a fault fails as soon as the writes stop.
  void expectEachWriteStoredOnce(mcp::UnixSocketTransport& transport, int expected) {
    EXPECT_TRUE(eventuallyWhileMoving([&] { return transport.currentHeldConnections() == 0; },
                                      {[&] { return static_cast<std::uint64_t>(storedCount()); }}))
        << storedCount() << " of " << expected << " stored, and still held";
    EXPECT_TRUE(eventually([&] { return transport.currentActiveConnections() == 0; }));
    transport.stop();
    auto names = storedNames();
    EXPECT_EQ(names.size(), static_cast<std::size_t>(expected));
    for (const auto& [name, times] : names) EXPECT_EQ(times, 1) << name;
  }
  int storedCount() {
    int count = 0;
    for (const auto& [name, times] : storedNames()) count += times;
    return count;
  }
};

TEST_F(GravellionSocketHangUpTest, EveryWriteAPeerSentBeforeClosingBothWaysIsStoredOnce) {
  struct Case {
    const char* name;
    int largeNotesWrites;  // writes whose answer passes 64 KiB, answered before the rest is sent
    int largeReads;        // gravellion_get_sheet of the large sheet, sent next
    int writes;            // small writes, sent last
  } cases[] = {
      {"small writes", 0, 0, 100},
      {"large reads, then small writes", 0, 16, 100},
      {"a write answered large, then small writes", 1, 0, 12},
  };
  queries.upsert(sheetRow("big", largeSheetDocument()));
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    auto transport = startWithAnEmptySheet();
    auto peer = std::make_optional(SocketClient::unix(transport->socketPath()));

    std::string lines;
    int id = 0;
    for (int i = 0; i < each.largeNotesWrites; ++i)
      lines +=
          toolCall(++id, "gravellion_add_item",
                   {{"sheetId", "s"}, {"name", "large " + std::to_string(i)}, {"notes", std::string(100'000, 'n')}});
    if (!lines.empty()) {
      ASSERT_TRUE(peer->write(lines));
      ASSERT_EQ(peer->readLines(each.largeNotesWrites).size(), static_cast<std::size_t>(each.largeNotesWrites));
      lines.clear();
    }
    for (int i = 0; i < each.largeReads; ++i) lines += toolCall(++id, "gravellion_get_sheet", {{"sheetId", "big"}});
    for (int i = 0; i < each.writes; ++i)
      lines += toolCall(++id, "gravellion_add_item", {{"sheetId", "s"}, {"name", "small " + std::to_string(i)}});
    ASSERT_TRUE(peer->write(lines));
    peer.reset();  // closed both ways, right after its last write

    expectEachWriteStoredOnce(*transport, each.largeNotesWrites + each.writes);
  }
}

// However and whenever the peer leaves, each write it sent is stored once: a Unix socket whose
// peer closes with answers unread in its own buffer ends its stream in a reset, after every byte
// the peer sent, and what waited in the connection's input for its turn runs all the same. Each
// moment of leaving is an event the peer sees, never a time.
TEST_F(GravellionSocketHangUpTest, EveryWriteIsStoredOnceHoweverAndWheneverItsPeerLeaves) {
  enum class When { atOnce, withAnAnswerUnread, onceWritesRun, afterShuttingItsSide, whileTheAgentIsBlockedWriting };
  enum class How { close, reset };
  struct Case {
    const char* name;
    When when;
    How how;
  } cases[] = {
      {"at once, closed", When::atOnce, How::close},
      {"at once, reset", When::atOnce, How::reset},
      {"an answer left unread before, closed", When::withAnAnswerUnread, How::close},
      {"an answer left unread before, reset", When::withAnAnswerUnread, How::reset},
      {"once its first writes are answered, closed", When::onceWritesRun, How::close},
      {"once its first writes are answered, reset", When::onceWritesRun, How::reset},
      {"after shutting its side, closed", When::afterShuttingItsSide, How::close},
      {"after shutting its side, reset", When::afterShuttingItsSide, How::reset},
      {"while the agent is blocked writing to it, closed", When::whileTheAgentIsBlockedWriting, How::close},
      {"while the agent is blocked writing to it, reset", When::whileTheAgentIsBlockedWriting, How::reset},
  };
  constexpr int kWrites = 100;
  queries.upsert(sheetRow("big", largeSheetDocument()));
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    auto transport = startWithAnEmptySheet();
    auto peer = std::make_optional(SocketClient::unix(transport->socketPath()));

    int id = 0;
    if (each.when == When::withAnAnswerUnread) {
      ASSERT_TRUE(peer->write(R"({"jsonrpc":"2.0","id":0,"method":"ping"})"
                              "\n"));
      ASSERT_TRUE(eventually([&] { return peer->bytesWaiting() > 0; }));
    }
    std::string lines;
    if (each.when == When::whileTheAgentIsBlockedWriting)
      for (int i = 0; i < 16; ++i) lines += toolCall(++id, "gravellion_get_sheet", {{"sheetId", "big"}});
    for (int i = 0; i < kWrites; ++i)
      lines += toolCall(++id, "gravellion_add_item", {{"sheetId", "s"}, {"name", "write " + std::to_string(i)}});
    ASSERT_TRUE(peer->write(lines));
    switch (each.when) {
      case When::atOnce:
      case When::withAnAnswerUnread:
        break;
      case When::onceWritesRun:
        ASSERT_TRUE(eventually([&] { return peer->bytesWaiting() > 0; }));
        break;
      case When::afterShuttingItsSide:
        peer->shutdownWrite();
        ASSERT_TRUE(eventually([&] { return peer->bytesWaiting() > 0; }));
        break;
      case When::whileTheAgentIsBlockedWriting:
        // More than a socket's buffer of a sheet is on its way: the rest waits on the agent's side.
        ASSERT_TRUE(eventually([&] { return peer->bytesWaiting() >= 64 * 1024; }));
        break;
    }
    if (each.how == How::reset) peer->closeWithReset();
    peer.reset();

    expectEachWriteStoredOnce(*transport, kWrites);
  }
}

}  // namespace
}  // namespace quorlin::gravellion::testing
