/*
 * Checks the tool list that a GravellionToolModule built over the fixture's queries exposes. Its
 * JSON must match a golden file, only the four sheet reads may be flagged as only reading, and the
 * attachment and AI-list tools join the twelve sheet tools only when their clients are given. The
 * fixture's web clients get no token and throw on any HTTP request, so listing tools must not send
 * one.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "QuorlinAgent/gravellion/GravellionAIListClient.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "SheetStoreFixture.h"
#include "support/GoldenFile.h"
#include "support/TestDatabase.h"

namespace quorlin::gravellion::testing {
namespace {

// The tools every module has, with or without the web clients, in registration order.
const std::vector<std::string> kSheetTools = {
    "gravellion_list_sheets",  "gravellion_get_sheet",       "gravellion_list_categories", "gravellion_list_items",
    "gravellion_create_sheet", "gravellion_add_item",        "gravellion_update_item",     "gravellion_delete_item",
    "gravellion_toggle_check", "gravellion_delete_category", "gravellion_rename_category", "gravellion_import_sheet",
};

class GravellionToolModuleTest : public SheetStoreFixture {
 protected:
  // Collects the tool names in the module's own order, so the comparisons below check order as
  // well as membership.
  std::vector<std::string> names(const GravellionToolModule& module) {
    std::vector<std::string> result;
    for (const auto& tool : module.tools()) result.push_back(tool.name);
    return result;
  }
  // The base URL uses the .invalid domain, the token source yields no token, and the sender
  // throws.
  std::shared_ptr<GravellionAttachmentClient> attachments = std::make_shared<GravellionAttachmentClient>(
      "https://gravellion.invalid", [] { return std::optional<std::string>(); },
      [](const platform::HttpRequest&) -> platform::HttpResponse {
        throw std::runtime_error("no network in this test");
      });
  std::shared_ptr<GravellionAIListClient> aiLists = std::make_shared<GravellionAIListClient>(
      "https://gravellion.invalid", [] { return std::optional<std::string>(); },
      [](const platform::HttpRequest&) -> platform::HttpResponse {
        throw std::runtime_error("no network in this test");
      });
};

// The names, texts and schemas clients read are the golden file's, word for word.
TEST_F(GravellionToolModuleTest, ToolsListIsTheGoldenFile) {
  // Both web clients are given, so the golden file covers the full list.
  GravellionToolModule module(queries, attachments, aiLists);
  EXPECT_EQ(module.namespaceName(), "gravellion");
  Json list = {{"tools", Json::array()}};
  for (const auto& tool : module.tools()) {
    list["tools"].push_back(
        {{"name", tool.name}, {"description", tool.description}, {"inputSchema", tool.inputSchema}});
    // Every tool must be callable without admin access and must carry a handler.
    EXPECT_FALSE(tool.adminAccess) << tool.name;
    EXPECT_TRUE(tool.handler) << tool.name;
  }
  // Any change to a name, description or schema fails here until the golden file changes to match.
  EXPECT_EQ(platform::writeJson(list),
            quorlin::testing::goldenJson(QUORLIN_SOURCE_DIR "/tests/gravellion/tools-list.json"));
}

// A client that hangs up takes no answer, and its calls of the sheet reads are let go unstarted:
// every other tool, the web tools included, is left as one that may change something.
TEST_F(GravellionToolModuleTest, OnlyTheSheetReadsAreDeclaredAsOnlyReading) {
  GravellionToolModule module(queries, attachments, aiLists);
  std::set<std::string> reading;
  // Any tool not flagged here counts as one that may change something, the web tools included.
  for (const auto& tool : module.tools())
    if (tool.onlyReads) reading.insert(tool.name);
  EXPECT_EQ(reading, (std::set<std::string>{"gravellion_list_sheets", "gravellion_get_sheet",
                                            "gravellion_list_categories", "gravellion_list_items"}));
}

TEST_F(GravellionToolModuleTest, WebToolsFollowOnlyWithTheirClients) {
  const std::vector<std::string>& sheetTools = kSheetTools;
  const std::vector<std::string> attachmentTools = {"gravellion_find_attachments", "gravellion_read_attachment",
                                                    "gravellion_search_attachment_text", "gravellion_attach_existing"};
  const std::vector<std::string> aiListTools = {"gravellion_search_ai_lists", "gravellion_get_ai_list"};
  // Appends b and then c to a copy of a, so the expected order is sheet tools, then attachment
  // tools, then AI-list tools.
  auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b, const std::vector<std::string>& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  // With no clients, only the sheet tools are listed.
  EXPECT_EQ(names(GravellionToolModule(queries, nullptr, nullptr)), sheetTools);
  EXPECT_EQ(names(GravellionToolModule(queries, attachments, nullptr)), joined(sheetTools, attachmentTools, {}));
  EXPECT_EQ(names(GravellionToolModule(queries, nullptr, aiLists)), joined(sheetTools, {}, aiListTools));
  GravellionToolModule full(queries, attachments, aiLists);
  EXPECT_EQ(names(full), joined(sheetTools, attachmentTools, aiListTools));
  // 12 sheet tools plus 4 attachment tools plus 2 AI-list tools make 18.
  EXPECT_EQ(full.tools().size(), 18u);
  EXPECT_EQ(names(full), names(full));  // the same list every time
}

}  // namespace
}  // namespace quorlin::gravellion::testing
