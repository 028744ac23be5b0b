// A client behind the launcher writes two calls whose answers are some 2.3 MB each and hundreds of
// writes behind them in one go, and reads nothing for a long while (or reads slowly): the agent
// holds its answers and reads it no more. The connection ends under it meanwhile, for an access
// change or for the agent that replaces this one. Each request is still answered exactly once,
// in whole lines, a write stored exactly when its answer is a result, and an error is one the cut
// brings: it says to send the request again, or that the account's access changed under it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>

#include "QuorlinAgent/mcp/MCPRequestContext.h"
#include "QuorlinAgent/mcp/TransportTexts.h"
#include "e2e/Answers.h"
#include "e2e/Chunk.h"
#include "e2e/LauncherClient.h"
#include "e2e/SignedInAgentTest.h"

using namespace quorlin::e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kUser = "auth0|e2e-late-reader";
constexpr int kItems = 10'000;
const std::string kBigSheet = "big";

// How the client reads the launcher's standard output: not at all until `after` has passed since
// its write, then at most `bytesPerSecond` (0: as fast as it comes).
struct Reading {
  std::chrono::seconds after;
  std::size_t bytesPerSecond;
};

// An MCP client on standard streams through a launcher of its own, which reads the launcher's
// output as a Reading says while a thread of its own writes its requests in one go, so that the
// write waits for nothing the client reads.
class PacedLauncherClient {
 public:
  // The launcher serves a first request before the client writes anything else: its requests go
  // on an established connection.
  explicit PacedLauncherClient(const TestHome& home) : launcher_(startLauncher(home)) {
    EXPECT_TRUE(launcher_->writeInput(R"({"jsonrpc":"2.0","id":"hello","method":"tools/list"})"
                                      "\n"));
    EXPECT_TRUE(launcher_->readLine().has_value()) << "see " << home.root();
    output_ = launcher_->releaseStdout();
  }
  ~PacedLauncherClient() {
    launcher_->terminate();
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    ::close(output_);
  }
  PacedLauncherClient(const PacedLauncherClient&) = delete;
  PacedLauncherClient& operator=(const PacedLauncherClient&) = delete;

  // Writes `bytes` in one write and reads as `reading` says.
  void send(std::string bytes, Reading reading) {
    writer_ = std::thread([this, bytes = std::move(bytes)] { EXPECT_TRUE(launcher_->writeInput(bytes)); });
    readsAfter_ = reading.after;
    reader_ = std::thread([this, reading] { read(reading); });
  }

  // Waits until each of `ids` is answered: until the client reads, then for as long as bytes keep
  // coming. False once none came for the patience, or the output ended.
  bool awaitAnswers(const std::vector<std::string>& ids) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, readsAfter_ + kPatience, [&] { return reading_; })) return false;
    for (;;) {
      if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return answers_.contains(id); }))
        return true;
      std::size_t before = bytes_;
      if (ended_ || !changed_.wait_for(lock, kPatience, [&] { return ended_ || bytes_ != before; })) return false;
    }
  }

  // The client closes its input: the launcher relays whatever else comes until the agent closes
  // its side, then ends, so that an answer given twice shows.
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
  // What followed the last whole line when the output ended.
  std::string unfinishedLine() {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  void read(Reading reading) {
    // The client is busy elsewhere: nothing of the answers is taken meanwhile.
    std::this_thread::sleep_for(reading.after);
    {
      std::lock_guard lock(mutex_);
      reading_ = true;
      changed_.notify_all();
    }
    auto began = std::chrono::steady_clock::now();
    std::size_t taken = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      std::size_t wanted = buffer.size();
      if (reading.bytesPerSecond > 0) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        std::size_t allowed = reading.bytesPerSecond * static_cast<std::size_t>(elapsed.count()) / 1000;
        if (taken >= allowed) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        wanted = std::min(wanted, allowed - taken);
      }
      pollfd entry{output_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(kPatience.count())) <= 0) break;
      ssize_t count = ::read(output_, buffer.data(), wanted);
      if (count <= 0) break;
      taken += static_cast<std::size_t>(count);
      take(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void take(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    pending_.append(bytes);
    bytes_ += bytes.size();
    std::size_t at = 0;
    for (std::size_t end; (end = pending_.find('\n', at)) != std::string::npos; at = end + 1)
      answers_.take(pending_.substr(at, end - at));
    pending_.erase(0, at);
    changed_.notify_all();
  }

  std::unique_ptr<ChildProcess> launcher_;
  int output_ = -1;
  std::thread writer_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Answers answers_;
  std::string pending_;
  std::size_t bytes_ = 0;
  std::chrono::seconds readsAfter_{0};
  bool reading_ = false;
  bool ended_ = false;
};

// Whether an error answer is one the cut may bring: the service did not run the request while it
// stopped, or cut it before it stored anything, and says to send it again; or the request came to
// the service while the account's access was being withdrawn, and was refused at its start
// (MCPServer's text) or stopped as the account changed.
bool isAnAnswerOfTheCut(const Json& answer) {
  using quorlin::mcp::MCPRequestContext::Failure;
  constexpr const char* kAccessNotConfirmed = "Current account access could not be confirmed";
  std::string message = answer["error"].value("message", "");
  return message == quorlin::mcp::TransportTexts::notRunWhileStopping ||
         message == quorlin::mcp::TransportTexts::cutBeforeStoring || message == kAccessNotConfirmed ||
         message == quorlin::mcp::MCPRequestContext::makeError(Failure::accountChanged).message();
}

// The items a gravellion_get_sheet result holds.
std::size_t itemsOf(const Json& answer) {
  Json sheet = Json::parse(answer["result"]["content"][0]["text"].get<std::string>());
  std::size_t items = 0;
  for (const auto& category : sheet["categories"]) items += category["items"].size();
  return items;
}

// How the connection carrying the requests ends, and how the client reads.
struct LateReading {
  const char* name;
  void (SignedInAgentTest::*cut)();
  Reading reading;
};

void PrintTo(const LateReading& row, std::ostream* out) { *out << row.name; }

struct LateReaderProcessTest : SignedInAgentTest, ::testing::WithParamInterface<LateReading> {
  LateReaderProcessTest() : SignedInAgentTest(kUser) {}

  // A sheet of kItems items, whose gravellion_get_sheet answer is some 2.3 MB.
  void importBigSheet() {
    Json categories = Json::array();
    for (int i = 0; i < kItems; ++i) {
      if (i % 100 == 0)
        categories.push_back({{"name", "Category " + std::to_string(i / 100)}, {"items", Json::array()}});
      categories.back()["items"].push_back({{"name", "Item " + std::to_string(i)},
                                            {"qty", i % 7 + 1},
                                            {"notes", "a note of some length for item " + std::to_string(i)}});
    }
    ASSERT_TRUE(importSheetThroughTheSocket(home, agent->pid(), kBigSheet, "Big", categories));
  }
};

TEST_P(LateReaderProcessTest, EachRequestIsAnsweredOnceInWholeLinesHoweverLateItsClientReads) {
  const LateReading& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(importBigSheet());
  Chunk adds("adds");
  ASSERT_NO_FATAL_FAILURE(createSheet(adds.sheet));
  const std::vector<std::string> sheetReads = {"get-sheet-1", "get-sheet-2"};
  std::string bytes;
  for (const auto& id : sheetReads) bytes += toolCallLine(id, "gravellion_get_sheet", {{"sheetId", kBigSheet}}) + "\n";
  bytes += adds.bytes;
  std::vector<std::string> ids = sheetReads;
  ids.insert(ids.end(), adds.titles.begin(), adds.titles.end());

  PacedLauncherClient client(home);
  auto began = std::chrono::steady_clock::now();
  client.send(bytes, row.reading);
  // The connection ends while the agent holds answers the client has not taken.
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE((this->*row.cut)());
  ASSERT_TRUE(client.awaitAnswers(ids)) << client.answers().size() << " of " << ids.size() << " answered; see "
                                        << home.root();
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  client.finish();

  Answers answers = client.answers();
  EXPECT_EQ(client.unfinishedLine(), "") << "the output ended inside a line";
  expectEachAnsweredOnceAndStoredWhenAResult(home, answers, adds);
  for (const auto& id : sheetReads) {
    Json first = answers.first(id);
    EXPECT_EQ(answers.times(id), 1) << id;
    if (first.contains("result")) EXPECT_EQ(itemsOf(first), static_cast<std::size_t>(kItems)) << id;
    else EXPECT_TRUE(isAnAnswerOfTheCut(first)) << first.dump().substr(0, 300);
  }
  int errors = 0;
  for (const auto& id : adds.titles) {
    Json first = answers.first(id);
    if (!first.contains("error")) continue;
    ++errors;
    EXPECT_TRUE(isAnAnswerOfTheCut(first)) << first.dump().substr(0, 300);
  }
  std::cout << "[ measured ] " << row.name << ": " << errors << " writes refused, all answered " << took.count()
            << " s after the write\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, LateReaderProcessTest,
    ::testing::Values(
        LateReading{"AccessChangeReadFifteenSecondsLate", &SignedInAgentTest::changeAccess, {15s, 0}},
        LateReading{"AgentReplacedReadFifteenSecondsLate", &SignedInAgentTest::replaceAgentAsAnUpdateDoes, {15s, 0}},
        LateReading{"AccessChangeReadAt200KBPerSecond", &SignedInAgentTest::changeAccess, {0s, 200'000}}),
    [](const ::testing::TestParamInfo<LateReading>& info) { return std::string(info.param.name); });

}  // namespace
