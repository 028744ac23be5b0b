// A client gives up on calls its connection sent behind many others: however much came before
// a cancel, the call it names is neither run nor answered. Through the launcher, which held the
// calls and their cancels while no agent listened and hands them to the next one together; and
// on the socket itself, behind calls that keep the connection's share of the workers busy.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

#include "e2e/Chunk.h"
#include "e2e/LauncherClient.h"
#include "e2e/SignedInAgentTest.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using namespace std::chrono_literals;
using quorlin::testing::UnixLineClient;

namespace {

constexpr const char* kUser = "auth0|e2e-cancel-behind";
// Requests of one connection that run at once; the rest of what it sent waits behind them.
constexpr int kConnectionShare = 16;

// The id each answer on `line` names; the test fails when it is no answer.
std::string answerID(const std::string& line) {
  Json answer = Json::parse(line, nullptr, false);
  EXPECT_TRUE(answer.is_object() && answer["id"].is_string()) << line.substr(0, 300);
  return answer.is_object() && answer["id"].is_string() ? answer["id"].get<std::string>() : "";
}

// What a client sends while no agent listens: `calls` gravellion_add_item lines, then a cancel of
// each.
struct HeldCalls {
  const char* name;
  int calls;
  std::size_t noteBytes;
};

void PrintTo(const HeldCalls& row, std::ostream* out) { *out << row.name; }

struct CancelBehindManyCallsProcessTest : SignedInAgentTest, ::testing::WithParamInterface<HeldCalls> {
  CancelBehindManyCallsProcessTest() : SignedInAgentTest(kUser) {}
};

// The client gives up on every call at its time-out, after it sent all of them: the agent that
// comes up reads the calls and their cancels together, and neither runs nor answers any of them.
// It may have started the first of them, its share, before it reached their cancels: how many it
// stored, and which, is told on the test's output.
TEST_P(CancelBehindManyCallsProcessTest, CallsHeldByTheLauncherAndAllCancelledAreNeitherAnsweredNorStored) {
  const HeldCalls& row = GetParam();
  Chunk calls("held", row.calls, row.noteBytes);
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(createSheet(calls.sheet));
  auto launcher = startLauncher(home);
  // Connected before the stop: a launcher that starts while no socket is there ends.
  ASSERT_TRUE(launcher->writeInput(toolCallLine("hello", "gravellion_list_sheets", Json::object()) + "\n"));
  ASSERT_TRUE(launcher->readLine().has_value()) << home.root();
  ASSERT_NO_FATAL_FAILURE(stopAgent());

  ASSERT_TRUE(launcher->writeInput(calls.bytes));
  ASSERT_TRUE(launcher->waitUntilInputTaken()) << "the launcher holds the calls";
  std::string cancels;
  for (const auto& id : calls.titles) cancels += cancelLine(id) + "\n";
  ASSERT_TRUE(launcher->writeInput(cancels));
  ASSERT_NO_FATAL_FAILURE(startAgent());

  // A request behind them all: the answers to the calls, had any run, come before its own or,
  // through another connection, before the launcher ends once its input has.
  ASSERT_TRUE(launcher->writeInput(toolCallLine("after", "gravellion_list_sheets", Json::object()) + "\n"));
  std::vector<std::string> answered;
  for (;;) {
    auto line = launcher->readLine();
    ASSERT_TRUE(line.has_value()) << "no answer to the request behind the calls; see " << home.root();
    std::string id = answerID(*line);
    if (id == "after") break;
    answered.push_back(id);
  }
  launcher->closeInput();
  while (auto line = launcher->readLine()) answered.push_back(answerID(*line));
  EXPECT_EQ(answered, std::vector<std::string>{});

  int stored = 0;
  std::string which;
  for (const auto& [title, times] : storedTitles(home, calls.sheet)) {
    stored += times;
    which += " " + title;
  }
  std::cout << "[ measured ] " << row.name << ": " << stored << " of " << row.calls << " cancelled calls stored"
            << which << "\n";
  EXPECT_EQ(stored, 0) << "see " << home.root();
}

INSTANTIATE_TEST_SUITE_P(HeldByTheLauncher, CancelBehindManyCallsProcessTest,
                         ::testing::Values(HeldCalls{"ThreeHundredCallsOf1700Bytes", 300, Chunk::kNoteBytes},
                                           HeldCalls{"TwoThousandCallsOf150Bytes", 2000, 0}),
                         [](const ::testing::TestParamInfo<HeldCalls>& info) { return std::string(info.param.name); });

// On the socket itself: a connection sends as many diagram calls as it may run at once, each
// waiting seconds for the local model, then a write behind them, and gives up on the write a
// second later, while every one of those calls still waits. The first call went a second ahead
// of the others, so that it ends alone and frees a place while the rest still wait: the write is
// never stored nor answered all the same, round after round.
TEST_F(CancelBehindManyCallsProcessTest, AWriteBehindAFullShareOfSlowCallsThenCancelledIsNeverStored) {
  fake.control("ollama/models", {{"models", {{{"name", "llava:7b"}}}},
                                 {"show", {{"llava:7b", {{"capabilities", {"completion", "vision"}}}}}}});
  pickLocalVisionModel(home);
  ASSERT_NO_FATAL_FAILURE(startAgent({"QUORLIN_OLLAMA_PORT=" + std::to_string(fake.state()["ollamaPort"].get<int>())}));
  const std::string sheet = "behind";
  ASSERT_NO_FATAL_FAILURE(createSheet(sheet));
  const Json diagram = {{"projectId", "P1"}, {"imageBase64", "YWJj"}, {"mimeType", "image/png"}, {"prompt", "walls?"}};
  // A first diagram call answered at once, so that the agent knows the size of their answers and
  // runs a connection's share of them side by side.
  Json first = callOnTheSocket(home, "lumtara_ingest_diagram", diagram);
  ASSERT_TRUE(first.contains("result")) << first;
  // Each later call waits for the model longer than the client takes to send the rest and give
  // up on the write: the share is still full when the cancel comes, however slow the machine.
  fake.control("ollama/script", {{"path", "/api/generate"}, {"delayMs", 4000}});

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto client = UnixLineClient::connect(home.socketPath().string());
    ASSERT_TRUE(client.has_value());
    auto slowCall = [&](int i) {
      return toolCallLine("slow-" + std::to_string(round) + "-" + std::to_string(i), "lumtara_ingest_diagram",
                          diagram) +
             "\n";
    };
    ASSERT_TRUE(client->sendBytes(slowCall(0)));
    std::this_thread::sleep_for(1s);
    std::string lines;
    for (int i = 1; i < kConnectionShare; ++i) lines += slowCall(i);
    const std::string write = "written-" + std::to_string(round);
    lines += toolCallLine(write, "gravellion_add_item",
                          {{"sheetId", sheet}, {"categoryId", "c"}, {"categoryName", "Behind"}, {"name", write}}) +
             "\n";
    ASSERT_TRUE(client->sendBytes(lines));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(client->sendLine(cancelLine(write)));

    std::set<std::string> slowAnswered;
    bool writeAnswered = false;
    while (static_cast<int>(slowAnswered.size()) < kConnectionShare) {
      auto line = client->readLine();
      ASSERT_TRUE(line.has_value()) << slowAnswered.size() << " slow calls answered; see " << home.root();
      std::string id = answerID(*line);
      if (id == write) writeAnswered = true;
      else slowAnswered.insert(id);
    }
    ASSERT_TRUE(client->sendLine(toolCallLine("after", "gravellion_list_sheets", Json::object())));
    for (;;) {
      auto line = client->readLine();
      ASSERT_TRUE(line.has_value()) << home.root();
      std::string id = answerID(*line);
      if (id == "after") break;
      writeAnswered = writeAnswered || id == write;
    }
    EXPECT_FALSE(writeAnswered);
    auto stored = storedTitles(home, sheet);
    EXPECT_FALSE(stored.contains(write)) << "see " << home.root();
  }
}

}  // namespace
