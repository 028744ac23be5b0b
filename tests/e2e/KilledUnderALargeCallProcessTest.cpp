// A client sends a sheet import of megabytes through the launcher, the agent takes the whole line
// and is killed before it answers, as a crash ends it. The client still gets one answer to the
// import, the launcher's saying it may have run, with or without a byte order mark before the
// message, however many sends the line took.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/sqlite/Connection.h"
#include "e2e/Answers.h"
#include "e2e/Chunk.h"
#include "e2e/LauncherClient.h"
#include "e2e/SignedInAgentTest.h"

using namespace quorlin::e2e;

namespace {

constexpr const char* kUser = "auth0|e2e-killed-under-a-large-call";
const std::string kByteOrderMark = "\xEF\xBB\xBF";

// A gravellion_import_sheet line of at least `bytes`, its items carrying notes of 1 KB.
std::string importLine(std::size_t bytes) {
  Json items = Json::array();
  for (std::size_t i = 0; i * 1100 < bytes; ++i)
    items.push_back({{"name", "Item " + std::to_string(i)}, {"notes", std::string(1024, 'n')}});
  Json categories = Json::array({{{"name", "Imported"}, {"items", std::move(items)}}});
  return toolCallLine("import", "gravellion_import_sheet",
                      {{"sheetId", "imported"}, {"title", "Imported"}, {"categories", std::move(categories)}});
}

struct LargeCall {
  const char* name;
  std::size_t bytes;
  bool byteOrderMark;
};

void PrintTo(const LargeCall& row, std::ostream* out) { *out << row.name; }

struct KilledUnderALargeCallProcessTest : SignedInAgentTest, ::testing::WithParamInterface<LargeCall> {
  KilledUnderALargeCallProcessTest() : SignedInAgentTest(kUser) {}
};

TEST_P(KilledUnderALargeCallProcessTest, TheCallIsAnsweredOnceThatItMayHaveRun) {
  const LargeCall& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(startAgent());
  // The kill waits for nothing once the call is sent.
  awaitSchemeRegistration(home);
  auto launcher = startLauncher(home);
  ASSERT_TRUE(launcher->writeInput(R"({"jsonrpc":"2.0","id":"ready","method":"tools/list"})"
                                   "\n"));
  ASSERT_TRUE(launcher->readLine()) << "the launcher did not connect; see " << home.root();

  // The store's write lock, held here, keeps the agent from finishing the import, so that it
  // answers nothing before it is killed (for its busy wait of some seconds).
  quorlin::platform::sqlite::Connection store(home.container() / "Quorlin.sqlite",
                                              quorlin::platform::sqlite::Connection::Mode::readWriteCreate,
                                              std::chrono::milliseconds(0));
  store.execute("BEGIN IMMEDIATE");
  const std::string line = (row.byteOrderMark ? kByteOrderMark : "") + importLine(row.bytes) + "\n";
  ASSERT_TRUE(launcher->writeInput(line));
  // The launcher reads its input again only once the agent's socket has taken what it read
  // before: once it has read a notification written after it read the whole import, the
  // connection has taken the import's line whole.
  ASSERT_TRUE(launcher->waitUntilInputTaken());
  ASSERT_TRUE(launcher->writeInput(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                   "\n"));
  ASSERT_TRUE(launcher->waitUntilInputTaken());
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_EQ(agent->waitForExit(), 128 + SIGKILL) << home.root();
  agent.reset();
  store.execute("ROLLBACK");

  auto answer = launcher->readLine();
  ASSERT_TRUE(answer) << "the import was never answered; see " << home.root();
  Json reply = Json::parse(*answer, nullptr, false);
  EXPECT_EQ(reply.value("id", Json()), "import") << answer->substr(0, 300);
  EXPECT_TRUE(mayHaveRun(reply)) << answer->substr(0, 300);
  launcher->closeInput();
  EXPECT_EQ(launcher->waitForExit(), 0);
  EXPECT_EQ(launcher->readLine(), std::nullopt) << "a second answer came";
}

INSTANTIATE_TEST_SUITE_P(Sizes, KilledUnderALargeCallProcessTest,
                         ::testing::Values(LargeCall{"OneMegabyte", 1'200'000, false},
                                           LargeCall{"OneMegabyteAfterAByteOrderMark", 1'200'000, true},
                                           LargeCall{"FiveMegabytes", 5'000'000, false},
                                           LargeCall{"FiveMegabytesAfterAByteOrderMark", 5'000'000, true}),
                         [](const ::testing::TestParamInfo<LargeCall>& info) { return std::string(info.param.name); });

}  // namespace
