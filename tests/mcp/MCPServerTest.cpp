/*
 * Runs MCPServer::dispatch over a ToolRegistry of fake modules, checking replies as encoded bytes
 * and what the status recorder keeps. The Fixture wires the server's four callbacks to its own
 * fields. The authoriser counts its calls and answers from allowSurface, or from allowAdmin when
 * an admin requirement is asked. The fence captures epoch and later reports whether it moved. The
 * identity resolver returns user, and the clock returns a fixed time. Tests move epoch or user
 * from inside handlers or the authoriser to show where the server checks the account, and flip the
 * allow flags to show what listing and calling do with refusals.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "QuorlinAgent/mcp/MCPRequestContext.h"
#include "QuorlinAgent/mcp/MCPServer.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/sqlite/ConnectionPool.h"
#include "support/TemporaryFolder.h"
#include "support/TestDatabase.h"

using namespace quorlin::mcp;
using quorlin::platform::Date;
using quorlin::platform::Json;

namespace {

class FakeModule : public ToolModule {
 public:
  FakeModule(std::string ns, std::vector<ToolDefinition> tools) : ns_(std::move(ns)), tools_(std::move(tools)) {}
  std::string namespaceName() const override { return ns_; }
  std::vector<ToolDefinition> tools() const override { return tools_; }

 private:
  std::string ns_;
  std::vector<ToolDefinition> tools_;
};

// A test tool of no arguments, declared as every tool is.
template <class Handler>
ToolDefinition tool(std::string name, Handler handler, ToolDefinition::AdminAccessRule rule = {}) {
  std::string description = "does " + name;
  return declareTool<NoArguments>(std::move(name), std::move(description), std::move(handler), std::move(rule));
}

// A server over a registry of test tools, with an account that tests can move.
struct Fixture {
  std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
  std::atomic<bool> allowSurface{true};
  std::atomic<bool> allowAdmin{true};
  std::atomic<int> epoch{0};
  std::atomic<int> authorizeCalls{0};
  std::string user = "user-1";
  // Only admin requirements are recorded here; surface checks arrive with no requirement and leave
  // it untouched.
  std::vector<AdminAccessRequirement> askedRequirements;
  // A fixed instant, so the times kept by the status recorder can be compared exactly.
  Date clock = Date{} + std::chrono::hours(500000);

  MCPServer server{registry,
                   [this](const std::optional<AdminAccessRequirement>& requirement, const Identity&) {
                     ++authorizeCalls;
                     if (!requirement) return allowSurface.load();
                     askedRequirements.push_back(*requirement);
                     return allowAdmin.load();
                   },
                   [this](const Identity&) {
                     // The epoch when the call starts; the returned check stays true only while
                     // epoch is unchanged.
                     int start = epoch.load();
                     return std::function<bool()>([this, start] { return epoch.load() == start; });
                   },
                   [this](const JSONRPCRequest&) {
                     return Identity{user, std::nullopt};
                   },
                   [this] { return clock; }};

  JSONRPCResponse call(const std::string& method, Json params = Json::object(), int id = 1) {
    // Every call from the fixture has a numeric id, 1 unless given.
    return server.dispatch(JSONRPCRequest(JSONRPCID::number(id), method, std::move(params)));
  }
  std::string wire(const JSONRPCResponse& response) { return JSONRPCCodec::encodeResponse(response); }
};

TEST(MCPServer, InitializeAnswersTheSameWhateverTheClientAsks) {
  Fixture f;
  std::string expected =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",)"
      R"("serverInfo":{"name":"QuorlinAgent","version":"0.1.0"}}})";
  // The client's protocolVersion is ignored, and initialize never asks the authoriser.
  EXPECT_EQ(f.wire(f.call("initialize")), expected);
  EXPECT_EQ(f.wire(f.call("initialize", Json{{"protocolVersion", "2030-01-01"}})), expected);
  EXPECT_EQ(f.authorizeCalls, 0);
}

TEST(MCPServer, InitializedNotificationAnswersEmptyWithNullId) {
  Fixture f;
  auto response = f.server.dispatch(JSONRPCRequest(std::nullopt, "notifications/initialized", Json::object()));
  EXPECT_EQ(f.wire(response), R"({"id":null,"jsonrpc":"2.0","result":{}})");
  // The notification is answered with a null id and an empty result. "initialized" without the
  // prefix is also accepted, as an ordinary request with an id.
  EXPECT_EQ(f.wire(f.call("initialized")), R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

TEST(MCPServer, PingAnswersAnEmptyObjectWhateverTheAccount) {
  Fixture f;
  // Even with the surface refused, ping answers, asks no authorisation and records nothing.
  f.allowSurface = false;
  EXPECT_EQ(f.wire(f.call("ping", Json::object(), 9)), R"({"id":9,"jsonrpc":"2.0","result":{}})");
  auto byName = f.server.dispatch(JSONRPCRequest(JSONRPCID::string("keep-alive"), "ping", Json::object()));
  EXPECT_EQ(f.wire(byName), R"({"id":"keep-alive","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(f.authorizeCalls, 0);
  EXPECT_EQ(f.server.statusRecorder().snapshot(0, f.clock), MCPStatusSnapshot::empty);
}

TEST(MCPServer, ErrorsOfEachMethodAreExact) {
  Fixture f;
  f.registry->registerModule(std::make_shared<FakeModule>(
      "t", std::vector{tool("t_ok", [](const NoArguments&, const Identity&) { return Json::object(); })}));
  struct Case {
    const char* method;
    Json params;
    const char* wire;
  } cases[] = {
      {"Ping", Json::object(), R"({"error":{"code":-32601,"message":"unknown method: Ping"},"id":1,"jsonrpc":"2.0"})"},
      {"resources/list", Json::object(),
       R"({"error":{"code":-32601,"message":"unknown method: resources\/list"},"id":1,"jsonrpc":"2.0"})"},
      {"Tools/List", Json::object(),
       R"({"error":{"code":-32601,"message":"unknown method: Tools\/List"},"id":1,"jsonrpc":"2.0"})"},
      {"tools/call", Json::object(),
       R"({"error":{"code":-32602,"message":"tools\/call requires 'name'"},"id":1,"jsonrpc":"2.0"})"},
      {"tools/call", Json{{"name", 5}},
       R"({"error":{"code":-32602,"message":"tools\/call requires 'name'"},"id":1,"jsonrpc":"2.0"})"},
      {"tools/call", Json{{"arguments", Json::object()}},
       R"({"error":{"code":-32602,"message":"tools\/call requires 'name'"},"id":1,"jsonrpc":"2.0"})"},
      {"tools/call", Json{{"name", "T_OK"}},
       R"({"error":{"code":-32002,"message":"tool not found: T_OK"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.wire(f.call(c.method, c.params)), c.wire) << c.method;
  EXPECT_EQ(f.authorizeCalls, 0) << "no authorisation before the look-up";
  EXPECT_EQ(f.server.statusRecorder().snapshot(0, f.clock), MCPStatusSnapshot::empty);
}

// The three refusals are: the authoriser says no, the fence moves while the authoriser runs, or
// the identity changes before the final check. Each answers -32001 with the same text, runs no
// handler and records nothing.
TEST(MCPServer, RefusalsAnswerAccessDeniedAndRecordNothing) {
  const char* denied =
      R"({"error":{"code":-32001,"message":"Current account access could not be confirmed"},"id":1,"jsonrpc":"2.0"})";
  enum class Refusal { surface, fenceMoved, otherUser };
  for (auto refusal : {Refusal::surface, Refusal::fenceMoved, Refusal::otherUser}) {
    Fixture f;
    std::atomic<int> runs{0};
    // The authoriser runs between the fence and the last checks: move the account there.
    auto server = std::make_shared<MCPServer>(
        f.registry,
        [&](const std::optional<AdminAccessRequirement>&, const Identity&) {
          if (refusal == Refusal::fenceMoved) ++f.epoch;
          if (refusal == Refusal::otherUser) f.user = "user-2";
          return refusal != Refusal::surface;
        },
        [&](const Identity&) {
          int start = f.epoch.load();
          return std::function<bool()>([&f, start] { return f.epoch.load() == start; });
        },
        [&](const JSONRPCRequest&) {
          return Identity{f.user, std::nullopt};
        });
    f.registry->registerModule(
        std::make_shared<FakeModule>("t", std::vector{tool("t_x", [&](const NoArguments&, const Identity&) {
                                       ++runs;
                                       return Json::object();
                                     })}));
    auto list = server->dispatch(JSONRPCRequest(JSONRPCID::number(1), "tools/list", Json::object()));
    EXPECT_EQ(JSONRPCCodec::encodeResponse(list), denied);
    // Reset so the call starts as the first user again; in the otherUser case the authoriser
    // changes it again during the call.
    f.user = "user-1";
    auto call = server->dispatch(JSONRPCRequest(JSONRPCID::number(1), "tools/call", Json{{"name", "t_x"}}));
    EXPECT_EQ(JSONRPCCodec::encodeResponse(call), denied);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(server->statusRecorder().snapshot(0, f.clock), MCPStatusSnapshot::empty);
  }
}

TEST(MCPServer, ListIsSortedAndLeavesOutRefusedAdminTools) {
  Fixture f;
  // An empty registry still gives a tools array, empty.
  EXPECT_EQ(f.wire(f.call("tools/list")), R"({"id":1,"jsonrpc":"2.0","result":{"tools":[]}})");

  auto handler = [](const NoArguments&, const Identity&) { return Json::object(); };
  auto rule = [](const Json& arguments) {
    return AdminAccessRequirement("gravellion", "sheets", "write",
                                  {{"sheet", arguments.value("sheet", std::string("none"))}});
  };
  f.registry->registerModule(std::make_shared<FakeModule>(
      "b", std::vector{tool("b_two", handler), tool("b_admin", handler, rule), tool("b_one", handler)}));
  // The admin tool is refused, so the list keeps the two plain tools, sorted by name.
  f.allowAdmin = false;
  auto listed = Json::parse(f.wire(f.call("tools/list")))["result"]["tools"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (Json{{"name", "b_one"},
                             {"description", "does b_one"},
                             {"inputSchema", {{"type", "object"}, {"properties", Json::object()}}}}));
  EXPECT_EQ(listed[1]["name"], "b_two");
  // Only the admin tool asked a requirement, marked discoveryOnly. Its rule ran on empty
  // arguments, so the scope holds the default "none".
  ASSERT_EQ(f.askedRequirements.size(), 1u);
  EXPECT_TRUE(f.askedRequirements[0].discoveryOnly);
  EXPECT_EQ(f.askedRequirements[0].scope.at("sheet"), "none");

  // A call by name is authorised on its own, with the rule applied to its arguments.
  f.allowAdmin = true;
  // A call asks the same rule with discoveryOnly false and the call's own arguments, so the scope
  // becomes "s1".
  auto response = f.call("tools/call", Json{{"name", "b_admin"}, {"arguments", {{"sheet", "s1"}}}});
  EXPECT_FALSE(response.error.has_value());
  // A success may be held as a Json result or as a written result; either counts.
  EXPECT_TRUE(response.result.has_value() || response.writtenResult);
  EXPECT_FALSE(f.askedRequirements.back().discoveryOnly);
  EXPECT_EQ(f.askedRequirements.back().scope.at("sheet"), "s1");
}

// The written list is kept between calls: it must follow an administrator's changed answer and
// a later registration, and be the same bytes as long as neither changes.
TEST(MCPServer, KeptListFollowsAdminAnswersAndRegistrations) {
  Fixture f;
  auto handler = [](const NoArguments&, const Identity&) { return Json::object(); };
  auto rule = [](const Json&) { return AdminAccessRequirement("gravellion", "sheets", "write", {}); };
  f.registry->registerModule(
      std::make_shared<FakeModule>("b", std::vector{tool("b_admin", handler, rule), tool("b_one", handler)}));
  auto names = [&] {
    Json reply = Json::parse(f.wire(f.call("tools/list")));
    std::vector<std::string> listed;
    for (const auto& item : reply["result"]["tools"]) listed.push_back(item["name"]);
    return listed;
  };
  f.allowAdmin = false;
  EXPECT_EQ(names(), (std::vector<std::string>{"b_one"}));
  // While nothing changes, two lists are the same bytes.
  EXPECT_EQ(f.wire(f.call("tools/list")), f.wire(f.call("tools/list")));
  f.allowAdmin = true;
  EXPECT_EQ(names(), (std::vector<std::string>{"b_admin", "b_one"}));
  // A later registration appears in the kept list, sorted ahead of the earlier tools.
  f.registry->registerModule(std::make_shared<FakeModule>("a", std::vector{tool("a_new", handler)}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a_new", "b_admin", "b_one"}));
  f.allowAdmin = false;
  EXPECT_EQ(names(), (std::vector<std::string>{"a_new", "b_one"}));
}

// A handler's object becomes one text item holding its JSON text, with isError false, so a slash
// is escaped twice. All four routes give the same bytes. A member named "_content" gets no special
// treatment.
TEST(MCPServer, ToolResultsAreWrappedAsTheClientExpects) {
  struct Case {
    Json handlerObject;
    const char* resultWire;
  } cases[] = {
      {Json{{"url", "a/b"}}, R"({"content":[{"text":"{\"url\":\"a\\\/b\"}","type":"text"}],"isError":false})"},
      // A member of that name is no content of the result: the object is text like any other.
      {Json{{"_content", Json::array({{{"type", "text"}, {"text", "hi"}}})}},
       R"({"content":[{"text":"{\"_content\":[{\"text\":\"hi\",\"type\":\"text\"}]}","type":"text"}],"isError":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quorlin::platform::writeJson(toolResult(c.handlerObject)), c.resultWire);
    EXPECT_EQ(writtenToolResult(c.handlerObject).text(), c.resultWire);
    EXPECT_EQ(writtenToolResult(ToolAnswer(c.handlerObject)).text(), c.resultWire);
    // An answer given already written is wrapped the same way.
    EXPECT_EQ(writtenToolResult(ToolAnswer::written(quorlin::platform::writeJson(c.handlerObject))).text(),
              c.resultWire);
  }
  // Content items are the result's content as they stand.
  Json items = Json::array(
      {{{"type", "text"}, {"text", "{}"}}, {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}});
  // Content items are placed in "content" as given, not wrapped as text.
  EXPECT_EQ(
      writtenToolResult(ToolAnswer::content(items)).text(),
      R"({"content":[{"text":"{}","type":"text"},{"data":"AAAA","mimeType":"image\/png","type":"image"}],"isError":false})");
}

TEST(MCPServer, AWrittenAnswerIsSentAsItStandsUnderTheSameChecks) {
  Fixture f;
  std::string seenUser;
  std::vector<ToolDefinition> tools = {
      tool("w_ok",
           [&](const NoArguments&, const Identity& caller) {
             seenUser = caller.userID;
             // Already written JSON is put into the text item as it stands, not parsed and written
             // again.
             return ToolAnswer::written(R"({"url":"a\/b"})");
           }),
      tool("w_throws", [](const NoArguments&, const Identity&) -> ToolAnswer { throw std::runtime_error("no rows"); }),
      tool("w_moves",
           [&](const NoArguments&, const Identity&) {
             ++f.epoch;
             return ToolAnswer::written("{}");
           }),
  };
  f.registry->registerModule(std::make_shared<FakeModule>("w", tools));
  EXPECT_EQ(
      f.wire(f.call("tools/call", Json{{"name", "w_ok"}})),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"url\":\"a\\\/b\"}","type":"text"}],"isError":false}})");
  EXPECT_EQ(seenUser, "user-1");
  EXPECT_EQ(f.call("tools/call", Json{{"name", "w_throws"}}).error->message, "no rows");
  EXPECT_EQ(f.call("tools/call", Json{{"name", "w_moves"}}).error->message,
            "The account changed during this request. Try again from the current account.");
  // Only the throwing call and the account change are counted as errors; the successful call is
  // not.
  EXPECT_EQ(f.server.statusRecorder().snapshot(0, f.clock).errorsInLastHour, 2);
}

struct Sheet {
  std::string sheetId;
  std::optional<double> qty;
  // sheetId is a required string and qty an optional number; the schemas decide the "expected ..."
  // texts below.
  static ArgumentFields<Sheet> argumentFields() {
    return {field(&Sheet::sheetId, "sheetId", stringSchema()).required(), field(&Sheet::qty, "qty", numberSchema())};
  }
};

TEST(MCPServer, CallPassesArgumentsAndRecordsSuccess) {
  Fixture f;
  std::string seen;
  std::string seenUser;
  f.registry->registerModule(std::make_shared<FakeModule>(
      "gravellion", std::vector{declareTool<Sheet>("gravellion_list_sheets", "Lists sheets.",
                                                   [&](const Sheet& arguments, const Identity& caller) {
                                                     seen = arguments.sheetId;
                                                     seenUser = caller.userID;
                                                     return Json{{"ok", true}};
                                                   })}));
  auto response = f.call("tools/call", Json{{"name", "gravellion_list_sheets"}, {"arguments", {{"sheetId", "s1"}}}});
  EXPECT_EQ(
      f.wire(response),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"ok\":true}","type":"text"}],"isError":false}})");
  EXPECT_EQ(seen, "s1");
  EXPECT_EQ(seenUser, "user-1");
  // The snapshot reports the connection count passed to it. The last call keeps its tool's name
  // and the namespace's time from the fixture's clock.
  auto snapshot = f.server.statusRecorder().snapshot(2, f.clock);
  ASSERT_TRUE(snapshot.lastToolCall.has_value());
  EXPECT_EQ(snapshot.lastToolCall->name, "gravellion_list_sheets");
  EXPECT_EQ(snapshot.namespaceLastSeen.at("gravellion"), f.clock);
  EXPECT_EQ(snapshot.activeConnectionCount, 2);
}

TEST(MCPServer, ArgumentsOutsideTheDeclaredSchemaAreRefusedBeforeTheHandlerRuns) {
  Fixture f;
  int runs = 0;
  f.registry->registerModule(std::make_shared<FakeModule>(
      "t", std::vector{declareTool<Sheet>("t_checked", "Checks.", [&](const Sheet&, const Identity&) {
        ++runs;
        return Json::object();
      })}));
  const struct {
    Json params;
    const char* message;  // nullptr: the handler runs
  } cases[] = {
      {{{"name", "t_checked"}}, "sheetId: required"},
      {{{"name", "t_checked"}, {"arguments", "sheet 1"}}, "arguments: expected object, got string"},
      // Null arguments are none, as when absent.
      {{{"name", "t_checked"}, {"arguments", nullptr}}, "sheetId: required"},
      {{{"name", "t_checked"}, {"arguments", Json::array()}}, "arguments: expected object, got array"},
      {{{"name", "t_checked"}, {"arguments", {{"sheetId", 7}}}}, "sheetId: expected string, got integer"},
      {{{"name", "t_checked"}, {"arguments", {{"sheetId", "s1"}, {"qty", "two"}}}}, "qty: expected number, got string"},
      {{{"name", "t_checked"}, {"arguments", {{"sheetId", "s1"}, {"other", 1}}}}, nullptr},
  };
  // Counts the runs expected so far; only the accepted case adds one.
  int expectedRuns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto response = f.call("tools/call", c.params);
    if (!c.message) {
      EXPECT_FALSE(response.error.has_value());
      EXPECT_EQ(runs, ++expectedRuns);
      continue;
    }
    ASSERT_TRUE(response.error.has_value());
    EXPECT_EQ(response.error->code, JSONRPCErrorCode::invalidParams);
    EXPECT_EQ(response.error->message, c.message);
    EXPECT_EQ(runs, expectedRuns);
  }
}

TEST(MCPServer, ADeclaredToolsRefusalIsInvalidParamsRecordedAsAFailedCall) {
  Fixture f;
  int runs = 0;
  f.registry->registerModule(std::make_shared<FakeModule>(
      "t", std::vector{declareTool<Sheet>("t_sheet", "Reads a sheet.", [&](const Sheet& arguments, const Identity&) {
        ++runs;
        return Json{{"sheetId", arguments.sheetId}};
      })}));
  auto refused = f.call("tools/call", Json{{"name", "t_sheet"}, {"arguments", {{"sheetId", 4}}}});
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->code, JSONRPCErrorCode::invalidParams);
  EXPECT_EQ(refused.error->message, "sheetId: expected string, got integer");
  EXPECT_EQ(f.call("tools/call", Json{{"name", "t_sheet"}, {"arguments", "s1"}}).error->message,
            "arguments: expected object, got string");
  EXPECT_EQ(f.call("tools/call", Json{{"name", "t_sheet"}, {"arguments", nullptr}}).error->message,
            "sheetId: required");
  EXPECT_EQ(runs, 0);
  // Each of the three refusals counts as an error, though no handler ran.
  EXPECT_EQ(f.server.statusRecorder().snapshot(0, f.clock).errorsInLastHour, 3);
  // A valid call then runs the handler exactly once.
  EXPECT_FALSE(f.call("tools/call", Json{{"name", "t_sheet"}, {"arguments", {{"sheetId", "s1"}}}}).error);
  EXPECT_EQ(runs, 1);
}

TEST(MCPServer, FailedCallsAnswerInternalErrorAndAreRecorded) {
  Fixture f;
  std::vector<ToolDefinition> tools = {
      tool("t_throws",
           [](const NoArguments&, const Identity&) -> Json { throw std::runtime_error("sheet 42 not found"); }),
      tool("t_moves",
           [&](const NoArguments&, const Identity&) {
             ++f.epoch;  // nobody asks inside: the server's second check must catch it
             return Json{{"dropped", true}};
           }),
      tool("t_asks",
           [&](const NoArguments&, const Identity&) {
             ++f.epoch;
             MCPRequestContext::ensureCurrentAccount();
             return Json::object();
           }),
      tool("t_bad_utf8",
           [](const NoArguments&, const Identity&) {
             return Json{{"t", std::string("\xff")}};
           }),
  };
  f.registry->registerModule(std::make_shared<FakeModule>("t", tools));
  const std::string changed = "The account changed during this request. Try again from the current account.";
  struct Case {
    const char* name;
    std::string message;
  } cases[] = {{"t_throws", "sheet 42 not found"}, {"t_moves", changed}, {"t_asks", changed}};
  for (const auto& c : cases) {
    auto response = f.call("tools/call", Json{{"name", c.name}});
    ASSERT_TRUE(response.error.has_value()) << c.name;
    EXPECT_FALSE(response.result.has_value() || response.writtenResult);
    EXPECT_EQ(response.error->code, -32603);
    EXPECT_EQ(response.error->message, c.message);
  }
  // A result that cannot be written as UTF-8 also answers -32603.
  auto bad = f.call("tools/call", Json{{"name", "t_bad_utf8"}});
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->code, -32603);

  auto snapshot = f.server.statusRecorder().snapshot(0, f.clock);
  // Three failed calls, plus the unwritable result recorded once as success and once as failure.
  EXPECT_EQ(snapshot.errorsInLastHour, 4);
  ASSERT_TRUE(snapshot.lastToolCall.has_value());
  // The last call is kept even though it failed.
  EXPECT_EQ(snapshot.lastToolCall->name, "t_bad_utf8");
}

TEST(MCPServer, HandlerSeesItsOwnAccountCheckOnly) {
  Fixture f;
  std::atomic<bool> boundInside{false};
  f.registry->registerModule(
      std::make_shared<FakeModule>("t", std::vector{tool("t_probe", [&](const NoArguments&, const Identity&) {
                                     // The check is bound while the handler runs, and the
                                     // assertion after dispatch shows it is unbound again once
                                     // dispatch returns.
                                     boundInside = MCPRequestContext::accountStillCurrent.get().has_value();
                                     return Json::object();
                                   })}));
  f.call("tools/call", Json{{"name", "t_probe"}});
  EXPECT_TRUE(boundInside);
  EXPECT_FALSE(MCPRequestContext::accountStillCurrent.get().has_value());
}

// A write is checked against the account right before it commits: a change before the commit
// stores nothing and fails the call; a write committed under the call's account is answered
// even when the account changes after it, so the client has nothing to retry.
TEST(MCPServer, AnAccountChangeBeforeACommitStoresNothingAndAfterItTheWriteIsAnswered) {
  Fixture f;
  quorlin::testing::TemporaryFolder directory;
  quorlin::platform::sqlite::ConnectionPool pool(directory / "calls.sqlite");
  using quorlin::platform::sqlite::Connection;
  pool.write([](Connection& db) { db.exec("CREATE TABLE sheets (id TEXT PRIMARY KEY)"); });
  auto storeSheet = [&](bool moveBeforeCommit) {
    pool.write([&](Connection& db) {
      db.execute("INSERT INTO sheets VALUES ('s-1')");
      // epoch moves inside the transaction. The commit is refused and rolled back, so no row stays
      // and the call fails.
      if (moveBeforeCommit) ++f.epoch;  // nobody asks in between: the commit must notice
    });
  };
  auto sheets = [&] {
    return pool.read([](Connection& db) { return quorlin::testing::countRows(db, "SELECT COUNT(*) FROM sheets"); });
  };
  std::vector<ToolDefinition> tools = {
      tool("t_moves_before_commit",
           [&](const NoArguments&, const Identity&) {
             storeSheet(true);
             return Json{{"stored", "s-1"}};
           }),
      tool("t_moves_after_commit",
           [&](const NoArguments&, const Identity&) {
             storeSheet(false);
             // epoch moves only after the row is committed, so the row stays and the call is still
             // answered.
             ++f.epoch;
             return Json{{"stored", "s-1"}};
           }),
      tool("t_reads_while_it_moves",
           [&](const NoArguments&, const Identity&) {
             ++f.epoch;
             return Json{{"sheets", 0}};
           }),
  };
  f.registry->registerModule(std::make_shared<FakeModule>("t", tools));
  const std::string changed = "The account changed during this request. Try again from the current account.";
  struct Case {
    const char* tool;
    bool answered;
    std::int64_t sheetsStored;
  } cases[] = {
      {"t_moves_before_commit", false, 0}, {"t_moves_after_commit", true, 1}, {"t_reads_while_it_moves", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    // The table is emptied before each case, so each count covers only that case's call.
    pool.write([](Connection& db) { db.execute("DELETE FROM sheets"); });
    auto response = f.call("tools/call", Json{{"name", c.tool}});
    if (c.answered) {
      EXPECT_FALSE(response.error.has_value()) << f.wire(response);
      // The handler's object is escaped inside the text item, hence the escaped quotes searched
      // for.
      EXPECT_NE(f.wire(response).find(R"(\"stored\":\"s-1\")"), std::string::npos) << f.wire(response);
    } else {
      ASSERT_TRUE(response.error.has_value()) << f.wire(response);
      EXPECT_EQ(response.error->code, -32603);
      EXPECT_EQ(response.error->message, changed);
    }
    EXPECT_EQ(sheets(), c.sheetsStored);
  }
  // Outside a call the same write commits unchecked.
  f.epoch = 100;
  pool.write([](Connection& db) { db.execute("INSERT INTO sheets VALUES ('s-2')"); });
  EXPECT_EQ(sheets(), 1);
}

// A client that hangs up takes no answer: only what the tool declares as only reading, and the
// methods that answer from what the server holds, may be skipped for it. Whatever is unsure may
// store something, and runs. The declaration is not listed.
TEST(MCPServer, OnlyMethodsButCallsAndCallsOfToolsDeclaredAsReadingChangeNothing) {
  Fixture f;
  auto handler = [](const NoArguments&, const Identity&) { return Json::object(); };
  f.registry->registerModule(
      std::make_shared<FakeModule>("a", std::vector{tool("a_write", handler), tool("a_listed", handler)}));
  std::string listedAsWriting = f.wire(f.call("tools/list"));
  // onlyReading marks a_listed and a_read. a_write is added unmarked, so it counts as storing.
  auto declared = onlyReading({tool("a_listed", handler), tool("a_read", handler)});
  declared.push_back(tool("a_write", handler));
  f.registry->registerModule(std::make_shared<FakeModule>("a", declared));
  struct Case {
    const char* kind;
    bool changesNothing;
  } cases[] = {
      {"initialize", true},
      {"tools/list", true},
      {"ping", true},
      {"tools/call a_read", true},
      {"tools/call a_write", false},
      {"tools/call a_unknown", false},
      {"tools/call", false},  // its tool not found where the kind is read
      {"", false},            // no method found where the kind is read
  };
  for (const auto& c : cases) EXPECT_EQ(f.server.changesNothing(c.kind), c.changesNothing) << c.kind;
  // As decoded, a request is what runs: the last of a repeated key, escapes read.
  struct Decoded {
    const char* line;
    bool changesNothing;
  } decoded[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a_read"}})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools\/list"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a_read","n\u0061me":"a_write"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a_read","name":"a\u005fwrite"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"name":"a_read"},"method":"tools\/call"})", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"name":"a_write"},"method":"tools\/call"})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":7}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})", false},
  };
  for (const auto& c : decoded)
    EXPECT_EQ(f.server.changesNothing(JSONRPCCodec::decodeRequest(c.line)), c.changesNothing) << c.line;
  auto listed = Json::parse(f.wire(f.call("tools/list")))["result"]["tools"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1]["name"], "a_read");
  // Removing a_read leaves the same entries as the list made before the declaration, so being
  // declared as reading changes nothing in an entry.
  listed.erase(1);
  EXPECT_EQ(listed, Json::parse(listedAsWriting)["result"]["tools"]);
}

}  // namespace
