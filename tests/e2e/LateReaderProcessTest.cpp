// A client behind the launcher writes two calls whose answers are some 2.3 MB each and hundreds of
// writes behind them in one go, and reads nothing for a long while (or reads slowly): the agent
// holds its answers and reads it no more. The connection ends under it meanwhile, for an access
// change or for the agent that replaces this one. Each request is still answered exactly once,
// in whole lines, a write stored exactly when its answer is a result, and an error is one the cut
// brings: it says to send the request again, or that the account's access changed under it.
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

// How the connection carrying the requests ends, and how the client reads from the moment the cut
// begins.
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
  client.send(bytes);
  // The connection ends while the agent holds answers the client has not taken.
  std::this_thread::sleep_for(1s);
  client.read(row.reading);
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
