#include <gtest/gtest.h>

#include "QuorlinAgent/gravellion/GravellionAIListClient.h"
#include "QuorlinAgent/gravellion/GravellionAttachmentClient.h"
#include "QuorlinAgent/gravellion/GravellionToolModule.h"
#include "SheetStoreFixture.h"

namespace quorlin::gravellion::testing {
namespace {

// The texts MCP clients read, word for word.
struct ToolText {
  const char* name;
  const char* description;
  const char* schema;
};

const ToolText kSheetTools[] = {
    {"gravellion_list_sheets", "List Gravellion sheets owned by the signed-in user.",
     R"({"type": "object", "properties": {}})"},
    {"gravellion_get_sheet", "Fetch a full sheet (categories + items).",
     R"({"type": "object", "properties": {"sheetId": {"type": "string"}}, "required": ["sheetId"]})"},
    {"gravellion_list_categories", "List categories in a sheet.",
     R"({"type": "object", "properties": {"sheetId": {"type": "string"}}, "required": ["sheetId"]})"},
    {"gravellion_list_items", "Flatten all items across categories; optionally filter to one categoryId.",
     R"({"type": "object", "properties": {"sheetId": {"type": "string"}, "categoryId": {"type": "string"}},
         "required": ["sheetId"]})"},
    {"gravellion_create_sheet", "Create a new empty sheet.",
     R"({"type": "object", "properties": {"title": {"type": "string"}, "sheetId": {"type": "string"}}})"},
    {"gravellion_add_item",
     "Append ONE item to a category; creates the category if categoryName is given. Carries id/name/qty and a note: "
     "put what the person should know about the item in `notes` (plain text, or the note's HTML) — a source, a sp"
     "ec, "
     "a reason, a link. Tags, vendor and location are not accepted here; use gravellion_import_sheet to load a whole "
     "list in one call with every field, or gravellion_update_item to patch this item later.",
     R"({"type": "object", "properties": {
         "sheetId": {"type": "string"}, "categoryId": {"type": "string"}, "categoryName": {"type": "string"},
         "itemId": {"type": "string"}, "name": {"type": "string"}, "qty": {"type": "number"},
         "notes": {"type": "string", "description": "The item's note: plain text or HTML, shown under the item in every view."},
         "links": {"type": "array",
                   "description": "Reference links: the page the item came from, or a Google search address for it when there is none. Never an invented address.",
                   "items": {"type": "object", "properties": {"url": {"type": "string"}, "title": {"type": "string"}}, "required": ["url"]}}},
       "required": ["sheetId", "name"]})"},
    {"gravellion_update_item",
     "Shallow-merge a patch into one item by id. The patch takes any item field: name, qty, price, checked, tags, "
     "vendor, location, `notes` (plain text or HTML), and `links` ([{url, title}], added to the item's reference "
     "links; a real address, or a Google search address for it).",
     R"({"type": "object", "properties": {"sheetId": {"type": "string"}, "itemId": {"type": "string"}, "patch": {"type": "object"}},
         "required": ["sheetId", "itemId", "patch"]})"},
    {"gravellion_delete_item", "Remove one item by id.",
     R"({"type": "object", "properties": {"sheetId": {"type": "string"}, "itemId": {"type": "string"}}, "required": ["sheetId", "itemId"]})"},
    {"gravellion_toggle_check", "Flip the `checked` boolean on one item.",
     R"({"type": "object", "properties": {"sheetId": {"type": "string"}, "itemId": {"type": "string"}}, "required": ["sheetId", "itemId"]})"},
    {"gravellion_delete_category",
     "Remove a category and everything in it. Identify it by categoryId or by categoryName (exact, case-insensitive). "
     "Refuses when the category holds items unless deleteItems is true, so a mistyped-but-populated category cannot "
     "be dropped by accident.",
     R"({"type": "object", "properties": {"sheetId": {"type": "string"}, "categoryId": {"type": "string"},
         "categoryName": {"type": "string"}, "deleteItems": {"type": "boolean"}}, "required": ["sheetId"]})"},
    {"gravellion_rename_category",
     "Rename one category in place, keeping its id and its items. Identify it by categoryId or by categoryName "
     "(exact, case-insensitive).",
     R"({"type": "object", "properties": {"sheetId": {"type": "string"}, "categoryId": {"type": "string"},
         "categoryName": {"type": "string"}, "newName": {"type": "string"}}, "required": ["sheetId", "newName"]})"},
    {"gravellion_import_sheet",
     "Create or replace a whole sheet from one payload: {title, categories:[{name, items:[{name, qty, checked, notes, "
     "tags, vendor, location, price, links:[{url, title}]}]}]}. Prefer this over repeated gravellion_add_item calls — "
     "it is one round trip and it keeps notes, tags, vendor, location and price, which add_item drops. Pass an "
     "existing sheetId with mode \"append\" to add categories to a sheet instead of replacing its contents. Asked to "
     "research and build a list (a shoot, a location, a rental package): search the web with your own tools, compose "
     "the categories and items yourself, carry what you learned in each item's `notes` (source, sp"
     "ec, price seen, why "
     "it is on the list) and put the page it came from in `links` (a real address you found; when there is none, a "
     "Google search address for the item so the person can look it up; never an invented one), then land it here in "
     "ONE call — a new sheet, or \"append\" onto the one the person named.",
     R"({"type": "object", "properties": {
         "sheetId": {"type": "string"}, "title": {"type": "string"},
         "mode": {"type": "string", "enum": ["replace", "append"]},
         "request": {"type": "string", "description": "The person's request in their own words, recorded with the list in their Archive."},
         "categories": {"type": "array", "items": {"type": "object",
           "properties": {"id": {"type": "string"}, "name": {"type": "string"},
             "items": {"type": "array", "items": {"type": "object", "required": ["name"], "properties": {
               "id": {"type": "string"}, "name": {"type": "string"}, "qty": {"type": "number"}, "price": {"type": "number"},
               "checked": {"type": "boolean"}, "notes": {"type": "string"},
               "links": {"type": "array", "items": {"type": "object", "properties": {"url": {"type": "string"}, "title": {"type": "string"}}, "required": ["url"]}},
               "tags": {"type": "array", "items": {"type": "string"}},
               "vendor": {"type": "string"}, "location": {"type": "string"}}}}},
           "required": ["name"]}}},
       "required": ["categories"]})"},
};

class GravellionToolModuleTest : public SheetStoreFixture {
 protected:
  std::vector<std::string> names(const GravellionToolModule& module) {
    std::vector<std::string> result;
    for (const auto& tool : module.tools()) result.push_back(tool.name);
    return result;
  }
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

TEST_F(GravellionToolModuleTest, SheetToolsCarryTheirExactNamesDescriptionsAndSchemas) {
  GravellionToolModule module(store, nullptr, nullptr);
  EXPECT_EQ(module.namespaceName(), "gravellion");
  auto tools = module.tools();
  ASSERT_EQ(tools.size(), std::size(kSheetTools));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i].name, kSheetTools[i].name);
    EXPECT_EQ(tools[i].description, kSheetTools[i].description) << tools[i].name;
    EXPECT_EQ(tools[i].inputSchema, Json::parse(kSheetTools[i].schema)) << tools[i].name;
    EXPECT_FALSE(tools[i].adminAccess) << tools[i].name;
    EXPECT_TRUE(tools[i].handler) << tools[i].name;
  }
}

TEST_F(GravellionToolModuleTest, WebToolsFollowOnlyWithTheirClients) {
  std::vector<std::string> sheetTools;
  for (const auto& text : kSheetTools) sheetTools.push_back(text.name);
  const std::vector<std::string> attachmentTools = {"gravellion_find_attachments", "gravellion_read_attachment",
                                                    "gravellion_search_attachment_text", "gravellion_attach_existing"};
  const std::vector<std::string> aiListTools = {"gravellion_search_ai_lists", "gravellion_get_ai_list"};
  auto joined = [](std::vector<std::string> a, const std::vector<std::string>& b, const std::vector<std::string>& c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  EXPECT_EQ(names(GravellionToolModule(store, nullptr, nullptr)), sheetTools);
  EXPECT_EQ(names(GravellionToolModule(store, attachments, nullptr)), joined(sheetTools, attachmentTools, {}));
  EXPECT_EQ(names(GravellionToolModule(store, nullptr, aiLists)), joined(sheetTools, {}, aiListTools));
  GravellionToolModule full(store, attachments, aiLists);
  EXPECT_EQ(names(full), joined(sheetTools, attachmentTools, aiListTools));
  EXPECT_EQ(full.tools().size(), 18u);
  EXPECT_EQ(names(full), names(full));  // the same list every time
}

}  // namespace
}  // namespace quorlin::gravellion::testing
