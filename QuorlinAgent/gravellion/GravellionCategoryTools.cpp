/*
 * Implements the two category tools. Each tool declares how its arguments are read and registers a
 * closure over a copy of this object. On a call it runs its edit through Payload::mutate on the
 * sheet named by sheetId. Inside that edit, editableCategories gives the category array, and
 * matchCategory picks one position, first by id and then by compared name. The reply is built into
 * a local Json inside the edit and returned only after mutate comes back without throwing.
 */
#include "QuorlinAgent/gravellion/GravellionCategoryTools.h"

#include <string>

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::gravellion {

namespace {

using platform::Json;
namespace Payload = GravellionSheetPayload;

// How category names are compared: decoded, trimmed, lower case.
std::string comparableName(const std::string& name) {
  // Decoding runs before trimming and lowering, so blanks or capitals that only appear once
  // entities are decoded are handled too; for example "  Tools " and "tools" both become "tools".
  return platform::lowercased(platform::trimmedWhitespaceAndNewlines(decodeHTMLEntities(name)));
}

// A member of a stored category when it is text.
std::optional<std::string> textMember(const Json& object, const char* key) {
  auto found = object.find(key);
  // A missing member and a member of another type both give nothing, so a category whose stored
  // "id" is a number never matches an id argument.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A member as stored, or the empty text when the object has none.
Json storedOrEmpty(const Json& object, const char* key) {
  auto found = object.find(key);
  // Any stored value is returned unchanged, whatever its type, so the reply echoes what the sheet
  // held; only an absent member becomes the empty text.
  return found == object.end() ? Json("") : *found;
}

}  // namespace

mcp::ArgumentFields<GravellionCategoryTools::DeleteArguments>
GravellionCategoryTools::DeleteArguments::argumentFields() {
  using Arguments = DeleteArguments;
  using enum mcp::ArgumentReading;
  // Only sheetId is required by the schema; a categoryId or categoryName of another type is
  // dropped to absent, and deleteItems keeps its default false unless it reads as a boolean.
  return {mcp::field(&Arguments::sheetId, "sheetId", mcp::stringSchema()).required(),
          mcp::field(&Arguments::categoryId, "categoryId", mcp::stringSchema()).reading(droppedWhenOtherType),
          mcp::field(&Arguments::categoryName, "categoryName", mcp::stringSchema()).reading(droppedWhenOtherType),
          mcp::field(&Arguments::deleteItems, "deleteItems", mcp::booleanSchema()).reading(elseDefault)};
}

mcp::ArgumentFields<GravellionCategoryTools::RenameArguments>
GravellionCategoryTools::RenameArguments::argumentFields() {
  using Arguments = RenameArguments;
  using enum mcp::ArgumentReading;
  // newName is dropped when not text, so a missing or non-text name reaches renameCategory as
  // nullopt and gets that method's own 400 refusal rather than an argument error.
  return {
      mcp::field(&Arguments::sheetId, "sheetId", mcp::stringSchema()).required(),
      mcp::field(&Arguments::categoryId, "categoryId", mcp::stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Arguments::categoryName, "categoryName", mcp::stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Arguments::newName, "newName", mcp::stringSchema()).requiredByTool().reading(droppedWhenOtherType)};
}

std::vector<mcp::ToolDefinition> GravellionCategoryTools::all() const {
  // Each closure captures this copy by value, so the definitions keep working after the object
  // that made them is gone; the caller's identity is ignored, as both edits find the sheet by id
  // alone.
  auto tools = *this;
  return {
      mcp::declareTool<DeleteArguments>(
          "gravellion_delete_category", GravellionTexts::deleteCategoryDescription,
          [tools](const DeleteArguments& arguments, const mcp::Identity&) { return tools.deleteCategory(arguments); }),
      mcp::declareTool<RenameArguments>(
          "gravellion_rename_category", GravellionTexts::renameCategoryDescription,
          [tools](const RenameArguments& arguments, const mcp::Identity&) { return tools.renameCategory(arguments); }),
  };
}

std::optional<std::size_t> GravellionCategoryTools::matchCategory(const std::optional<std::string>& categoryID,
                                                                  const std::optional<std::string>& categoryName,
                                                                  const Json& categories) {
  // An empty string counts as not given, so {categoryId: "", categoryName: "Food"} goes straight
  // to the name search; a non-empty id that matches nothing also falls through to the name.
  if (const auto& id = categoryID; id && !id->empty()) {
    // The optionals are compared directly, so a category without a text id never equals the given
    // id; when ids repeat, the first in order wins.
    for (std::size_t i = 0; i < categories.size(); ++i)
      if (textMember(categories[i], "id") == id) return i;
  }
  if (const auto& name = categoryName; name && !name->empty()) {
    // The wanted name is normalised once; each stored name that is text is normalised the same
    // way, and the first equal one wins.
    std::string wanted = comparableName(*name);
    for (std::size_t i = 0; i < categories.size(); ++i)
      if (auto candidate = textMember(categories[i], "name"); candidate && comparableName(*candidate) == wanted)
        return i;
  }
  return std::nullopt;
}

Json GravellionCategoryTools::deleteCategory(const DeleteArguments& arguments) const {
  const std::string& sheetID = arguments.sheetId;
  bool deleteItemsToo = arguments.deleteItems;

  Json deleted;
  // deleted is only read after mutate returns, so the reply describes an edit that went through
  // without a refusal.
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json& categories = Payload::editableCategories(document, sheetID);
    auto index = matchCategory(arguments.categoryId, arguments.categoryName, categories);
    if (!index) throw gravellionError(409, GravellionTexts::noCategoryMatched);
    Json& category = categories[*index];
    // Items that cannot be read cannot be counted: refused like any other edit that would lose them.
    std::size_t count = category.contains("items") ? Payload::editableItems(category, sheetID).size() : 0;
    // A category holding 3 items with deleteItems false is refused with categoryHoldsItems(3); a
    // category with no items member or an empty one is removed without the flag.
    if (count > 0 && !deleteItemsToo) throw gravellionError(409, GravellionTexts::categoryHoldsItems(count));
    // The reply is built before erase, because erasing invalidates the category reference.
    deleted = {
        {"id", storedOrEmpty(category, "id")}, {"name", storedOrEmpty(category, "name")}, {"itemsRemoved", count}};
    categories.erase(*index);
  });
  return {{"deleted", deleted}};
}

Json GravellionCategoryTools::renameCategory(const RenameArguments& arguments) const {
  const std::string& sheetID = arguments.sheetId;
  // A missing newName becomes the empty text and is refused below; the name is decoded before the
  // blank check and stored decoded but untrimmed, so " Pantry " keeps its spaces.
  std::string newName = decodeHTMLEntities(arguments.newName.value_or(std::string()));
  if (platform::trimmedWhitespaceAndNewlines(newName).empty())
    throw gravellionError(400, GravellionTexts::newNameRequired);

  Json renamed;
  Payload::mutate(sheetID, queries_, [&](Json& document) {
    Json& categories = Payload::editableCategories(document, sheetID);
    auto index = matchCategory(arguments.categoryId, arguments.categoryName, categories);
    if (!index) throw gravellionError(404, GravellionTexts::noCategoryMatched);
    Json& category = categories[*index];
    // previousName is the stored name only when that is text; otherwise it is reported as empty.
    renamed = {{"id", storedOrEmpty(category, "id")},
               {"previousName", textMember(category, "name").value_or(std::string())},
               {"name", newName}};
    // The name is written even when it differs only in case or spacing, so renaming "tools" to
    // "Tools" changes the stored text.
    category["name"] = newName;
  });
  return {{"category", renamed}};
}

}  // namespace quorlin::gravellion
