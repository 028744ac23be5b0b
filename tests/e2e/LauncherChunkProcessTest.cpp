// A client writes hundreds of requests to the launcher in one write, more than the agent's socket
// takes at once, and the connection carrying them ends under it: the MCP surface drains for an
// access change, the agent stops for the one replacing it, or the connection gives way at the
// socket's cap. Each request is answered exactly once, and stored exactly when its answer is a
// result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "e2e/AgentHarness.h"
#include "e2e/Answers.h"
#include "e2e/Chunk.h"
#include "e2e/LauncherClient.h"
#include "e2e/SignedInAgentTest.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using quorlin::testing::eventually;
using quorlin::testing::SocketClient;
using quorlin::testing::UnixLineClient;

namespace {

constexpr const char* kUser = "auth0|e2e-chunk";
constexpr int kLinesPerChunk = 300;

// An MCP client on standard streams through one launcher for the whole test, as a client's
// launcher lives through the agent's restarts. It writes each chunk in one write from a thread of
// its own while a reader takes every answer as it comes, so that neither pipe holds the other up
// and an answer given twice is seen whenever it comes.
class ChunkClient {
 public:
  explicit ChunkClient(const TestHome& home) : launcher_(startLauncher(home)) {
    // The launcher's end, or a minute of silence, which fails whoever waits for an answer.
    reader_ = std::thread([this] {
      while (auto line = launcher_->readLine()) take(*line);
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~ChunkClient() {
    if (writer_.joinable()) writer_.join();
    launcher_->terminate();
    reader_.join();
  }
  ChunkClient(const ChunkClient&) = delete;
  ChunkClient& operator=(const ChunkClient&) = delete;

  void send(const std::string& bytes) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, bytes] { EXPECT_TRUE(launcher_->writeInput(bytes)); });
  }

  // Waits until each of `ids` is answered, for as long as answers keep coming; false when the
  // launcher falls silent for the patience first, or ends.
  bool awaitAnswers(const std::vector<std::string>& ids) {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return answers_.contains(id); }))
        return true;
      std::size_t before = taken_;
      if (ended_ || !changed_.wait_for(lock, kPatience, [&] { return ended_ || taken_ != before; })) return false;
    }
  }

  // One request: how long its answer took; nothing when none came.
  std::optional<std::chrono::milliseconds> timeRequest(const std::string& id, const std::string& line) {
    auto asked = std::chrono::steady_clock::now();
    send(line + "\n");
    if (!awaitAnswers({id})) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  }

  // The client closes its input: the launcher sends the end and relays whatever else comes until
  // the agent closes its side, then ends.
  void finish() {
    if (writer_.joinable()) writer_.join();
    launcher_->closeInput();
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return ended_; }));
  }

  Answers answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void take(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (!answers_.take(line)) return;
    ++taken_;
    changed_.notify_all();
  }

  std::unique_ptr<ChildProcess> launcher_;
  std::thread reader_;
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Answers answers_;
  std::size_t taken_ = 0;
  bool ended_ = false;
};

// The connections the launchers of the test made, as their standard error tells.
int launcherConnections(const TestHome& home) {
  std::ifstream errors(home.root() / "launcher.err");
  int connections = 0;
  for (std::string line; std::getline(errors, line);) connections += line.find("connected (gen") != std::string::npos;
  return connections;
}

struct LauncherChunkProcessTest : SignedInAgentTest {
  LauncherChunkProcessTest() : SignedInAgentTest(kUser) {}

  // A client whose launcher has served a first request: its chunks go on an established
  // connection.
  std::unique_ptr<ChunkClient> connectedClient() {
    auto client = std::make_unique<ChunkClient>(home);
    EXPECT_TRUE(client->timeRequest("hello", R"({"jsonrpc":"2.0","id":"hello","method":"tools/list"})")) << home.root();
    return client;
  }

  // A chunk of `lines` lines, cut `wait` milliseconds after it was written.
  struct Round {
    int lines;
    int wait;
  };
  // Rounds of 60 and of 300 lines cut at moments from the write to some 80 ms after it, as a
  // sign-in change may come while a client sends.
  static std::vector<Round> manyRounds() {
    std::vector<Round> rounds;
    for (int lines : {60, kLinesPerChunk})
      for (int wait : {0, 5, 10, 20, 40, 80}) rounds.push_back({lines, wait});
    return rounds;
  }

  // Rounds of a chunk cut by `cut` a few milliseconds after it was written, later each round.
  void chunksCutBy(const std::string& name, const std::function<void()>& cut,
                   const std::vector<Round>& rounds = {
                       {kLinesPerChunk, 0}, {kLinesPerChunk, 20}, {kLinesPerChunk, 60}}) {
    ASSERT_NO_FATAL_FAILURE(startAgent());
    auto client = connectedClient();
    std::vector<Chunk> chunks;
    for (auto [lines, wait] : rounds) {
      SCOPED_TRACE(std::to_string(lines) + " lines cut " + std::to_string(wait) + " ms after the write");
      const Chunk& chunk = chunks.emplace_back(name + std::to_string(lines) + "-" + std::to_string(wait), lines);
      ASSERT_NO_FATAL_FAILURE(createSheet(chunk.sheet));
      client->send(chunk.bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      ASSERT_NO_FATAL_FAILURE(cut());
      ASSERT_TRUE(client->awaitAnswers(chunk.titles)) << home.root();
    }
    client->finish();
    for (const auto& chunk : chunks) expectEachAnsweredOnceAndStoredWhenAResult(home, client->answers(), chunk);
    std::cout << "[ measured ] " << chunks.size() << " chunks on " << launcherConnections(home) << " connections\n";
  }
};

TEST_F(LauncherChunkProcessTest, ChunksAcrossManyAccessChangesAreAnsweredOnceAndStoredWhenAResult) {
  chunksCutBy(
      "access", [&] { changeAccess(); }, manyRounds());
}

// The same chunks written straight to the agent's socket, each on a connection of its own that the
// access change ends: every whole line the socket took is answered once before the stream ends,
// its item stored exactly when the answer is a result; the lines it did not take (the client's
// send fails) are neither answered nor stored.
// A round takes a tenth of a second or so: four passes over the moments.
TEST_F(LauncherChunkProcessTest, ChunksOnTheSocketAcrossManyAccessChangesHaveEachWholeLineTakenAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  std::vector<Round> rounds;
  for (int pass = 0; pass < 4; ++pass)
    for (const Round& round : manyRounds()) rounds.push_back(round);
  for (std::size_t index = 0; index < rounds.size(); ++index) {
    auto [lines, wait] = rounds[index];
    SCOPED_TRACE(std::to_string(lines) + " lines cut " + std::to_string(wait) + " ms after the write");
    Chunk chunk("socket" + std::to_string(index) + "-" + std::to_string(lines) + "-" + std::to_string(wait), lines);
    ASSERT_NO_FATAL_FAILURE(createSheet(chunk.sheet));
    auto client = SocketClient::unix(home.socketPath().string());
    ASSERT_TRUE(client.connected());
    std::size_t taken = 0;
    bool closed = false;
    std::string replies;
    std::thread reader([&] { replies = client.readUntilClosed(&closed); });
    std::thread writer([&] { taken = client.writeUntilRefused(chunk.bytes); });
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    ASSERT_NO_FATAL_FAILURE(changeAccess());
    writer.join();
    reader.join();
    EXPECT_TRUE(closed) << "the stream did not end; see " << home.root();

    Answers answers;
    for (std::size_t at = 0, end; (end = replies.find('\n', at)) != std::string::npos; at = end + 1)
      answers.take(replies.substr(at, end - at));
    auto linesTaken = static_cast<std::size_t>(std::count(chunk.bytes.begin(), chunk.bytes.begin() + taken, '\n'));
    std::cout << "[ measured ] " << chunk.sheet << ": " << linesTaken << " lines taken\n";
    expectEachAnsweredOnceAndStoredWhenAResult(home, answers, chunk, linesTaken);
    if (HasFailure()) break;
  }
}

TEST_F(LauncherChunkProcessTest, AChunkAcrossTheAgentsReplacementIsAnsweredOnceAndStoredWhenAResult) {
  chunksCutBy("restart", [&] { replaceAgent(); });
}

// 64 idle connections fill the socket and another process of the user's opens and closes
// connections as fast as it can, each newcomer taking the place of the connection idle longest:
// the launcher's, idle between chunks, gives way again and again, now and then just as its next
// chunk comes. No answer is lost, none is given twice, and once the churn ends the launcher
// answers as promptly as a new one.
TEST_F(LauncherChunkProcessTest, ChunksAtTheSocketsCapWithIdleEvictionAreAnsweredOnceAndTheSessionGoesOn) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  std::vector<UnixLineClient> held;
  for (int i = 0; i < 64; ++i) {
    auto peer = UnixLineClient::connect(home.socketPath().string());
    ASSERT_TRUE(peer && peer->sendLine(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
    ASSERT_TRUE(peer->readLine().has_value()) << i;
    held.push_back(std::move(*peer));
  }
  auto client = connectedClient();
  // The sheets come first: a call on a connection of its own, made while the churn runs, may be
  // taken for an idle connection and give way before it has sent its line.
  const std::vector<int> pauses = {0, 2, 5, 10, 20};
  std::vector<Chunk> chunks;
  chunks.reserve(pauses.size());
  for (int pause : pauses) {
    const Chunk& chunk = chunks.emplace_back("cap" + std::to_string(pause));
    ASSERT_NO_FATAL_FAILURE(createSheet(chunk.sheet));
  }
  std::atomic<bool> churning{true};
  // It keeps more open than the socket serves, closing its oldest as it opens more, so that the
  // socket stays at its cap and each newcomer makes room.
  std::thread opener([&] {
    std::deque<UnixLineClient> open;
    while (churning.load()) {
      if (auto peer = UnixLineClient::connect(home.socketPath().string())) open.push_back(std::move(*peer));
      if (open.size() > 100) open.pop_front();
    }
  });

  for (std::size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE("chunk after " + std::to_string(pauses[i]) + " ms idle");
    const Chunk& chunk = chunks[i];
    // Idle a moment, as a client between calls: the churn may take the launcher's connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(pauses[i]));
    client->send(chunk.bytes);
    ASSERT_TRUE(client->awaitAnswers(chunk.titles)) << home.root();
  }
  churning = false;
  opener.join();
  std::cout << "[ measured ] " << chunks.size() << " chunks on " << launcherConnections(home) << " connections\n";

  // The session goes on as a new client's does: the launcher's next call is answered no later
  // than a new launcher's first, made at the same moment, give or take twice the longest pause
  // the launcher takes between attempts to connect (2 s).
  constexpr std::chrono::milliseconds kReconnectPauses{2 * 2000};
  auto fresh = std::async(std::launch::async, [&] {
    ChunkClient newcomer(home);
    return newcomer.timeRequest("new", R"({"jsonrpc":"2.0","id":"new","method":"tools/list"})");
  });
  auto took = client->timeRequest("after", R"({"jsonrpc":"2.0","id":"after","method":"tools/list"})");
  auto freshTook = fresh.get();
  ASSERT_TRUE(took.has_value()) << home.root();
  ASSERT_TRUE(freshTook.has_value()) << home.root();
  EXPECT_LE(*took, *freshTook + kReconnectPauses) << "a new launcher took " << freshTook->count() << " ms";
  std::cout << "[ measured ] after the churn: " << took->count() << " ms, a new launcher " << freshTook->count()
            << " ms\n";

  client->finish();
  for (const auto& chunk : chunks) expectEachAnsweredOnceAndStoredWhenAResult(home, client->answers(), chunk);
}

}  // namespace
