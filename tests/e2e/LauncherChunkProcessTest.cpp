// A client writes hundreds of requests to the launcher in one write, more than the agent's socket
// takes at once, and the connection carrying them ends under it: the MCP surface drains for an
// access change, the agent stops for the one replacing it, or the connection gives way at the
// socket's cap. Each request is answered exactly once, and stored exactly when its answer is a
// result.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "e2e/AgentHarness.h"
#include "e2e/LauncherClient.h"
#include "support/Eventually.h"
#include "support/SocketClient.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using quorlin::testing::eventually;
using quorlin::testing::SocketClient;
using quorlin::testing::UnixLineClient;

namespace {

constexpr const char* kUser = "auth0|e2e-chunk";
constexpr const char* kDenied = "mcp: gate denied — rpc surface off, render service still up";
constexpr const char* kSurfaceUp = "mcp: UDS listening at ";
constexpr int kLinesPerChunk = 300;
// Notes that make a line some 1.7 KB: a chunk is about 516 KB, more than a Unix socket holds, so
// the launcher's write of it is taken in parts as the agent reads; one of 60 lines, 103 KB, is
// taken in two reads or three.
const std::string kNotes(1600, 'n');

std::string request(const std::string& id, const std::string& tool, const Json& arguments) {
  return Json{
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// One request on a connection of its own to the agent's socket: its reply, null when none came.
Json callOnTheSocket(const TestHome& home, const std::string& tool, const Json& arguments) {
  auto client = UnixLineClient::connect(home.socketPath().string());
  if (!client || !client->sendLine(request("direct", tool, arguments))) return nullptr;
  auto line = client->readLine();
  return line ? Json::parse(*line, nullptr, false) : Json();
}

// The titles of the sheet's items, each with how many times it is stored.
std::map<std::string, int> storedTitles(const TestHome& home, const std::string& sheet) {
  Json reply = callOnTheSocket(home, "gravellion_list_items", {{"sheetId", sheet}});
  std::map<std::string, int> titles;
  auto text = reply["result"]["content"][0]["text"];
  EXPECT_TRUE(text.is_string()) << reply;
  if (!text.is_string()) return titles;
  Json listed = Json::parse(text.get<std::string>());
  for (const auto& item : listed["items"]) ++titles[item["name"].get<std::string>()];
  return titles;
}

// The lines of one chunk: `lines` items added to `sheet`, each line's id its title.
struct Chunk {
  explicit Chunk(std::string sheetID, int lines = kLinesPerChunk) : sheet(std::move(sheetID)) {
    for (int i = 0; i < lines; ++i) {
      std::string title = sheet + "-" + std::to_string(i);
      titles.push_back(title);
      bytes += request(title, "gravellion_add_item",
                       {{"sheetId", sheet},
                        {"categoryId", "c"},
                        {"categoryName", "Chunk"},
                        {"name", title},
                        {"notes", kNotes}}) +
               "\n";
    }
  }

  std::string sheet;
  std::vector<std::string> titles;
  std::string bytes;
};

// The answers a client got, by their id: how many times each came, and the first.
class Answers {
 public:
  // False when the line is no answer.
  bool take(const std::string& line) {
    Json answer = Json::parse(line, nullptr, false);
    if (!answer.is_object() || !answer["id"].is_string()) {
      ADD_FAILURE() << "not an answer: " << line.substr(0, 300);
      return false;
    }
    auto& [count, first] = byID_[answer["id"].get<std::string>()];
    if (count++ == 0) first = std::move(answer);
    return true;
  }
  bool contains(const std::string& id) const { return byID_.contains(id); }
  int times(const std::string& id) const {
    auto found = byID_.find(id);
    return found == byID_.end() ? 0 : found->second.first;
  }
  Json first(const std::string& id) const {
    auto found = byID_.find(id);
    return found == byID_.end() ? Json() : found->second.second;
  }

 private:
  std::map<std::string, std::pair<int, Json>> byID_;
};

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

// Each of the chunk's first `taken` lines (all by default: those the agent took whole) answered
// once and the others never, and each item stored exactly when its answer is a result.
void expectEachAnsweredOnceAndStoredWhenAResult(const TestHome& home, const Answers& answers, const Chunk& chunk,
                                                std::size_t taken = std::string::npos) {
  auto stored = storedTitles(home, chunk.sheet);
  int results = 0;
  for (std::size_t line = 0; line < chunk.titles.size(); ++line) {
    const std::string& title = chunk.titles[line];
    Json first = answers.first(title);
    EXPECT_EQ(answers.times(title), line < taken ? 1 : 0)
        << title << ", first answer: " << first.dump().substr(0, 300) << "; see " << home.root();
    bool result = first.contains("result") && first["result"].value("isError", true) == false;
    results += result;
    EXPECT_EQ(stored.contains(title) ? stored.at(title) : 0, result ? 1 : 0)
        << title << ": " << first.dump().substr(0, 300);
  }
  std::cout << "[ measured ] " << chunk.sheet << ": " << results << " of " << chunk.titles.size() << " run\n";
}

struct LauncherChunkProcessTest : ::testing::Test {
  TestHome home;
  FakeServices fake{home};
  std::uint16_t port = freePort();
  std::unique_ptr<ChildProcess> agent;

  void SetUp() override { signInWithStoredAccess(fake, home, kUser); }

  void startAgent() {
    std::size_t surfaces = home.countInLog(kSurfaceUp);
    agent = quorlin::e2e::startAgent(home, &fake, port);
    ASSERT_TRUE(home.waitForSurface(surfaces + 1)) << home.root();
  }

  void createSheet(const std::string& sheet) {
    Json reply = callOnTheSocket(home, "gravellion_create_sheet", {{"title", sheet}, {"sheetId", sheet}});
    ASSERT_EQ(reply["result"]["isError"], false) << reply;
  }

  // A client whose launcher has served a first request: its chunks go on an established
  // connection.
  std::unique_ptr<ChunkClient> connectedClient() {
    auto client = std::make_unique<ChunkClient>(home);
    EXPECT_TRUE(client->timeRequest("hello", R"({"jsonrpc":"2.0","id":"hello","method":"tools/list"})")) << home.root();
    return client;
  }

  // The account's access is withdrawn and the surface taken down, then granted again and the
  // surface brought back.
  void changeAccess() {
    std::size_t denied = home.countInLog(kDenied);
    std::size_t surfaces = home.countInLog(kSurfaceUp);
    fake.control("mcp-access", {{"granted", false}, {"sub", kUser}});
    ASSERT_TRUE(eventually([&] {
      announceSignInChange(home);
      return home.waitForLog(kDenied, std::chrono::seconds(3), denied + 1);
    })) << home.root();
    fake.control("mcp-access", {{"granted", true}, {"sub", kUser}});
    ASSERT_TRUE(eventually([&] {
      announceSignInChange(home);
      return home.waitForSurface(surfaces + 1, std::chrono::seconds(3));
    })) << home.root();
  }

  // The agent stops as for an update, and the next one takes its place.
  void replaceAgent() {
    awaitSchemeRegistration(home);
    ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
    ASSERT_EQ(agent->waitForExit(), 0) << home.root();
    ASSERT_NO_FATAL_FAILURE(startAgent());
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

  std::vector<Chunk> chunks;
  for (int pause : {0, 2, 5, 10, 20}) {
    SCOPED_TRACE("chunk after " + std::to_string(pause) + " ms idle");
    const Chunk& chunk = chunks.emplace_back("cap" + std::to_string(pause));
    ASSERT_NO_FATAL_FAILURE(createSheet(chunk.sheet));
    // Idle a moment, as a client between calls: the churn may take the launcher's connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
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
