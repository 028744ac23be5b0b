#include "QuorlinAgent/gravellion/GravellionAIListTools.h"

#include <algorithm>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::gravellion {
namespace {

constexpr std::int64_t kLargestListID = 2'147'483'647;

Json searchSchema() {
  return mcp::objectSchema({{"query", mcp::stringSchema(GravellionTexts::aiListQueryArgument)},
                            {"limit", mcp::integerSchema(1, 10, GravellionTexts::aiListLimitArgument)}},
                           {"query"});
}

Json getSchema() {
  return mcp::objectSchema({{"id", mcp::integerSchema(1, std::nullopt, GravellionTexts::aiListIDArgument)},
                            {"maxItems", mcp::integerSchema(1, 150, GravellionTexts::aiListMaxItemsArgument)}},
                           {"id"});
}

std::string searchQuery(const Json& arguments) {
  const Json& value = mcp::argumentValue(arguments, "query");
  if (value.is_null()) return "";
  if (!value.is_string()) throw gravellionBadRequest(GravellionTexts::queryNotText);
  std::string text = value.get<std::string>();
  if (text.find('&') != std::string::npos) text = decodeHTMLEntities(text);
  return platform::trimmedWhitespaceAndNewlines(text);
}

std::int64_t listID(const Json& arguments) {
  const Json& value = mcp::argumentValue(arguments, "id");
  std::optional<std::int64_t> id = mcp::intArgument(value);
  if (!id && value.is_string())
    id = GravellionQueries::readInteger(platform::trimmedWhitespaceAndNewlines(value.get<std::string>()));
  if (!id || *id < 1 || *id > kLargestListID) {
    throw gravellionBadRequest(GravellionTexts::aiListIDRequired);
  }
  return *id;
}

void addClamped(Json& request, const Json& arguments, const char* name, std::int64_t low, std::int64_t high) {
  if (auto number = mcp::intArgument(mcp::argumentValue(arguments, name)))
    request[name] = std::clamp(*number, low, high);
}

bool isJsonNumber(const Json& value) { return value.is_number(); }  // booleans are no numbers here

Json archiveItem(const Json& item) {
  Json archived = {{"name", item.at("name")}};
  if (auto qty = item.find("qty"); qty != item.end() && isJsonNumber(*qty)) archived["quantity"] = *qty;
  if (auto price = item.find("price"); price != item.end() && isJsonNumber(*price)) archived["price"] = *price;
  if (auto notes = item.find("notes");
      notes != item.end() && notes->is_string() && !notes->get_ref<const std::string&>().empty()) {
    archived["notes"] = *notes;
  }
  return archived;
}

}  // namespace

std::vector<mcp::ToolDefinition> makeAIListTools(const std::shared_ptr<GravellionAIListClient>& client) {
  mcp::ToolDefinition search;
  search.name = "gravellion_search_ai_lists";
  search.description = GravellionTexts::searchAIListsDescription;
  search.inputSchema = searchSchema();
  // A null query asks for the newest lists and other values get the handler's own answer; a limit
  // outside its bounds is brought into them.
  search.anyValueArguments = {"query", "limit"};
  search.handler = [client](const Json& arguments, const mcp::Identity&) {
    Json request = {{"query", searchQuery(arguments)}};
    addClamped(request, arguments, "limit", 1, 10);
    return client->search(request);
  };

  mcp::ToolDefinition get;
  get.name = "gravellion_get_ai_list";
  get.description = GravellionTexts::getAIListDescription;
  get.inputSchema = getSchema();
  // An id given as text reads as its number and a bad one gets the handler's own answer; maxItems
  // outside its bounds is brought into them.
  get.anyValueArguments = {"id", "maxItems"};
  get.handler = [client](const Json& arguments, const mcp::Identity&) {
    Json request = {{"id", listID(arguments)}};
    addClamped(request, arguments, "maxItems", 1, 150);
    return client->get(request);
  };

  return {std::move(search), std::move(get)};
}

namespace GravellionAIListTools {

Json archiveCategories(const Json& categories) {
  Json archived = Json::array();
  if (!categories.is_array()) return archived;
  for (const auto& category : categories) {
    if (!category.is_object()) continue;
    auto name = category.find("name");
    Json entry = {{"name", name != category.end() && name->is_string() ? *name : Json("Uncategorized")},
                  {"items", Json::array()}};
    auto items = category.find("items");
    if (items != category.end() && GravellionSheetPayload::isArrayOfObjects(*items)) {
      for (const auto& item : *items) {
        auto itemName = item.find("name");
        if (itemName == item.end() || !itemName->is_string() || itemName->get_ref<const std::string&>().empty()) {
          continue;
        }
        entry["items"].push_back(archiveItem(item));
      }
    }
    archived.push_back(std::move(entry));
  }
  return archived;
}

void recordInArchive(const Json& record, const GravellionAIListClient& client, const platform::LogFunction& log) {
  try {
    client.record(record);
  } catch (...) {
    if (log) log("gravellion: adding the list to the Archive failed: " + platform::describe(std::current_exception()));
  }
}

}  // namespace GravellionAIListTools
}  // namespace quorlin::gravellion
