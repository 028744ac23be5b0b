/*
 * Tests the four attachment tools built by makeAttachmentTools. Each tool checks and normalizes
 * its arguments, then posts them through an attachment client wired to a RecordingSend. The
 * fixture's sent helper runs one handler and returns either the JSON body that reached the
 * recorder or the error text, and it checks that nothing was sent when arguments are refused.
 * Other tests check the tool list and its schemas, that replies and client failures reach the
 * caller unchanged, and how attachmentReadResult turns a reply carrying a picture into text and
 * image content items.
 */
#include <gtest/gtest.h>

#include <variant>

#include "GravellionWebTestSupport.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentTools.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/MCPServer.h"
#include "SheetStoreFixture.h"

using namespace quorlin::mcp;
using namespace quorlin::gravellion;
using gravellion_test::RecordingSend;
using quorlin::platform::Json;

namespace {

using Result = std::variant<Json, std::string>;

// Inherits the sheet-store fixture for its queries object, which makeAttachmentTools takes
// alongside the client.
class GravellionAttachmentToolsTest : public quorlin::gravellion::testing::SheetStoreFixture {
 protected:
  // send.function() can be used here because send is declared before tools, so it is constructed
  // first.
  GravellionAttachmentToolsTest()
      : tools(makeAttachmentTools(queries, std::make_shared<GravellionAttachmentClient>(
                                               "https://gravellion.test",
                                               [] { return std::optional<std::string>("tok"); }, send.function()))) {}

  // A linear search by name; an unknown name throws, which fails the calling test.
  const quorlin::mcp::ToolDefinition& tool(const std::string& name) {
    for (const auto& t : tools) {
      if (t.name == name) return t;
    }
    throw std::runtime_error("no tool " + name);
  }
  // The request the tool sends for `arguments`, or the error text it fails with.
  Result sent(const std::string& name, const Json& arguments) {
    // The request count before the call lets a refusal prove that no request was added.
    std::size_t before = send.requests.size();
    try {
      tool(name).handler(arguments, {"owner-1", std::nullopt});
    } catch (const quorlin::platform::Error& e) {
      EXPECT_EQ(send.requests.size(), before) << "nothing is sent after a bad argument";
      // Argument errors from the tools' own domain must carry code 400; errors from other domains
      // only give their text.
      if (e.domain() == kErrorDomain) {
        EXPECT_EQ(e.code(), 400);
      }
      return std::string(e.what());
    }
    // The body of the newest recorded request is the normalized form of the arguments.
    return send.body(send.requests.size() - 1);
  }

  RecordingSend send;
  std::vector<quorlin::mcp::ToolDefinition> tools;
};

const Json kNoScope = {{"includeShared", false}, {"includeCommunity", false}};
// Find and search requests always carry both scope flags as explicit booleans, false unless a case
// turns one on.
Json withFlags(Json request, bool shared = false, bool community = false) {
  request["includeShared"] = shared;
  request["includeCommunity"] = community;
  return request;
}

// Order matters: the expected list fixes the position of each tool as well as its name.
TEST_F(GravellionAttachmentToolsTest, FourToolsInOrderWithoutAdminRules) {
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t.name);
    EXPECT_FALSE(t.adminAccess);
    EXPECT_EQ(t.inputSchema["type"], "object");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"gravellion_find_attachments", "gravellion_read_attachment",
                                             "gravellion_search_attachment_text", "gravellion_attach_existing"}));
}

TEST_F(GravellionAttachmentToolsTest, SchemasCarryTheirRequiredListsEnumsAndBounds) {
  const Json& find = tool("gravellion_find_attachments").inputSchema;
  EXPECT_EQ(find["required"], Json::array({"query"}));
  EXPECT_EQ(find["properties"]["kinds"]["items"]["enum"],
            Json::array({"own", "shared", "community", "featured", "share_link"}));
  EXPECT_EQ(find["properties"]["types"]["items"]["enum"],
            Json::array({"pdf", "image", "doc", "text", "link", "other"}));
  EXPECT_EQ(find["properties"]["limit"]["maximum"], 25);
  EXPECT_EQ(find["properties"]["query"]["description"],
            "A few words from the file, item or list name, e.g. \"fx6 lut\".");

  const Json& read = tool("gravellion_read_attachment").inputSchema;
  EXPECT_EQ(read["required"], Json::array({"ref", "mode"}));
  EXPECT_EQ(read["properties"]["mode"], (Json{{"type", "string"}, {"enum", {"outline", "search", "pages", "image"}}}));
  EXPECT_EQ(read["properties"]["pages"],
            (Json{{"type", "array"},
                  {"items", {{"type", "integer"}, {"minimum", 1}}},
                  {"maxItems", 8},
                  {"description", "For mode \"pages\": page numbers, from the outline."}}));

  const Json& search = tool("gravellion_search_attachment_text").inputSchema;
  // The search tool's kinds property carries no description, unlike the find tool's.
  EXPECT_EQ(search["properties"]["kinds"].count("description"), 0u);
  EXPECT_EQ(search["properties"]["refs"]["maxItems"], 20);
  EXPECT_EQ(search["properties"]["limit"]["description"], "Most passages to return. Omit for 6.");

  const Json& attach = tool("gravellion_attach_existing").inputSchema;
  EXPECT_EQ(attach, Json::parse(R"({
    "type": "object",
    "required": ["sheetId", "sources"],
    "properties": {
      "sheetId": {"type": "string", "description": "The sheet id gravellion_list_sheets gave."},
      "sources": {
        "type": "array", "minItems": 1, "maxItems": 20,
        "description": "One entry per attachment, with either itemId or newItem.",
        "items": {
          "type": "object",
          "required": ["ref", "name"],
          "properties": {
            "ref": {"type": "string", "description": "The ref exactly as gravellion_find_attachments returned it."},
            "name": {"type": "string", "description": "The file name as the search listed it."},
            "itemId": {"type": "string", "description": "Id of the existing item it goes on (its exact name works when unique)."},
            "newItem": {
              "type": "object",
              "required": ["category", "name"],
              "properties": {
                "category": {"type": "string", "description": "Category name, existing or new."},
                "subcategory": {"type": "string", "description": "A subcategory inside that category. Omit to use the category itself."},
                "name": {"type": "string", "description": "Item name, usually what the file is."}
              }
            }
          }
        }
      }
    }
  })"));
}

// Query is required as a non-blank string, then trimmed and entity-decoded. A whole-number double
// limit such as 12.0 becomes 12; 12.5 and true are dropped, and 100 passes although the schema's
// maximum is 25. Kinds keep only non-blank strings, drop the key when nothing is left or when not
// an array, and let values outside the enum through. Only boolean true turns a scope flag on, so
// includeShared 1 gives false.
TEST_F(GravellionAttachmentToolsTest, FindArguments) {
  struct Case {
    Json arguments;
    Result request;
  };
  const Case cases[] = {
      {Json::object(), std::string("query is required.")},
      {{{"query", " \n "}}, std::string("query is required.")},
      {{{"query", 12}}, std::string("query is required.")},
      {{{"query", " fx6 &amp; lut "}}, withFlags({{"query", "fx6 & lut"}})},
      {{{"query", "q"}, {"limit", 12.0}}, withFlags({{"query", "q"}, {"limit", 12}})},
      {{{"query", "q"}, {"limit", 12.5}}, withFlags({{"query", "q"}})},
      {{{"query", "q"}, {"limit", true}}, withFlags({{"query", "q"}})},
      {{{"query", "q"}, {"limit", 100}}, withFlags({{"query", "q"}, {"limit", 100}})},
      {{{"query", "q"}, {"kinds", {"shared", " ", 3}}}, withFlags({{"query", "q"}, {"kinds", {"shared"}}})},
      {{{"query", "q"}, {"kinds", Json::array()}, {"types", {" "}}}, withFlags({{"query", "q"}})},
      {{{"query", "q"}, {"kinds", "shared"}}, withFlags({{"query", "q"}})},
      {{{"query", "q"}, {"kinds", {"elsewhere"}}, {"types", {"pdf"}}},
       withFlags({{"query", "q"}, {"kinds", {"elsewhere"}}, {"types", {"pdf"}}})},
      {{{"query", "q"}, {"shareLink", " gv.link/a&amp;b "}}, withFlags({{"query", "q"}, {"shareLink", "gv.link/a&b"}})},
      {{{"query", "q"}, {"includeShared", 1}, {"includeCommunity", true}}, withFlags({{"query", "q"}}, false, true)},
  };
  for (const auto& c : cases) EXPECT_EQ(sent("gravellion_find_attachments", c.arguments), c.request) << c.arguments;
}

// Ref is checked before mode. Ref is trimmed but not entity-decoded, unlike query, and mode is not
// checked against its enum. Pages drop repeats, keeping first occurrences, and are then cut to
// eight: 2,2,9,1,3,4,5,6,7,8 becomes 2,9,1,3,4,5,6,7,8, then loses the final 8. Non-integer pages
// remove the key altogether. Read requests carry no scope flags.
TEST_F(GravellionAttachmentToolsTest, ReadArguments) {
  struct Case {
    Json arguments;
    Result request;
  };
  const Case cases[] = {
      {{{"mode", "outline"}}, std::string("ref is required.")},
      {{{"ref", "r"}}, std::string("mode is required.")},
      {{{"ref", " "}, {"mode", " "}}, std::string("ref is required.")},
      {{{"ref", " r&amp;1 "}, {"mode", "outline"}}, Json{{"ref", "r&amp;1"}, {"mode", "outline"}}},
      {{{"ref", "r"}, {"mode", "anything"}}, Json{{"ref", "r"}, {"mode", "anything"}}},
      {{{"ref", "r"}, {"mode", "pages"}, {"pages", {2, 2, 9, 1, 3, 4, 5, 6, 7, 8}}},
       Json{{"ref", "r"}, {"mode", "pages"}, {"pages", {2, 9, 1, 3, 4, 5, 6, 7}}}},
      {{{"ref", "r"}, {"mode", "pages"}, {"pages", {3, 3, 1}}},
       Json{{"ref", "r"}, {"mode", "pages"}, {"pages", {3, 1}}}},
      {{{"ref", "r"}, {"mode", "pages"}, {"pages", {"1", "2"}}}, Json{{"ref", "r"}, {"mode", "pages"}}},
      {{{"ref", "r"}, {"mode", "outline"}, {"query", " grip &amp; rig "}},
       Json{{"ref", "r"}, {"mode", "outline"}, {"query", "grip & rig"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sent("gravellion_read_attachment", c.arguments), c.request) << c.arguments;
}

// Query is checked first. Null or empty refs are omitted and each ref is trimmed. A non-array, an
// empty string or a non-string entry gives the bad-refs text, while 21 refs give the count
// message. NameQuery and kinds move under "scope", with nameQuery decoded, and includeShared stays
// a top-level flag.
TEST_F(GravellionAttachmentToolsTest, SearchArguments) {
  const std::string badRefs = "refs must be refs exactly as gravellion_find_attachments gave them.";
  Json twentyOne = Json::array();
  for (int i = 0; i < 21; ++i) twentyOne.push_back("ref" + std::to_string(i));
  struct Case {
    Json arguments;
    Result request;
  };
  const Case cases[] = {
      {{{"refs", {"a"}}}, std::string("query is required.")},
      {{{"query", "q"}}, withFlags({{"query", "q"}})},
      {{{"query", "q"}, {"refs", nullptr}}, withFlags({{"query", "q"}})},
      {{{"query", "q"}, {"refs", Json::array()}}, withFlags({{"query", "q"}})},
      {{{"query", "q"}, {"refs", {" a ", "b"}}}, withFlags({{"query", "q"}, {"refs", {"a", "b"}}})},
      {{{"query", "q"}, {"refs", "a"}}, badRefs},
      {{{"query", "q"}, {"refs", {"a", ""}}}, badRefs},
      {{{"query", "q"}, {"refs", {"a", 3}}}, badRefs},
      {{{"query", "q"}, {"refs", twentyOne}}, std::string("Give at most 20 refs in one search.")},
      {{{"query", "q"}, {"nameQuery", " american &amp; cinematographer "}, {"kinds", {"own"}}, {"limit", 4}},
       withFlags({{"query", "q"},
                  {"scope", {{"nameQuery", "american & cinematographer"}, {"kinds", {"own"}}}},
                  {"limit", 4}})},
      {{{"query", "q"}, {"kinds", {"featured"}}, {"includeShared", true}},
       withFlags({{"query", "q"}, {"scope", {{"kinds", {"featured"}}}}}, true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sent("gravellion_search_attachment_text", c.arguments), c.request) << c.arguments;
  }
}

// A successful reply comes back as the handler's object unchanged. A 403 with the access code
// surfaces from the handler as the client's access text, with no wrapping.
TEST_F(GravellionAttachmentToolsTest, RepliesPassThroughAndClientFailuresReachTheCaller) {
  send.answer(200, R"({"hits":[{"ref":"r1","name":"LUT.cube"}],"budgetExhausted":false})");
  EXPECT_EQ(tool("gravellion_find_attachments").handler(Json{{"query", "lut"}}, {}).object(),
            Json::parse(R"({"hits":[{"ref":"r1","name":"LUT.cube"}],"budgetExhausted":false})"));
  send.answer(403, R"({"code":"MCP_ACCESS_REQUIRED"})");
  try {
    tool("gravellion_search_attachment_text").handler(Json{{"query", "lut"}}, {});
    FAIL();
  } catch (const quorlin::platform::Error& e) {
    EXPECT_STREQ(e.what(), "MCP access is not turned on for this account.");
  }
}

// With a non-empty string base64, the result has two items: the reply minus "image" as JSON text,
// and an image item. The mime type defaults to image/jpeg. An empty or non-string base64, or an
// image that is not an object, leaves the reply as a plain object.
TEST(GravellionAttachmentReadResult, PictureBecomesTextAndImageContent) {
  Json reply = {{"ref", "r/1"}, {"page", 2}, {"image", {{"base64", "iVBORw0KGgo="}, {"mimeType", "image/png"}}}};
  auto result = attachmentReadResult(reply);
  ASSERT_TRUE(result.contentItems());
  // The text holds the keys in sorted order, not insertion order, and escapes "/".
  EXPECT_EQ(*result.contentItems(), (Json{{{"type", "text"}, {"text", R"({"page":2,"ref":"r\/1"})"}},
                                          {{"type", "image"}, {"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}}));

  reply["image"].erase("mimeType");
  EXPECT_EQ((*attachmentReadResult(reply).contentItems())[1]["mimeType"], "image/jpeg");

  for (const Json& image : {Json{{"base64", ""}}, Json{{"base64", 5}}, Json("iVBOR")}) {
    reply["image"] = image;
    EXPECT_EQ(attachmentReadResult(reply).object(), reply) << image;
  }
}

// The read tool routes its reply through the same conversion, so an image reply without a mime
// type gets the jpeg default.
TEST_F(GravellionAttachmentToolsTest, ReadToolAnswersAPictureAsContent) {
  send.answer(200, R"({"image":{"base64":"AAAA"},"ref":"r"})");
  auto result = tool("gravellion_read_attachment").handler(Json{{"ref", "r"}, {"mode", "image"}}, {});
  ASSERT_TRUE(result.contentItems());
  EXPECT_EQ((*result.contentItems())[1], (Json{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/jpeg"}}));
}

}  // namespace
