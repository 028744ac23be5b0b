#include "QuorlinAgent/gravellion/GravellionReadTools.h"

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::gravellion {

namespace {

using platform::Json;
namespace Payload = GravellionSheetPayload;

Json memberOrEmptyText(const Json& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? Json("") : *found;
}

}  // namespace

mcp::ArgumentFields<GravellionReadTools::SheetArguments> GravellionReadTools::SheetArguments::argumentFields() {
  return {mcp::field(&SheetArguments::sheetId, "sheetId", mcp::stringSchema()).required()};
}

mcp::ArgumentFields<GravellionReadTools::ItemsArguments> GravellionReadTools::ItemsArguments::argumentFields() {
  return {mcp::field(&ItemsArguments::sheetId, "sheetId", mcp::stringSchema()).required(),
          mcp::field(&ItemsArguments::categoryId, "categoryId", mcp::stringSchema())
              .reading(mcp::ArgumentReading::droppedWhenOtherType)};
}

std::vector<mcp::ToolDefinition> GravellionReadTools::all() const {
  auto tools = *this;
  return mcp::onlyReading({
      mcp::declareTool<mcp::NoArguments>(
          "gravellion_list_sheets", GravellionTexts::listSheetsDescription,
          [tools](const mcp::NoArguments&, const mcp::Identity& caller) { return tools.listSheets(caller); }),
      mcp::declareTool<SheetArguments>(
          "gravellion_get_sheet", GravellionTexts::getSheetDescription,
          [tools](const SheetArguments& arguments, const mcp::Identity&) { return tools.getSheet(arguments); }),
      mcp::declareTool<SheetArguments>(
          "gravellion_list_categories", GravellionTexts::listCategoriesDescription,
          [tools](const SheetArguments& arguments, const mcp::Identity&) { return tools.listCategories(arguments); }),
      mcp::declareTool<ItemsArguments>(
          "gravellion_list_items", GravellionTexts::listItemsDescription,
          [tools](const ItemsArguments& arguments, const mcp::Identity&) { return tools.listItems(arguments); }),
  });
}

mcp::ToolAnswer GravellionReadTools::listSheets(const mcp::Identity& caller) const {
  // Titles and times only: the documents, which may be large, stay in the table. The listing is
  // written straight from the rows, as the JSON writer writes {"sheets": [{"id", "title",
  // "updatedAt"}, …]} (keys in its order): building the value would cost more than the query.
  auto summaries = queries_.listSummaries(caller.userID);
  std::string written;
  written.reserve(16 + summaries.size() * 96);
  written += R"({"sheets":[)";
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i > 0) written += ',';
    written += R"({"id":)";
    platform::appendJsonString(written, summaries[i].id);
    written += R"(,"title":)";
    platform::appendJsonString(written, summaries[i].title);
    written += R"(,"updatedAt":)";
    platform::appendJsonString(written, isoDateTime(summaries[i].updatedAt));
    written += '}';
  }
  written += "]}";
  return mcp::ToolAnswer::written(std::move(written));
}

mcp::ToolAnswer GravellionReadTools::getSheet(const SheetArguments& arguments) const {
  const std::string& sheetID = arguments.sheetId;
  auto row = queries_.get(sheetID);
  if (!row) throw Payload::sheetNotFound(sheetID);
  // A stored text that is the writer's own at every depth is the answer, with the sheet's id and
  // title set, rather than the document decoded, some six times the size of its text, only to be
  // written again: several large sheets asked for at once cost their texts, not their trees. Any
  // other text is decoded, so that a malformed one fails the call with the reader's error.
  if (auto written = store::SnapshotCodec::withTextMembers(row->data, {{"id", row->id}, {"title", row->title}}))
    return mcp::ToolAnswer::written(std::move(*written));
  Json document = store::SnapshotCodec::decode(row->data);
  document["id"] = row->id;
  document["title"] = row->title;
  return document;
}

Json GravellionReadTools::listCategories(const SheetArguments& arguments) const {
  const std::string& sheetID = arguments.sheetId;
  auto row = queries_.get(sheetID);
  if (!row) return {{"categories", Json::array()}};
  Json document = store::SnapshotCodec::decode(row->data);
  Json categories = Json::array();
  for (const auto& category : Payload::categoryList(document))
    categories.push_back({{"id", memberOrEmptyText(category, "id")}, {"name", memberOrEmptyText(category, "name")}});
  return {{"sheetId", sheetID}, {"categories", std::move(categories)}};
}

Json GravellionReadTools::listItems(const ItemsArguments& arguments) const {
  const std::string& sheetID = arguments.sheetId;
  const auto& filter = arguments.categoryId;
  auto row = queries_.get(sheetID);
  if (!row) return {{"items", Json::array()}};
  Json document = store::SnapshotCodec::decode(row->data);
  Json items = Json::array();
  auto categories = document.find("categories");
  if (categories != document.end() && Payload::isArrayOfObjects(*categories)) {
    for (auto& category : *categories) {
      std::string categoryID = Payload::idText(category);
      if (filter && categoryID != *filter) continue;
      auto categoryItems = category.find("items");
      if (categoryItems == category.end() || !Payload::isArrayOfObjects(*categoryItems)) continue;
      for (auto& item : *categoryItems) {
        item["categoryId"] = categoryID;
        items.push_back(std::move(item));
      }
    }
  }
  return {{"sheetId", sheetID}, {"items", std::move(items)}};
}

}  // namespace quorlin::gravellion
