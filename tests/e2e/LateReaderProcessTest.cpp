// A client behind the launcher writes two calls whose answers are some 2.3 MB each and hundreds of
// writes behind them in one go, and reads nothing for a long while (or reads slowly): the agent
// holds its answers and reads it no more. The connection ends under it meanwhile, for an access
// change or for the agent that replaces this one; read 40 s late, the agent has given the client
// up with the answers it held. Or the agent is killed with hundreds of writes in flight. Each
// request is still answered exactly once, in whole lines, a write stored exactly when its answer
// is a result, and an error is one the cut brings: it says to send the request again, that the
// account's access changed under it, or (the launcher's, for an answer that never came) that the
// request may have run.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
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

// Whether an error answer is one the cut may bring: the service did not run the request while it
// stopped, or cut it before it stored anything, and says to send it again; or the request came to
// the service while the account's access was being withdrawn, and was refused at its start
// (MCPServer's text) or stopped as the account changed; or the connection ended before its answer
// came, which the launcher says.
bool isAnAnswerOfTheCut(const Json& answer) {
  using quorlin::mcp::MCPRequestContext::Failure;
  constexpr const char* kAccessNotConfirmed = "Current account access could not be confirmed";
  std::string message = answer["error"].value("message", "");
  return mayHaveRun(answer) || message == quorlin::mcp::TransportTexts::notRunWhileStopping ||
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

// What a client through the launcher is owed once its connection ended under its requests.
struct ConnectionCutProcessTest : SignedInAgentTest {
  ConnectionCutProcessTest() : SignedInAgentTest(kUser) {}

  // Each request answered once, in whole lines: the writes of `adds` stored exactly when their
  // answer is a result (either way when the launcher says they may have run), each of `sheetReads`
  // the whole sheet or an error, each error one that `allowedError` takes.
  void expectEachAnsweredOnceInWholeLines(PacedLauncherClient& client, const Chunk& adds,
                                          const std::vector<std::string>& sheetReads,
                                          bool (*allowedError)(const Json&)) {
    Answers answers = client.answers();
    EXPECT_EQ(client.unfinishedLine(), "") << "the output ended inside a line";
    expectEachAnsweredOnceAndStoredWhenAResult(home, answers, adds);
    for (const auto& id : sheetReads) {
      Json first = answers.first(id);
      EXPECT_EQ(answers.times(id), 1) << id;
      if (first.contains("result")) {
        EXPECT_EQ(itemsOf(first), static_cast<std::size_t>(kItems)) << id;
      } else {
        EXPECT_TRUE(allowedError(first)) << first.dump().substr(0, 300);
      }
    }
    for (const auto& id : adds.titles) {
      Json first = answers.first(id);
      if (first.contains("error")) {
        EXPECT_TRUE(allowedError(first)) << first.dump().substr(0, 300);
      }
    }
  }
};

// How the connection carrying the requests ends, and how the client reads from the moment the cut
// begins.
struct LateReading {
  const char* name;
  void (SignedInAgentTest::*cut)();
  Reading reading;
};

void PrintTo(const LateReading& row, std::ostream* out) { *out << row.name; }

struct LateReaderProcessTest : ConnectionCutProcessTest, ::testing::WithParamInterface<LateReading> {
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
  client.send(bytes);
  // The connection ends while the agent holds answers the client has not taken.
  std::this_thread::sleep_for(1s);
  client.read(row.reading);
  ASSERT_NO_FATAL_FAILURE((this->*row.cut)());
  ASSERT_TRUE(client.awaitAnswers(ids)) << client.answers().size() << " of " << ids.size() << " answered; see "
                                        << home.root();
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  client.finish();

  expectEachAnsweredOnceInWholeLines(client, adds, sheetReads, isAnAnswerOfTheCut);
  Answers answers = client.answers();
  int errors = 0;
  for (const auto& id : adds.titles) errors += answers.first(id).contains("error");
  std::cout << "[ measured ] " << row.name << ": " << errors << " writes answered with an error, all answered "
            << took.count() << " s after the write\n";
}

// Read 15 s late, or slowly, the client gets every answer from the agent. Read 40 s late, it has
// taken nothing for longer than the agent waits for a reader past its stop (30 s): the agent gives
// it up with the answers it held, among them one of the large ones in the middle of its line.
INSTANTIATE_TEST_SUITE_P(
    Cuts, LateReaderProcessTest,
    ::testing::Values(
        LateReading{"AccessChangeReadFifteenSecondsLate", &SignedInAgentTest::changeAccess, {15s, 0}},
        LateReading{"AgentReplacedReadFifteenSecondsLate", &SignedInAgentTest::replaceAgentAsAnUpdateDoes, {15s, 0}},
        LateReading{"AccessChangeReadAt200KBPerSecond", &SignedInAgentTest::changeAccess, {0s, 200'000}},
        LateReading{"AccessChangeReadFortySecondsLate", &SignedInAgentTest::changeAccess, {40s, 0}},
        LateReading{"AgentReplacedReadFortySecondsLate", &SignedInAgentTest::replaceAgentAsAnUpdateDoes, {40s, 0}}),
    [](const ::testing::TestParamInfo<LateReading>& info) { return std::string(info.param.name); });

// The agent ends at once, as a crash ends it, as soon as the first of 600 writes a client sent
// through the launcher is answered: the others are in flight, in the launcher, in the agent's
// socket or running. The answers that came are relayed whole, the launcher answers each request
// it passed on that the agent never answered, once, and the agent that comes next gets what the
// killed one did not take whole.
TEST_F(ConnectionCutProcessTest, WritesInFlightWhenTheAgentIsKilledAreEachAnsweredOnce) {
  ASSERT_NO_FATAL_FAILURE(startAgent());
  Chunk adds("killed", 600);
  ASSERT_NO_FATAL_FAILURE(createSheet(adds.sheet));
  // The kill waits for nothing once the writes are under way.
  awaitSchemeRegistration(home);
  PacedLauncherClient client(home);
  client.read({0s, 0});
  client.send(adds.bytes);
  ASSERT_TRUE(client.awaitAnswers({adds.titles.front()})) << home.root();
  ASSERT_NO_FATAL_FAILURE(restartAfterACrash());
  ASSERT_TRUE(client.awaitAnswers(adds.titles))
      << client.answers().size() << " of " << adds.titles.size() << " answered; see " << home.root();
  client.finish();

  expectEachAnsweredOnceInWholeLines(client, adds, {}, mayHaveRun);
}

}  // namespace
