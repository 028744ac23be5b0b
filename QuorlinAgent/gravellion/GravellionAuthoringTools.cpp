/*
 * Implements five sheet-editing tools over the locally stored sheet documents. createSheet inserts
 * a new row. The other four pass Payload::mutate a lambda that changes the document it is given,
 * reaching categories and items through editableCategories and editableItems. Items and categories
 * match only by a text "id", and caller texts are HTML-entity decoded before they are stored.
 * all() copies the tools object into every handler, so each handler keeps its own queries.
 */
#include "QuorlinAgent/gravellion/GravellionAuthoringTools.h"

#include <set>
#include <string>

#include "QuorlinAgent/gravellion/GravellionImportTool.h"
#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::gravellion {

namespace {

using platform::Json;
namespace Payload = GravellionSheetPayload;

using mcp::stringSchema;

// A link object needs "url"; "title" is optional.
Json linkSchema() { return mcp::objectSchema({{"url", stringSchema()}, {"title", stringSchema()}}, {"url"}); }

// Items and categories match an id only by an "id" that is text equal to it.
bool hasID(const Json& object, const std::string& id) {
  // A numeric id never matches: 5 is not "5".
  auto found = object.find("id");
  return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

// The first item with the id, searching the categories in order and each one's items in order;
// categories whose items cannot be read are passed over (and so left as they are).
Json* findItem(Json& categories, const std::string& itemID) {
  for (auto& category : categories) {
    auto items = category.find("items");
    // A category whose "items" is missing or not all objects is skipped.
    if (items == category.end() || !Payload::isArrayOfObjects(*items)) continue;
    // Only the first match is returned, so a later item with the same id is left untouched.
    for (auto& item : *items)
      if (hasID(item, itemID)) return &item;
  }
  return nullptr;
}

// Adds the patch's links to the item's, leaving out addresses it already had (ignoring case).
void addLinks(Json& item, const Json& newLinks) {
  // Existing webLinks are kept only when they are an array of objects; otherwise they are
  // replaced.
  Json current = Json::array();
  if (auto existing = item.find("webLinks"); existing != item.end() && Payload::isArrayOfObjects(*existing))
    current = *existing;
  std::set<std::string> known;
  for (const auto& link : current)
    if (auto url = link.find("url"); url != link.end() && url->is_string())
      known.insert(platform::lowercased(url->get<std::string>()));
  for (const auto& link : newLinks)
    if (!known.contains(platform::lowercased(link["url"].get<std::string>()))) current.push_back(link);
  item["webLinks"] = std::move(current);
}

}  // namespace

mcp::ArgumentFields<GravellionAuthoringTools::CreateSheetArguments>
GravellionAuthoringTools::CreateSheetArguments::argumentFields() {
  using Arguments = CreateSheetArguments;
  // A non-text title keeps its default, and a non-text sheetId counts as absent.
  return {
      mcp::field(&Arguments::title, "title", stringSchema()).reading(mcp::ArgumentReading::elseDefault),
      mcp::field(&Arguments::sheetId, "sheetId", stringSchema()).reading(mcp::ArgumentReading::droppedWhenOtherType)};
}

mcp::ArgumentFields<GravellionAuthoringTools::AddItemArguments>
GravellionAuthoringTools::AddItemArguments::argumentFields() {
  using Arguments = AddItemArguments;
  using enum mcp::ArgumentReading;
  return {
      mcp::field(&Arguments::sheetId, "sheetId", stringSchema()).required(),
      mcp::field(&Arguments::categoryId, "categoryId", stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Arguments::categoryName, "categoryName", stringSchema()).reading(elseDefault),
      mcp::field(&Arguments::itemId, "itemId", stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Arguments::name, "name", stringSchema()).required(),
      mcp::field(&Arguments::qty, "qty", mcp::numberSchema()).reading(asItCame),
      mcp::field(&Arguments::notes, "notes", stringSchema(GravellionTexts::itemNotesArgument))
          .reading(droppedWhenOtherType),
      mcp::field(&Arguments::links, "links", mcp::arraySchema(linkSchema(), GravellionTexts::itemLinksArgument))
          .reading(asItCame),
  };
}

mcp::ArgumentFields<GravellionAuthoringTools::UpdateItemArguments>
GravellionAuthoringTools::UpdateItemArguments::argumentFields() {
  using Arguments = UpdateItemArguments;
  return {mcp::field(&Arguments::sheetId, "sheetId", stringSchema()).required(),
          mcp::field(&Arguments::itemId, "itemId", stringSchema()).required(),
          mcp::field(&Arguments::patch, "patch", Json{{"type", "object"}}).required()};
}

mcp::ArgumentFields<GravellionAuthoringTools::ItemArguments> GravellionAuthoringTools::ItemArguments::argumentFields() {
  return {mcp::field(&ItemArguments::sheetId, "sheetId", stringSchema()).required(),
          mcp::field(&ItemArguments::itemId, "itemId", stringSchema()).required()};
}

std::vector<mcp::ToolDefinition> GravellionAuthoringTools::all() const {
  // Each handler captures its own copy of this tools object.
  auto tools = *this;
  return {
      mcp::declareTool<CreateSheetArguments>(
          "gravellion_create_sheet", GravellionTexts::createSheetDescription,
          [tools](const CreateSheetArguments& arguments, const mcp::Identity& caller) {
            return tools.createSheet(arguments, caller);
          }),
      mcp::declareTool<AddItemArguments>(
          "gravellion_add_item", GravellionTexts::addItemDescription,
          [tools](const AddItemArguments& arguments, const mcp::Identity&) { return tools.addItem(arguments); }),
      mcp::declareTool<UpdateItemArguments>(
          "gravellion_update_item", GravellionTexts::updateItemDescription,
          [tools](const UpdateItemArguments& arguments, const mcp::Identity&) { return tools.updateItem(arguments); }),
      mcp::declareTool<ItemArguments>(
          "gravellion_delete_item", GravellionTexts::deleteItemDescription,
          [tools](const ItemArguments& arguments, const mcp::Identity&) { return tools.deleteItem(arguments); }),
      mcp::declareTool<ItemArguments>(
          "gravellion_toggle_check", GravellionTexts::toggleCheckDescription,
          [tools](const ItemArguments& arguments, const mcp::Identity&) { return tools.toggleCheck(arguments); }),
  };
}

Json GravellionAuthoringTools::createSheet(const CreateSheetArguments& arguments, const mcp::Identity& caller) const {
  // A given sheetId is used as it stands; without one a new UUID is used.
  std::string id = arguments.sheetId.value_or(newUUID());
  std::string title = decodeHTMLEntities(arguments.title);
  platform::Date now = queries_.now();
  // Never over an existing row: that would drop its contents and its upload state.
  if (!queries_.insert({id, caller.userID, title, Payload::kEmptySheetData, now, now}))
    throw gravellionError(409, GravellionTexts::sheetExists(id));
  return {{"sheet", {{"id", id}, {"title", title}}}};
}

Json GravellionAuthoringTools::addItem(const AddItemArguments& arguments) const {
  const std::string& sheetID = arguments.sheetId;
  // New items start unchecked, with the given id or a new UUID.
  Json item = {
      {"id", arguments.itemId.value_or(newUUID())}, {"name", decodeHTMLEntities(arguments.name)}, {"checked", false}};
  if (arguments.qty) item["qty"] = *arguments.qty;
  if (arguments.notes) {
    // Notes that decode to empty text are left out.
    if (auto notes = decodeHTMLEntities(*arguments.notes); !notes.empty()) item["notes"] = notes;
  }
  // The links are converted with the current time; an empty result leaves no "webLinks" member.
  Json converted = GravellionImportTool::webLinks(arguments.links, queries_.now());
  if (!converted.empty()) item["webLinks"] = std::move(converted);
  const auto& categoryID = arguments.categoryId;

  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json& categories = Payload::editableCategories(document, sheetID);
    // The first category with the id takes the item. The return leaves the lambda, so no new
    // category is added.
    if (categoryID) {
      for (auto& category : categories) {
        if (!hasID(category, *categoryID)) continue;
        Payload::editableItems(category, sheetID).push_back(item);
        return;
      }
    }
    // Never matched by name: without a matching id every call adds a category of its own.
    categories.push_back({{"id", categoryID.value_or(newUUID())},
                          {"name", decodeHTMLEntities(arguments.categoryName)},
                          {"items", Json::array({item})}});
  });
  return {{"item", item}};
}

Json GravellionAuthoringTools::updateItem(const UpdateItemArguments& arguments) const {
  const std::string& sheetID = arguments.sheetId;
  const std::string& itemID = arguments.itemId;
  const Json& patch = arguments.patch;
  Json newLinks = Json::array();
  // Only a "links" member adds links; they are converted before mutate runs.
  if (auto links = patch.find("links"); links != patch.end())
    newLinks = GravellionImportTool::webLinks(*links, queries_.now());

  Json merged = Json::object();
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json* item = findItem(Payload::editableCategories(document, sheetID), itemID);
    // For an unknown item nothing changes, merged stays {}, and the result is {"item": {}}.
    if (!item) return;
    // Links are merged before the other keys, so a "webLinks" key in the patch replaces the merged
    // list.
    if (!newLinks.empty()) addLinks(*item, newLinks);
    // String values are decoded and other values, null included, are stored as given; "id" cannot
    // be changed this way.
    for (const auto& [key, value] : patch.items()) {
      if (key == "id" || key == "links") continue;
      (*item)[key] = value.is_string() ? Json(decodeHTMLEntities(value.get_ref<const std::string&>())) : value;
    }
    // The item is taken after the change, so the result shows the stored form.
    merged = *item;
  });
  return {{"item", merged}};
}

Json GravellionAuthoringTools::deleteItem(const ItemArguments& arguments) const {
  const std::string& sheetID = arguments.sheetId;
  const std::string& itemID = arguments.itemId;
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    // Every item with the id is removed from every readable category, not only the first.
    for (auto& category : Payload::editableCategories(document, sheetID)) {
      auto items = category.find("items");
      if (items == category.end() || !Payload::isArrayOfObjects(*items)) continue;
      Json kept = Json::array();
      for (auto& item : *items)
        if (!hasID(item, itemID)) kept.push_back(std::move(item));
      *items = std::move(kept);
    }
  });
  // The id is reported whether or not any item was removed.
  return {{"deleted", itemID}};
}

Json GravellionAuthoringTools::toggleCheck(const ItemArguments& arguments) const {
  const std::string& sheetID = arguments.sheetId;
  const std::string& itemID = arguments.itemId;
  bool checked = false;
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json* item = findItem(Payload::editableCategories(document, sheetID), itemID);
    if (!item) return;
    auto current = item->find("checked");
    // A missing or non-boolean "checked" becomes true. For an unknown item, checked stays false
    // and nothing is stored.
    checked = current != item->end() && current->is_boolean() ? !current->get<bool>() : true;
    (*item)["checked"] = checked;
  });
  return {{"itemId", itemID}, {"checked", checked}};
}

}  // namespace quorlin::gravellion
