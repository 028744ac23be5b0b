#include "QuorlinAgent/gravellion/GravellionCategoryTools.h"

#include <string>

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

// How category names are compared: decoded, trimmed, lower case.
std::string comparableName(const std::string& name) {
  return platform::lowercased(platform::trimmedWhitespaceAndNewlines(decodeHTMLEntities(name)));
}

// A member as stored, or the empty text when the object has none.
Json storedOrEmpty(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? Json("") : *found;
}

}  // namespace

std::vector<mcp::ToolDefinition> GravellionCategoryTools::all() const {
  auto tools = *this;
  return {
      {"gravellion_delete_category",
       GravellionTexts::deleteCategoryDescription,
       mcp::objectSchema({{"sheetId", mcp::stringSchema()},
                          {"categoryId", mcp::stringSchema()},
                          {"categoryName", mcp::stringSchema()},
                          {"deleteItems", mcp::booleanSchema()}},
                         {"sheetId"}),
       [tools](const Json& arguments, const mcp::Identity&) { return tools.deleteCategory(arguments); },
       {}},
      {"gravellion_rename_category",
       GravellionTexts::renameCategoryDescription,
       mcp::objectSchema({{"sheetId", mcp::stringSchema()},
                          {"categoryId", mcp::stringSchema()},
                          {"categoryName", mcp::stringSchema()},
                          {"newName", mcp::stringSchema()}},
                         {"sheetId", "newName"}),
       [tools](const Json& arguments, const mcp::Identity&) { return tools.renameCategory(arguments); },
       {}},
  };
}

std::optional<std::size_t> GravellionCategoryTools::matchCategory(const Json& arguments, const Json& categories) {
  if (auto id = mcp::textValue(arguments, "categoryId"); id && !id->empty()) {
    for (std::size_t i = 0; i < categories.size(); ++i)
      if (auto candidate = mcp::textValue(categories[i], "id"); candidate == id) return i;
  }
  if (auto name = mcp::textValue(arguments, "categoryName"); name && !name->empty()) {
    std::string wanted = comparableName(*name);
    for (std::size_t i = 0; i < categories.size(); ++i)
      if (auto candidate = mcp::textValue(categories[i], "name"); candidate && comparableName(*candidate) == wanted)
        return i;
  }
  return std::nullopt;
}

Json GravellionCategoryTools::deleteCategory(const Json& arguments) const {
  std::string sheetID = mcp::textOrEmpty(arguments, "sheetId");
  auto deleteItems = arguments.find("deleteItems");
  bool deleteItemsToo = deleteItems != arguments.end() && deleteItems->is_boolean() && deleteItems->get<bool>();

  Json deleted;
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json& categories = Payload::editableCategories(document, sheetID);
    auto index = matchCategory(arguments, categories);
    if (!index) throw gravellionError(409, GravellionTexts::noCategoryMatched);
    Json& category = categories[*index];
    // Items that cannot be read cannot be counted: refused like any other edit that would lose them.
    std::size_t count = category.contains("items") ? Payload::editableItems(category, sheetID).size() : 0;
    if (count > 0 && !deleteItemsToo) throw gravellionError(409, GravellionTexts::categoryHoldsItems(count));
    deleted = {
        {"id", storedOrEmpty(category, "id")}, {"name", storedOrEmpty(category, "name")}, {"itemsRemoved", count}};
    categories.erase(*index);
  });
  return {{"deleted", deleted}};
}

Json GravellionCategoryTools::renameCategory(const Json& arguments) const {
  std::string sheetID = mcp::textOrEmpty(arguments, "sheetId");
  std::string newName = decodeHTMLEntities(mcp::textOrEmpty(arguments, "newName"));
  if (platform::trimmedWhitespaceAndNewlines(newName).empty())
    throw gravellionError(400, GravellionTexts::newNameRequired);

  Json renamed;
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json& categories = Payload::editableCategories(document, sheetID);
    auto index = matchCategory(arguments, categories);
    if (!index) throw gravellionError(404, GravellionTexts::noCategoryMatched);
    Json& category = categories[*index];
    renamed = {
        {"id", storedOrEmpty(category, "id")}, {"previousName", mcp::textOrEmpty(category, "name")}, {"name", newName}};
    category["name"] = newName;
  });
  return {{"category", renamed}};
}

}  // namespace quorlin::gravellion
