// A client gives up on calls its connection sent behind many others: however much came before
// a cancel, the call it names is neither run nor answered. Through the launcher, which held the
// calls and their cancels while no agent listened and hands them to the next one together; and
// on the socket itself, behind calls that keep the connection's share of the workers busy.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>

#include "e2e/Answers.h"
#include "e2e/Chunk.h"
#include "e2e/LauncherClient.h"
#include "e2e/SignedInAgentTest.h"
#include "support/Eventually.h"
#include "support/UnixLineClient.h"

using namespace quorlin::e2e;
using namespace std::chrono_literals;
using quorlin::testing::eventually;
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
// each, on a standard input of the kind `input` names.
struct HeldCalls {
  const char* name;
  int calls;
  std::size_t noteBytes;
  StandardInput input;
};

void PrintTo(const HeldCalls& row, std::ostream* out) { *out << row.name; }

struct CancelBehindManyCallsProcessTest : SignedInAgentTest, ::testing::WithParamInterface<HeldCalls> {
  CancelBehindManyCallsProcessTest() : SignedInAgentTest(kUser) {}

  // None of the calls stored, whichever agent got them; how many were, and which, is told on the
  // test's output.
  void expectNoneStored(const Chunk& calls, const std::string& name) {
    int stored = 0;
    std::string which;
    for (const auto& [title, times] : storedTitles(home, calls.sheet)) {
      stored += times;
      which += " " + title;
    }
    std::cout << "[ measured ] " << name << ": " << stored << " of " << calls.titles.size() << " cancelled calls stored"
              << which << "\n";
    EXPECT_EQ(stored, 0) << "see " << home.root();
  }
};

// The client gives up on every call at its time-out, after it sent all of them: the agent that
// comes up reads the calls and their cancels together, and neither runs nor answers any of them.
// It may have started the first of them, its share, before it reached their cancels. A socket
// holds some 200 KB of what the client writes: the launcher reads on while no agent listens, or
// the client's writes wait for the next agent and the cancels come to it after their calls.
TEST_P(CancelBehindManyCallsProcessTest, CallsHeldByTheLauncherAndAllCancelledAreNeitherAnsweredNorStored) {
  const HeldCalls& row = GetParam();
  Chunk calls("held", row.calls, row.noteBytes);
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(createSheet(calls.sheet));
  // Connected before the stop: a launcher that starts while no socket is there ends.
  PacedLauncherClient client(home, row.input);
  client.read({0s, 0});
  ASSERT_NO_FATAL_FAILURE(stopAgent());

  // The first call reaches the launcher alone, the others after it: whatever the launcher does
  // with the first, it must read on to take the others.
  std::size_t firstLine = calls.bytes.find('\n') + 1;
  client.send(calls.bytes.substr(0, firstLine));
  ASSERT_TRUE(client.awaitInputTaken()) << "the launcher holds the first call";
  client.send(calls.bytes.substr(firstLine));
  bool held = client.awaitWritten();
  EXPECT_TRUE(held) << "the client's calls wait: the launcher reads no further while no agent listens";
  std::string cancels;
  for (const auto& id : calls.titles) cancels += cancelLine(id) + "\n";
  client.send(cancels);
  if (held) {
    EXPECT_TRUE(client.awaitWritten()) << "the client's cancels wait while no agent listens";
  }
  ASSERT_NO_FATAL_FAILURE(startAgent());

  // A request behind them all: the answers to the calls, had any run, come before its own or,
  // through another connection, before the launcher ends once its input has.
  client.send(toolCallLine("after", "gravellion_list_sheets", Json::object()) + "\n");
  ASSERT_TRUE(client.awaitAnswers({"after"})) << "no answer to the request behind the calls; see " << home.root();
  client.finish();
  Answers answers = client.answers();
  EXPECT_EQ(answers.size(), 1u) << "answers to cancelled calls";
  for (const auto& id : calls.titles) EXPECT_EQ(answers.times(id), 0) << id;
  expectNoneStored(calls, row.name);
}

INSTANTIATE_TEST_SUITE_P(HeldByTheLauncher, CancelBehindManyCallsProcessTest,
                         ::testing::Values(HeldCalls{"ThreeHundredCallsOf1700Bytes", 300, Chunk::kNoteBytes,
                                                     StandardInput::pipe},
                                           HeldCalls{"TwoThousandCallsOf150Bytes", 2000, 0, StandardInput::pipe},
                                           HeldCalls{"ThreeHundredCallsOf1700BytesOnASocket", 300, Chunk::kNoteBytes,
                                                     StandardInput::socket}),
                         [](const ::testing::TestParamInfo<HeldCalls>& info) { return std::string(info.param.name); });

// The same with a client on the official TypeScript SDK, which Node starts the launcher for with a
// socket as its standard input: it makes the calls while no agent listens and gives each up at its
// time-out, when the SDK sends its cancel. The agent that comes up next stores none of them, and
// the client hears of each call once, from its own time-out.
TEST_F(CancelBehindManyCallsProcessTest, CallsAnSDKClientGaveUpWhileNoAgentListenedAreNeverStored) {
  // The SDK's error for a call it gave up on at its time-out.
  constexpr int kRequestTimeout = -32001;
  Chunk calls("sdk-held");
  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_NO_FATAL_FAILURE(createSheet(calls.sheet));
  const Json listSheets = {{"name", "gravellion_list_sheets"}, {"arguments", Json::object()}};
  Json script = Json::array({listSheets, {{"waitForInput", true}}});
  for (const Json& arguments : calls.arguments)
    script.push_back(
        {{"name", "gravellion_add_item"}, {"arguments", arguments}, {"background", true}, {"timeoutMs", 1000}});
  script.push_back({{"waitForInput", true}});
  script.push_back(listSheets);
  auto sdkClient = startSDKClient(home, script);
  ASSERT_TRUE(sdkClient);
  ChildProcess& client = *sdkClient;
  ASSERT_TRUE(client.readLine().has_value()) << "see " << home.root() / "sdk-client.err";

  ASSERT_NO_FATAL_FAILURE(stopAgent());
  ASSERT_TRUE(client.writeInput("\n"));
  std::vector<std::string> unexpected;
  std::size_t timedOut = 0;
  while (timedOut < calls.titles.size()) {
    auto line = client.readLine();
    ASSERT_TRUE(line.has_value()) << timedOut << " calls timed out; see " << home.root() / "sdk-client.err";
    Json outcome = Json::parse(*line, nullptr, false);
    if (outcome.is_object() && outcome["error"].is_object() && outcome["error"].value("code", 0) == kRequestTimeout) {
      ++timedOut;
    } else {
      unexpected.push_back(line->substr(0, 200));
    }
  }

  ASSERT_NO_FATAL_FAILURE(startAgent());
  ASSERT_TRUE(client.writeInput("\n"));
  bool listed = false;
  while (auto line = client.readLine()) {
    Json outcome = Json::parse(*line, nullptr, false);
    if (!listed && outcome.is_object() && outcome.value("name", "") == "gravellion_list_sheets" &&
        outcome.contains("result")) {
      listed = true;
    } else {
      unexpected.push_back(line->substr(0, 200));
    }
  }
  EXPECT_TRUE(listed) << "see " << home.root() / "sdk-client.err";
  EXPECT_EQ(client.waitForExit(), 0);
  EXPECT_EQ(unexpected, std::vector<std::string>{});
  expectNoneStored(calls, "sdk");
}

// On the socket itself: a connection sends as many diagram calls as it may run at once, each
// held by the local model, then a write behind them, and gives up on the write once the model
// has every one of those calls and the agent has read the cancel. One call is then let go alone,
// so that it frees a place while the rest still wait: the write is never stored nor answered all
// the same, round after round.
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
  // Each later call waits for the model until the test lets it go: the share is still full when
  // the cancel comes, however slow the machine.
  const Json generate = {{"path", "/api/generate"}};
  Json held = generate;
  held["held"] = true;
  fake.control("ollama/script", held);
  auto modelCalls = [&] {
    std::size_t calls = 0;
    Json seen = fake.get("ollama/requests");
    for (const auto& request : seen["requests"]) calls += request["path"] == "/api/generate";
    return calls;
  };
  auto letGo = [&](int count) {
    Json release = generate;
    release["count"] = count;
    fake.control("ollama/release", release);
  };

  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto client = UnixLineClient::connect(home.socketPath().string());
    ASSERT_TRUE(client.has_value());
    const std::size_t earlierCalls = modelCalls();
    std::string lines;
    for (int i = 0; i < kConnectionShare; ++i)
      lines +=
          toolCallLine("slow-" + std::to_string(round) + "-" + std::to_string(i), "lumtara_ingest_diagram", diagram) +
          "\n";
    const std::string write = "written-" + std::to_string(round);
    lines += toolCallLine(write, "gravellion_add_item",
                          {{"sheetId", sheet}, {"categoryId", "c"}, {"categoryName", "Behind"}, {"name", write}}) +
             "\n";
    ASSERT_TRUE(client->sendBytes(lines));
    ASSERT_TRUE(eventually([&] { return modelCalls() == earlierCalls + kConnectionShare; }))
        << modelCalls() - earlierCalls << " slow calls reached the model; see " << home.root();
    ASSERT_TRUE(client->sendLine(cancelLine(write)));
    // The agent looks at the cancel in the read that takes its bytes, before the place freed below.
    ASSERT_TRUE(eventually([&] { return client->takenByPeer(); })) << "the agent reads no further";

    letGo(1);
    auto alone = client->readLine();
    ASSERT_TRUE(alone.has_value()) << "no answer to the call let go; see " << home.root();
    std::string aloneID = answerID(*alone);
    letGo(kConnectionShare - 1);

    bool writeAnswered = aloneID == write;
    std::set<std::string> slowAnswered;
    if (!writeAnswered) slowAnswered.insert(aloneID);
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
