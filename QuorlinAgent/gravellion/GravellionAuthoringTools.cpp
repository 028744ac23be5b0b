#include "QuorlinAgent/gravellion/GravellionAuthoringTools.h"

#include <set>
#include <string>

#include "QuorlinAgent/gravellion/GravellionImportTool.h"
#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::gravellion {

namespace {

using platform::Json;
namespace Payload = GravellionSheetPayload;

using mcp::stringSchema;

Json sheetAndItemSchema() {
  return mcp::objectSchema({{"sheetId", stringSchema()}, {"itemId", stringSchema()}}, {"sheetId", "itemId"});
}

Json addItemSchema() {
  Json link = mcp::objectSchema({{"url", stringSchema()}, {"title", stringSchema()}}, {"url"});
  return mcp::objectSchema({{"sheetId", stringSchema()},
                            {"categoryId", stringSchema()},
                            {"categoryName", stringSchema()},
                            {"itemId", stringSchema()},
                            {"name", stringSchema()},
                            {"qty", mcp::numberSchema()},
                            {"notes", stringSchema(GravellionTexts::itemNotesArgument)},
                            {"links", mcp::arraySchema(link, GravellionTexts::itemLinksArgument)}},
                           {"sheetId", "name"});
}

// Items and categories match an id only by an "id" that is text equal to it.
bool hasID(const Json& object, const std::string& id) {
  auto found = object.find("id");
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

// The first item with the id, searching the categories in order and each one's items in order;
// categories whose items cannot be read are passed over (and so left as they are).
Json* findItem(Json& categories, const std::string& itemID) {
  for (auto& category : categories) {
    auto items = category.find("items");
    if (items == category.end() || !Payload::isArrayOfObjects(*items)) continue;
    for (auto& item : *items)
      if (hasID(item, itemID)) return &item;
  }
  return nullptr;
}

// Adds the patch's links to the item's, leaving out addresses it already had (ignoring case).
void addLinks(Json& item, const Json& newLinks) {
  Json current = Json::array();
  if (auto existing = item.find("webLinks"); existing != item.end() && Payload::isArrayOfObjects(*existing))
    current = *existing;
  std::set<std::string> known;
  for (const auto& link : current)
    if (auto url = mcp::textValue(link, "url")) known.insert(platform::lowercased(*url));
  for (const auto& link : newLinks)
    if (!known.contains(platform::lowercased(link["url"].get<std::string>()))) current.push_back(link);
  item["webLinks"] = std::move(current);
}

}  // namespace

std::vector<mcp::ToolDefinition> GravellionAuthoringTools::all() const {
  auto tools = *this;
  return {
      {"gravellion_create_sheet",
       GravellionTexts::createSheetDescription,
       mcp::objectSchema({{"title", stringSchema()}, {"sheetId", stringSchema()}}),
       [tools](const Json& arguments, const mcp::Identity& caller) { return tools.createSheet(arguments, caller); },
       {}},
      {"gravellion_add_item",
       GravellionTexts::addItemDescription,
       addItemSchema(),
       [tools](const Json& arguments, const mcp::Identity&) { return tools.addItem(arguments); },
       {},
       {"qty"}},  // copied into the item as it came, whatever its type
      {"gravellion_update_item",
       GravellionTexts::updateItemDescription,
       mcp::objectSchema({{"sheetId", stringSchema()}, {"itemId", stringSchema()}, {"patch", {{"type", "object"}}}},
                         {"sheetId", "itemId", "patch"}),
       [tools](const Json& arguments, const mcp::Identity&) { return tools.updateItem(arguments); },
       {}},
      {"gravellion_delete_item",
       GravellionTexts::deleteItemDescription,
       sheetAndItemSchema(),
       [tools](const Json& arguments, const mcp::Identity&) { return tools.deleteItem(arguments); },
       {}},
      {"gravellion_toggle_check",
       GravellionTexts::toggleCheckDescription,
       sheetAndItemSchema(),
       [tools](const Json& arguments, const mcp::Identity&) { return tools.toggleCheck(arguments); },
       {}},
  };
}

Json GravellionAuthoringTools::createSheet(const Json& arguments, const mcp::Identity& caller) const {
  std::string id = mcp::textValue(arguments, "sheetId").value_or(newUUID());
  std::string title = decodeHTMLEntities(mcp::textValue(arguments, "title").value_or("Untitled"));
  platform::Date now = queries_.now();
  // Never over an existing row: that would drop its contents and its upload state.
  if (!queries_.insert({id, caller.userID, title, Payload::kEmptySheetData, now, now}))
    throw gravellionError(409, GravellionTexts::sheetExists(id));
  return {{"sheet", {{"id", id}, {"title", title}}}};
}

Json GravellionAuthoringTools::addItem(const Json& arguments) const {
  std::string sheetID = mcp::textOrEmpty(arguments, "sheetId");
  Json item = {{"id", mcp::textValue(arguments, "itemId").value_or(newUUID())},
               {"name", decodeHTMLEntities(mcp::textOrEmpty(arguments, "name"))},
               {"checked", false}};
  if (auto quantity = arguments.find("qty"); quantity != arguments.end()) item["qty"] = *quantity;
  if (auto notes = decodeHTMLEntities(mcp::textOrEmpty(arguments, "notes")); !notes.empty()) item["notes"] = notes;
  if (auto links = arguments.find("links"); links != arguments.end()) {
    Json converted = GravellionImportTool::webLinks(*links, queries_.now());
    if (!converted.empty()) item["webLinks"] = std::move(converted);
  }
  auto categoryID = mcp::textValue(arguments, "categoryId");

  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json& categories = Payload::editableCategories(document, sheetID);
    if (categoryID) {
      for (auto& category : categories) {
        if (!hasID(category, *categoryID)) continue;
        Payload::editableItems(category, sheetID).push_back(item);
        return;
      }
    }
    // Never matched by name: without a matching id every call adds a category of its own.
    categories.push_back(
        {{"id", categoryID.value_or(newUUID())},
         {"name", decodeHTMLEntities(mcp::textValue(arguments, "categoryName").value_or("Uncategorized"))},
         {"items", Json::array({item})}});
  });
  return {{"item", item}};
}

Json GravellionAuthoringTools::updateItem(const Json& arguments) const {
  std::string sheetID = mcp::textOrEmpty(arguments, "sheetId");
  std::string itemID = mcp::textOrEmpty(arguments, "itemId");
  Json patch = Json::object();
  if (auto given = arguments.find("patch"); given != arguments.end() && given->is_object()) patch = *given;
  Json newLinks = Json::array();
  if (auto links = patch.find("links"); links != patch.end())
    newLinks = GravellionImportTool::webLinks(*links, queries_.now());

  Json merged = Json::object();
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json* item = findItem(Payload::editableCategories(document, sheetID), itemID);
    if (!item) return;
    if (!newLinks.empty()) addLinks(*item, newLinks);
    for (const auto& [key, value] : patch.items()) {
      if (key == "id" || key == "links") continue;
      (*item)[key] = value.is_string() ? Json(decodeHTMLEntities(value.get_ref<const std::string&>())) : value;
    }
    merged = *item;
  });
  return {{"item", merged}};
}

Json GravellionAuthoringTools::deleteItem(const Json& arguments) const {
  std::string sheetID = mcp::textOrEmpty(arguments, "sheetId");
  std::string itemID = mcp::textOrEmpty(arguments, "itemId");
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    for (auto& category : Payload::editableCategories(document, sheetID)) {
      auto items = category.find("items");
      if (items == category.end() || !Payload::isArrayOfObjects(*items)) continue;
      Json kept = Json::array();
      for (auto& item : *items)
        if (!hasID(item, itemID)) kept.push_back(std::move(item));
      *items = std::move(kept);
    }
  });
  return {{"deleted", itemID}};
}

Json GravellionAuthoringTools::toggleCheck(const Json& arguments) const {
  std::string sheetID = mcp::textOrEmpty(arguments, "sheetId");
  std::string itemID = mcp::textOrEmpty(arguments, "itemId");
  bool checked = false;
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json* item = findItem(Payload::editableCategories(document, sheetID), itemID);
    if (!item) return;
    auto current = item->find("checked");
    checked = current != item->end() && current->is_boolean() ? !current->get<bool>() : true;
    (*item)["checked"] = checked;
  });
  return {{"itemId", itemID}, {"checked", checked}};
}

}  // namespace quorlin::gravellion
