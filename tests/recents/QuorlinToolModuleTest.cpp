/*
 * Tests for QuorlinToolModule, the tool module that answers the quorlin_get_user,
 * quorlin_get_recent and quorlin_get_context tools from a recents store. Tests call a tool's
 * handler directly through call(), or go through a ToolRegistry with permissiveToolResult to check
 * how arguments are read on the wire. addRows fills the store with rows one minute apart, so the
 * expected order and timestamps follow from the index. The tests cover the listed tool metadata
 * against a golden file, which tools only read, how "limit" is read from every JSON type, ordering
 * and per-user filtering, the per-product context, and that a store failure is thrown.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/recents/QuorlinToolModule.h"
#include "mcp/PermissiveToolCall.h"
#include "recents/RecentsStoreFixture.h"
#include "support/GoldenFile.h"
#include "support/TestDatabase.h"

using namespace quorlin::recents;
using namespace quorlin::recents::testing;
using quorlin::platform::Json;
using quorlin::platform::sqlite::Connection;

namespace {

class QuorlinToolModuleTest : public RecentsStoreFixture {
 protected:
  // Finds the tool by name and runs its handler with an identity for user; an unknown name is
  // reported as a failure and gives null.
  Json call(const std::string& name, const Json& arguments, const std::string& user = "u1") {
    for (const auto& tool : module.tools()) {
      if (tool.name == name) return tool.handler(arguments, quorlin::mcp::Identity{user, std::nullopt}).object();
    }
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }
  // n rows of `app` for u1, one minute apart, the newest at 12:00 of 2025-01-0<day>.
  void addRows(const std::string& app, int n, int day = 5) {
    for (int i = 0; i < n; ++i) {
      // Row i is i minutes before 12:00:00.250, so row 0 is the newest and the ids run app0, app1
      // and so on; day must be a single digit to fit the date text.
      auto at = storeDate(("2025-01-0" + std::to_string(day) + " 12:00:00.250").c_str()) - std::chrono::minutes(i);
      recents.touch("u1", app, app + std::to_string(i), at);
    }
  }

  // The profile function ignores the identity and always returns the same fixed profile, which
  // GetUser is expected to pass through unchanged.
  QuorlinToolModule module{store, [](const quorlin::mcp::Identity&) {
                             return Json{{"sub", "u1"}, {"email", ""}, {"name", "N"}, {"mcp_access", true}};
                           }};
};

// The names, texts and schemas clients read are the golden file's, word for word.
TEST_F(QuorlinToolModuleTest, ToolsListIsTheGoldenFile) {
  Json list = {{"tools", Json::array()}};
  EXPECT_EQ(module.namespaceName(), "quorlin");
  for (const auto& tool : module.tools()) {
    list["tools"].push_back(
        {{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}});
    // None of the module's tools needs admin access.
    EXPECT_FALSE(tool.adminAccess) << tool.name;
  }

  EXPECT_EQ(quorlin::platform::writeJson(list),
            quorlin::testing::goldenJson(QUORLIN_SOURCE_DIR "/tests/recents/tools-list.json"));
}

// Every tool of the module only reads: a client that hangs up has its calls of them let go.
TEST_F(QuorlinToolModuleTest, EveryToolIsDeclaredAsOnlyReading) {
  std::set<std::string> reading;
  for (const auto& tool : module.tools())
    if (tool.onlyReads) reading.insert(tool.name);
  EXPECT_EQ(reading, (std::set<std::string>{"quorlin_get_user", "quorlin_get_recent", "quorlin_get_context"}));
}

// Over the wire: "limit" is read as the module promises, whatever its type, and only arguments
// that are no object at all are refused.
TEST_F(QuorlinToolModuleTest, ArgumentsAreReadAsPromisedOverTheWire) {
  namespace mcp = quorlin::mcp;
  addRows("gravellion", 25);
  auto registry = std::make_shared<mcp::ToolRegistry>();
  registry->registerModule(std::make_shared<QuorlinToolModule>(module));
  // call runs a tool through the registry as user u1 and gives either a result or a refusal.
  auto call = quorlin::testing::permissiveToolResult(registry, "u1");
  // With 25 rows stored, the default limit gives 20, so any "limit" that is ignored shows up as
  // 20.
  const struct {
    const char* tool;
    Json arguments;
    std::size_t recents;       // for quorlin_get_recent's answer
    std::string refusal = {};  // -32602 when not empty
  } cases[] = {
      {"quorlin_get_recent", Json::object(), 20},
      {"quorlin_get_recent", nullptr, 20},
      {"quorlin_get_recent", {{"limit", 3}}, 3},
      {"quorlin_get_recent", {{"limit", 5.0}}, 5},
      {"quorlin_get_recent", {{"limit", 0}}, 0},
      {"quorlin_get_recent", {{"limit", "3"}}, 20},
      {"quorlin_get_recent", {{"limit", "ten"}}, 20},
      {"quorlin_get_recent", {{"limit", 2.5}}, 20},
      {"quorlin_get_recent", {{"limit", nullptr}}, 20},
      {"quorlin_get_recent", {{"limit", 1e19}}, 20},
      {"quorlin_get_recent", "text", 0, "arguments: expected object, got string"},
      {"quorlin_get_recent", Json::array({3}), 0, "arguments: expected object, got array"},
      {"quorlin_get_context", 4, 0, "arguments: expected object, got integer"},
      {"quorlin_get_user", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments.dump());
    auto outcome = call(c.tool, c.arguments);
    // A non-object argument is refused with invalidParams and a message naming the type found.
    if (!c.refusal.empty()) {
      ASSERT_TRUE(outcome.refusal);
      EXPECT_EQ(outcome.refusal->code, mcp::JSONRPCErrorCode::invalidParams);
      EXPECT_EQ(outcome.refusal->message, c.refusal);
      continue;
    }
    ASSERT_FALSE(outcome.refusal) << outcome.refusal->message;
    if (std::string(c.tool) == "quorlin_get_recent") {
      EXPECT_EQ(outcome.result["recents"].size(), c.recents);
    }
  }
}

TEST_F(QuorlinToolModuleTest, GetUserReturnsTheProfileUnchanged) {
  EXPECT_EQ(call("quorlin_get_user", Json{{"anything", 1}}),
            (Json{{"sub", "u1"}, {"email", ""}, {"name", "N"}, {"mcp_access", true}}));
}

TEST_F(QuorlinToolModuleTest, RecentLimitOfEveryJSONType) {
  struct Case {
    Json arguments;
    std::int64_t limit;
  };
  const Case cases[] = {
      {Json::object(), 20},
      {Json{{"limit", 3}}, 3},
      {Json{{"limit", 5.0}}, 5},
      {Json{{"limit", 0}}, 0},
      {Json{{"limit", -4}}, -4},
      {Json{{"limit", "3"}}, 20},
      {Json{{"limit", 2.5}}, 20},
      {Json{{"limit", nullptr}}, 20},
      {Json{{"limit", true}}, 20},
      {Json{{"limit", Json::array({3})}}, 20},
      {Json{{"limit", Json{{"n", 3}}}}, 20},
      {Json{{"limit", 9223372036854775807LL}}, 9223372036854775807LL},
      {Json{{"limit", 9223372036854775808ULL}}, 20},
      {Json{{"limit", 1e19}}, 20},
      {Json{{"limit", -9.223372036854775808e18}}, std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& c : cases) {
    // readArguments is called on its own here, without the registry, so limits that are kept as
    // given show up directly.
    EXPECT_EQ(quorlin::mcp::readArguments<QuorlinToolModule::RecentArguments>(c.arguments).limit, c.limit)
        << c.arguments.dump();
  }
}

TEST_F(QuorlinToolModuleTest, GetRecentListsTheCallersRowsNewestFirst) {
  addRows("gravellion", 25);
  // Another user's newer row must not appear among u1's.
  recents.touch("u2", "lumtara", "not-mine", storeDate("2030-01-01 00:00:00.000"));
  EXPECT_EQ(call("quorlin_get_recent", Json::object())["recents"].size(), 20u);
  // A limit of -1 returns all 25 rows.
  EXPECT_EQ(call("quorlin_get_recent", Json{{"limit", -1}})["recents"].size(), 25u);
  EXPECT_EQ(call("quorlin_get_recent", Json{{"limit", 0}}), (Json{{"recents", Json::array()}}));
  // openedAt is written to the second with a Z suffix, so the .250 ms from addRows is dropped.
  EXPECT_EQ(call("quorlin_get_recent", Json{{"limit", 2}}),
            (Json{{"recents",
                   {{{"app", "gravellion"}, {"entityId", "gravellion0"}, {"openedAt", "2025-01-05T12:00:00Z"}},
                    {{"app", "gravellion"}, {"entityId", "gravellion1"}, {"openedAt", "2025-01-05T11:59:00Z"}}}}}));
  // An unknown user gets an empty list rather than an error.
  EXPECT_EQ(call("quorlin_get_recent", Json::object(), "nobody"), (Json{{"recents", Json::array()}}));
}

TEST_F(QuorlinToolModuleTest, GetContextTakesTheNewestOfEachProductAmongTheFiftyNewest) {
  // With no rows, each product is still present as a key, with null.
  EXPECT_EQ(call("quorlin_get_context", Json::object()), (Json{{"lumtara", nullptr}, {"gravellion", nullptr}}));

  addRows("lumtara", 3, 1);      // older than every sheet
  // Fifty newer gravellion rows push every lumtara row out of the fifty considered, so lumtara is
  // null.
  addRows("gravellion", 50, 5);  // the 50 newest
  EXPECT_EQ(call("quorlin_get_context", Json{{"ignored", 1}}),
            (Json{{"lumtara", nullptr},
                  {"gravellion", {{"entityId", "gravellion0"}, {"openedAt", "2025-01-05T12:00:00Z"}}}}));

  // App names match exactly, so "Lumtara" is not counted as lumtara even though it is the newest
  // row.
  recents.touch("u1", "Lumtara", "wrong-case", storeDate("2025-01-09 00:00:00.000"));
  recents.touch("u1", "lumtara", "p", storeDate("2025-01-06 00:00:00.999"));
  EXPECT_EQ(call("quorlin_get_context", Json::object())["lumtara"],
            (Json{{"entityId", "p"}, {"openedAt", "2025-01-06T00:00:00Z"}}));
}

TEST_F(QuorlinToolModuleTest, AFailedReadIsThrown) {
  // Dropping the table through the store's writer makes every later read fail.
  store.dbWriter().write([](Connection& db) { db.exec("DROP TABLE recents"); });
  EXPECT_ANY_THROW(call("quorlin_get_recent", Json::object()));
  EXPECT_ANY_THROW(call("quorlin_get_context", Json::object()));
}

}  // namespace
