/*
 * Tests the two AI-list MCP tools that makeAIListTools builds over a shared client, and the two
 * archive helpers beside them. The search and get handlers normalise their arguments, refuse bad
 * ones before sending, and pass the server's answer and failures through untouched.
 * archiveCategories reduces a sheet's categories to a fixed shape. recordInArchive posts a record
 * and turns any failure into one escaped log line instead of an exception.
 */
#include <gtest/gtest.h>

#include "GravellionWebTestSupport.h"
#include "QuorlinAgent/gravellion/GravellionAIListTools.h"

using namespace quorlin::gravellion;
using gravellion_test::RecordingSend;
using quorlin::platform::Json;

namespace {

class GravellionAIListToolsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so `send` exists before `client` takes its function,
  // and `client` exists before the tools capture it; reordering the fields would hand the client
  // an unconstructed recorder.
  GravellionAIListToolsTest()
      : client(std::make_shared<GravellionAIListClient>(
            "https://gravellion.test", [] { return std::optional<std::string>("tok"); }, send.function())),
        tools(makeAIListTools(client)) {}

  // Looks a tool up by name and throws on a miss, so a renamed tool fails the test loudly instead
  // of returning a dangling reference.
  const quorlin::mcp::ToolDefinition& tool(const std::string& name) {
    for (const auto& t : tools) {
      if (t.name == name) return t;
    }
    throw std::runtime_error("no tool " + name);
  }
  // The request the tool sends for `arguments`, or the error text it fails with.
  std::variant<Json, std::string> sent(const std::string& name, const Json& arguments) {
    // Counting requests before the call lets a refusal be checked for having sent nothing, and
    // lets a success read the body it just sent.
    std::size_t before = send.requests.size();
    try {
      // The handler's return value is ignored; only the request it caused matters here.
      tool(name).handler(arguments, {"owner-1", std::nullopt});
    } catch (const quorlin::platform::Error& e) {
      EXPECT_EQ(send.requests.size(), before) << "nothing is sent after a bad argument";
      return std::string(e.what());
    }
    return send.body(send.requests.size() - 1);
  }

  RecordingSend send;
  std::shared_ptr<GravellionAIListClient> client;
  std::vector<quorlin::mcp::ToolDefinition> tools;
};

using Result = std::variant<Json, std::string>;

// Only the members that define the argument rules are pinned; a change to these texts or bounds
// changes what a model is told.
TEST_F(GravellionAIListToolsTest, ToolsInOrderWithTheirSchemas) {
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].name, "gravellion_search_ai_lists");
  EXPECT_EQ(tools[1].name, "gravellion_get_ai_list");
  EXPECT_EQ(tools[0].inputSchema["required"], Json::array({"query"}));
  EXPECT_EQ(tools[0].inputSchema["properties"]["query"]["description"],
            "A few words from the list's name or request, e.g. \"night exterior\". Empty for the most recent lists.");
  EXPECT_EQ(tools[0].inputSchema["properties"]["limit"],
            (Json{{"type", "integer"},
                  {"minimum", 1},
                  {"maximum", 10},
                  {"description", "Most lists to return. Omit for the server's default."}}));
  EXPECT_EQ(tools[1].inputSchema["required"], Json::array({"id"}));
  EXPECT_EQ(tools[1].inputSchema["properties"]["maxItems"]["maximum"], 150);
  EXPECT_FALSE(tools[0].adminAccess);
}

// Blank or null queries become "", and text is trimmed with "&amp;" decoded to "&". A non-text
// query is refused. The limit is clamped to 1..10, so 0 gives 1 and 25 gives 10. The whole-valued
// 4.0 is sent as 4, while 3.5 and the string "5" are dropped rather than refused.
TEST_F(GravellionAIListToolsTest, SearchArguments) {
  const std::string queryError = "query must be text.";
  struct Case {
    Json arguments;
    Result request;
  };
  const Case cases[] = {
      {{{"query", nullptr}}, Json{{"query", ""}}},
      {{{"query", " \n "}}, Json{{"query", ""}}},
      {{{"query", " night &amp; day "}}, Json{{"query", "night & day"}}},
      {{{"query", 5}}, queryError},
      {{{"query", Json::array({"a"})}}, queryError},
      {{{"query", "x"}, {"limit", 0}}, Json{{"query", "x"}, {"limit", 1}}},
      {{{"query", "x"}, {"limit", 25}}, Json{{"query", "x"}, {"limit", 10}}},
      {{{"query", "x"}, {"limit", 4.0}}, Json{{"query", "x"}, {"limit", 4}}},
      {{{"query", "x"}, {"limit", 3.5}}, Json{{"query", "x"}}},
      {{{"query", "x"}, {"limit", "5"}}, Json{{"query", "x"}}},
  };
  // Streaming the arguments names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(sent("gravellion_search_ai_lists", c.arguments), c.request) << c.arguments;
}

// An id is accepted as a positive integer or as a string of digits with an optional "+" and
// surrounding spaces, up to 2147483647; 2147483648, zero, negatives, fractions, booleans and "4 2"
// all get the same refusal. maxItems is clamped to 1..150, so 500 gives 150 and -4 gives 1, and a
// string maxItems is dropped.
TEST_F(GravellionAIListToolsTest, GetArguments) {
  const std::string idError = "id is required: the id gravellion_search_ai_lists gave.";
  struct Case {
    Json arguments;
    Result request;
  };
  const Case cases[] = {
      {{{"id", 42}}, Json{{"id", 42}}},
      {{{"id", " 42 "}}, Json{{"id", 42}}},
      {{{"id", "+7"}}, Json{{"id", 7}}},
      {{{"id", 2147483647}}, Json{{"id", 2147483647}}},
      {{{"id", 9.0}, {"maxItems", 500}}, Json{{"id", 9}, {"maxItems", 150}}},
      {{{"id", 9}, {"maxItems", -4}}, Json{{"id", 9}, {"maxItems", 1}}},
      {{{"id", 9}, {"maxItems", "20"}}, Json{{"id", 9}}},
      {Json::object(), idError},
      {{{"id", 0}}, idError},
      {{{"id", -3}}, idError},
      {{{"id", "-3"}}, idError},
      {{{"id", 2147483648}}, idError},
      {{{"id", "2147483648"}}, idError},
      {{{"id", 4.2}}, idError},
      {{{"id", "4.2"}}, idError},
      {{{"id", true}}, idError},
      {{{"id", "4 2"}}, idError},
  };
  for (const auto& c : cases) EXPECT_EQ(sent("gravellion_get_ai_list", c.arguments), c.request) << c.arguments;
}

// The search result's object is compared whole to the canned body, and a 401 turns into a fixed
// sign-in message in what(), whatever the body held.
TEST_F(GravellionAIListToolsTest, AnswersComeBackUnchangedAndFailuresPassThrough) {
  send.answer(200, R"({"lists":[{"id":1,"name":"Night exterior"}],"total":1})");
  EXPECT_EQ(tool("gravellion_search_ai_lists").handler(Json{{"query", ""}}, {}).object(),
            Json::parse(R"({"lists":[{"id":1,"name":"Night exterior"}],"total":1})"));
  send.answer(401, "");
  try {
    tool("gravellion_get_ai_list").handler(Json{{"id", 1}}, {});
    FAIL();
  } catch (const GravellionAttachmentClient::Failure& failure) {
    EXPECT_STREQ(failure.what(), "Gravellion did not accept this sign-in. Sign in again from the Quorlin menu.");
  }
}

// Items keep name, price and non-empty notes, with qty renamed quantity, and only when the value
// has the right type: vendor and id are dropped, "Tripod" keeps just its name, and "Cable" loses
// its string qty and price. Items with an empty or missing name are dropped. A category with a
// non-text or missing name becomes "Uncategorized", and items that are not an array, or entries
// that are not objects, leave an empty list.
TEST(GravellionAIListArchive, ArchiveFormOfCategories) {
  Json categories = Json::parse(R"([
    {"name":"Camera","items":[
      {"name":"Body","qty":2,"price":1999.5,"notes":"rental","vendor":"Acme","id":"X"},
      {"name":"","qty":1},
      {"qty":3},
      {"name":"Tripod","qty":true,"price":false,"notes":""},
      {"name":"Cable","qty":"2","price":"3"}]},
    {"name":5,"items":"none"},
    {"items":[1,2]}
  ])");
  Json expected = Json::parse(R"([
    {"name":"Camera","items":[
      {"name":"Body","quantity":2,"price":1999.5,"notes":"rental"},
      {"name":"Tripod"},
      {"name":"Cable"}]},
    {"name":"Uncategorized","items":[]},
    {"name":"Uncategorized","items":[]}
  ])");
  EXPECT_EQ(GravellionAIListTools::archiveCategories(categories), expected);
}

// The record is posted unchanged to the record path, and success logs nothing.
TEST(GravellionAIListArchive, RecordPostsTheObjectAndLogsAFailureInsteadOfFailing) {
  RecordingSend send;
  std::vector<std::string> lines;
  auto log = [&](const std::string& line) { lines.push_back(line); };
  Json record = {{"name", "Kit"}, {"categories", Json::array()}, {"sheetId", "S"}};

  GravellionAIListClient signedIn(
      "https://gravellion.test", [] { return std::optional<std::string>("tok"); }, send.function());
  GravellionAIListTools::recordInArchive(record, signedIn, log);
  EXPECT_EQ(send.requests.at(0).url, "https://gravellion.test/api/agent/ai-lists/record");
  EXPECT_EQ(send.body(0), record);
  EXPECT_TRUE(lines.empty());

  GravellionAIListClient signedOut(
      "https://gravellion.test", [] { return std::nullopt; }, send.function());
  // A signed-out client makes recordInArchive log the sign-in error after a fixed prefix instead
  // of throwing, and the request count stays at one.
  GravellionAIListTools::recordInArchive(record, signedOut, log);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "gravellion: adding the list to the Archive failed: Sign in through Quorlin before using this tool."}));
  EXPECT_EQ(send.requests.size(), 1u);
}

// The cloud's error text is outside text: a gateway's HTML page or a crafted error must stay one
// line of the log, whichever log the line goes to, and must not begin a line of its own.
TEST(GravellionAIListArchive, AFailureIsLoggedAsOneLineWithItsControlCharactersEscaped) {
  // Every case expects exactly one logged line: this prefix followed by the failure's text with
  // its control characters escaped.
  const std::string prefix = "gravellion: adding the list to the Archive failed: ";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string logged;
  };
  const Case cases[] = {
      {"gateway page", 502,
       "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n"
       "<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
       "POST /api/agent/ai-lists/record \u2192 HTTP 502 <html>\\r\\n<head><title>502 Bad Gateway</title></head>\\r\\n"
       "<body>\\r\\n<center><h1>502 Bad Gateway</h1></center>\\r\\n<hr><center>nginx</center>\\r\\n</body>\\r\\n"
       "</html>\\r\\n"},
      {"forged line", 400, R"({"error":"Bad list\r\nQuorlinAgent: MCP is not served\n"})",
       "Bad list\\r\\nQuorlinAgent: MCP is not served\\n"},
      {"other controls", 400, R"({"error":"a\tb\u001b[31mc\u007fd\u0085e\u2028f\u2029g"})",
       "a\\tb\\u001b[31mc\\u007fd\\u0085e\\u2028f\\u2029g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSend send;
    send.answer(c.status, c.body);
    GravellionAIListClient client(
        "https://gravellion.test", [] { return std::optional<std::string>("tok"); }, send.function());
    std::vector<std::string> lines;
    GravellionAIListTools::recordInArchive(Json{{"name", "Kit"}}, client,
                                           [&](const std::string& line) { lines.push_back(line); });
    EXPECT_EQ(lines, std::vector<std::string>{prefix + c.logged});
  }
}

}  // namespace
