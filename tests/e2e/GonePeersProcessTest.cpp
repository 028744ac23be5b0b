// Peers that each write a few items on the agent's socket and close without reading a reply, more
// of them than the agent could hold descriptors for at the open-file limit a session may start it
// with, whether it may raise that limit or not: a new client is answered on the socket and over
// HTTP at once, not once what they sent has run, and every item they sent is stored once.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <iostream>
#include <map>
#include <ostream>
#include <string>

#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "e2e/Chunk.h"
#include "e2e/SignedInAgentTest.h"
#include "support/Eventually.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using quorlin::testing::UnixLineClient;

namespace {

constexpr const char* kUser = "auth0|e2e-gone-peers";
constexpr const char* kSecret = "5d0c1e2f3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e";
// The soft open-file limit the agent starts with: the peers are more than twice as many.
constexpr rlim_t kOpenFiles = 256;
constexpr int kSheets = 20;
const std::string kPing = R"({"jsonrpc":"2.0","id":"new-client","method":"ping"})";

std::string sheetOf(int peer) { return "gone-" + std::to_string(peer % kSheets); }
std::string nameOf(int peer, int write) { return "peer" + std::to_string(peer) + "-" + std::to_string(write); }

// How many peers write how many items each, and whether the agent may raise its soft open-file
// limit to the hard one (a session's limit) or not (a service's LimitNOFILE, a container's).
struct Shape {
  const char* name;
  int peers;
  int writesEach;
  bool hardLimitToo;
  std::size_t writes() const { return static_cast<std::size_t>(peers * writesEach); }
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

// What peer `peer` writes: its items, each named after the peer and its place in what it sent.
std::string writesOf(int peer, int writesEach) {
  std::string lines;
  for (int i = 0; i < writesEach; ++i) {
    Json item = {{"sheetId", sheetOf(peer)}, {"categoryId", "c"}, {"categoryName", "Gone"}, {"name", nameOf(peer, i)}};
    lines += toolCallLine(nameOf(peer, i), "gravellion_add_item", item) + "\n";
  }
  return lines;
}

// How many of the peers' writes are stored, counted by the store itself: cheap enough to ask
// again and again while thousands are stored.
std::size_t storedCount(const TestHome& home) {
  quorlin::platform::sqlite::Connection store(home.container() / "Quorlin.sqlite",
                                              quorlin::platform::sqlite::Connection::Mode::readOnly,
                                              std::chrono::seconds(5));
  auto statement = store.prepare(
      "SELECT count(*) FROM gravellion_sheets AS sheet, json_each(sheet.data, '$.categories') AS category, "
      "json_each(category.value, '$.items') AS item WHERE sheet.id GLOB 'gone-*'");
  statement.step();
  return static_cast<std::size_t>(statement.column<std::int64_t>(0));
}

// Every write of every peer stored once: the test fails naming the first few that are not.
void expectEachStoredOnce(const Shape& shape, const std::map<std::string, int>& stored) {
  int missing = 0;
  int repeated = 0;
  std::string which;
  for (int peer = 0; peer < shape.peers; ++peer)
    for (int i = 0; i < shape.writesEach; ++i) {
      auto found = stored.find(nameOf(peer, i));
      int times = found == stored.end() ? 0 : found->second;
      if (times == 1) continue;
      (times == 0 ? missing : repeated) += 1;
      if (missing + repeated <= 10) which += " " + nameOf(peer, i) + " (" + std::to_string(times) + ")";
    }
  EXPECT_EQ(missing, 0) << "writes never stored:" << which;
  EXPECT_EQ(repeated, 0) << "writes stored more than once:" << which;
}

struct GonePeersProcessTest : SignedInAgentTest, ::testing::WithParamInterface<Shape> {
  GonePeersProcessTest() : SignedInAgentTest(kUser) {}

  // The agent started at the low soft limit, which it inherits; this process's own is set back
  // at once (the hard limit stays as it is). With the hard limit too, the agent is exec'd by
  // prlimit with both, and cannot raise them.
  void startAgentAtALowOpenFileLimit(bool hardLimitToo) {
    if (hardLimitToo) {
      launchedBy = {"prlimit", "--nofile=" + std::to_string(kOpenFiles) + ":" + std::to_string(kOpenFiles), "--"};
      startAgent();
      return;
    }
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    rlimit low = files;
    low.rlim_cur = std::min(kOpenFiles, files.rlim_cur);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    startAgent();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }

  // The new client's ping over HTTP, on a thread of its own: the reply's id and how many of the
  // peers' writes were stored once it came.
  std::future<std::pair<Json, std::size_t>> pingOverHTTP() {
    return std::async(std::launch::async, [this] {
      auto reply = postRPC(port, kSecret, kPing);
      std::size_t stored = storedCount(home);
      Json id = reply.status == 200 ? Json::parse(reply.body, nullptr, false).value("id", Json()) : Json(reply.status);
      return std::make_pair(id, stored);
    });
  }
};

// A peer that has gone is read to its end at once and lets go of its descriptor, so that a new
// client is taken in and answered on both transports while the peers' writes run: where gone peers
// held their descriptors until their writes had run, new clients waited in the backlog behind
// three rounds of them. Neither waits for half of the writes, and every write is then stored once.
// At a limit the agent cannot raise, what leaves holds no more than a quarter of the descriptors
// (those of connections that gave way at the cap among them), and the rest stays for the new
// clients, the store and the HTTP listener.
TEST_P(GonePeersProcessTest,
       ANewClientIsAnsweredAtOnceBehindMorePeersThatWroteAndLeftThanDescriptorsAndEachWriteIsStoredOnce) {
  const Shape& shape = GetParam();
  const std::size_t kWrites = shape.writes();
  storeBearerSecret(home, kSecret);
  ASSERT_NO_FATAL_FAILURE(startAgentAtALowOpenFileLimit(shape.hardLimitToo));
  for (int sheet = 0; sheet < kSheets; ++sheet) ASSERT_NO_FATAL_FAILURE(createSheet(sheetOf(sheet)));
  for (int peer = 0; peer < shape.peers; ++peer) {
    auto client = UnixLineClient::connect(home.socketPath().string());
    ASSERT_TRUE(client.has_value()) << "peer " << peer;
    ASSERT_TRUE(client->sendBytes(writesOf(peer, shape.writesEach))) << "peer " << peer;
  }  // each closes here, its replies unread

  auto http = pingOverHTTP();
  auto client = UnixLineClient::connect(home.socketPath().string());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(client->sendLine(kPing));
  auto reply = client->readLine();
  std::size_t storedAtSocketReply = storedCount(home);
  auto [httpID, storedAtHTTPReply] = http.get();
  std::cout << "[ measured ] " << shape.name << ", behind " << shape.peers << " gone peers: " << storedAtSocketReply
            << " and " << storedAtHTTPReply << " of " << kWrites
            << " writes stored when the socket and HTTP pings were answered\n";
  ASSERT_TRUE(reply.has_value()) << "the new client's ping on the socket was never answered; see " << home.root();
  EXPECT_EQ(Json::parse(*reply, nullptr, false).value("id", Json()), "new-client") << *reply;
  EXPECT_LT(storedAtSocketReply, kWrites / 2) << "the ping on the socket waited for the peers' writes";
  EXPECT_EQ(httpID, "new-client");
  EXPECT_LT(storedAtHTTPReply, kWrites / 2) << "the ping over HTTP waited for the peers' writes";

  // What the peers sent runs on for as long as items keep being stored.
  std::size_t items = 0;
  EXPECT_TRUE(quorlin::testing::eventuallyWhileMoving([&] { return (items = storedCount(home)) >= kWrites; },
                                                      {[&] { return static_cast<std::uint64_t>(items); }}))
      << items << " writes stored; see " << home.root();
  expectEachStoredOnce(shape, storedItemNames(home, "gone-*"));
}

// Under AddressSanitizer each write costs several times as much, and beside a busy machine these
// rows came near the suite's bound for one test: there each peer sends half as many writes. The
// peers stay as many, more than the descriptors, which is what the rows are about.
constexpr int kWritesDivisor = kSanitized ? 2 : 1;

INSTANTIATE_TEST_SUITE_P(Limits, GonePeersProcessTest,
                         ::testing::Values(Shape{"SoftLimit", 800, 10 / kWritesDivisor, false},
                                           Shape{"SoftAndHardLimit", 600, 20 / kWritesDivisor, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
