/*
 * Builds the two archive tools and the helpers an import uses to file its result in the archive.
 * Each tool handler checks the arguments the field declarations leave to it, sends a JSON request
 * containing only the keys present, and returns the client's answer. archiveCategories reshapes an
 * import's categories, and recordInArchive posts a record while swallowing every failure.
 */
#include "QuorlinAgent/gravellion/GravellionAIListTools.h"

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/platform/Text.h"

namespace quorlin::gravellion {
namespace {

// This is the largest signed 32-bit integer. Ids above it are refused as if missing.
constexpr std::int64_t kLargestListID = 2'147'483'647;

// An absent query is sent as an empty one, and a query given without a value is refused. Entities
// are decoded before trimming, so whitespace they produce is trimmed too.
std::string searchQuery(const mcp::Given<std::string>& query) {
  if (!query.given) return "";
  if (!query.value) throw gravellionBadRequest(GravellionTexts::queryNotText);
  return platform::trimmedWhitespaceAndNewlines(decodedEntities(*query.value));
}

// For example, " 42 " gives 42. "0", "2147483648", text that is not decimal, and a missing id all
// raise the same error that an id is required.
std::int64_t listID(const std::optional<std::string>& given) {
  std::optional<std::int64_t> id;
  if (given) id = platform::decimalInteger(platform::trimmedWhitespaceAndNewlines(*given));
  if (!id || *id < 1 || *id > kLargestListID) throw gravellionBadRequest(GravellionTexts::aiListIDRequired);
  return *id;
}

bool isJsonNumber(const Json& value) { return value.is_number(); }  // booleans are no numbers here

// Copies the name and renames qty to quantity. Quantity and price are kept only when they are JSON
// numbers, and notes only when they are non-empty text, so a bad field is dropped rather than
// refused. at throws when name is missing.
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
  using GravellionAIListTools::GetArguments;
  using GravellionAIListTools::SearchArguments;
  return {
      mcp::declareTool<SearchArguments>("gravellion_search_ai_lists", GravellionTexts::searchAIListsDescription,
                                        [client](const SearchArguments& arguments, const mcp::Identity&) {
                                          Json request = {{"query", searchQuery(arguments.query)}};
                                          // Sent only when given. The clamped reading has already
                                          // brought it into range.
                                          if (arguments.limit) request["limit"] = *arguments.limit;
                                          return client->search(request);
                                        }),
      mcp::declareTool<GetArguments>("gravellion_get_ai_list", GravellionTexts::getAIListDescription,
                                     [client](const GetArguments& arguments, const mcp::Identity&) {
                                       Json request = {{"id", listID(arguments.id)}};
                                       if (arguments.maxItems) request["maxItems"] = *arguments.maxItems;
                                       return client->get(request);
                                     }),
  };
}

namespace GravellionAIListTools {

mcp::ArgumentFields<SearchArguments> SearchArguments::argumentFields() {
  using enum mcp::ArgumentReading;
  // query is read by the tool itself, which is why searchQuery inspects both given and value.
  return {mcp::field(&SearchArguments::query, "query", mcp::stringSchema(GravellionTexts::aiListQueryArgument))
              .required()
              .reading(checkedByTool),
          mcp::field(&SearchArguments::limit, "limit", mcp::integerSchema(1, 10, GravellionTexts::aiListLimitArgument))
              .reading(clamped)};
}

mcp::ArgumentFields<GetArguments> GetArguments::argumentFields() {
  using enum mcp::ArgumentReading;
  // id arrives as text even when it was sent as a number. listID checks its minimum of 1 again.
  return {mcp::field(&GetArguments::id, "id", mcp::integerSchema(1, std::nullopt, GravellionTexts::aiListIDArgument))
              .requiredByTool()
              .reading(wholeNumberAsText),
          mcp::field(&GetArguments::maxItems, "maxItems",
                     mcp::integerSchema(1, 150, GravellionTexts::aiListMaxItemsArgument))
              .reading(clamped)};
}

Json archiveCategories(const Json& categories) {
  Json archived = Json::array();
  // A non-array gives an empty array rather than an error. Categories that are not objects are
  // skipped, and a category's items are read only when the whole items value is an array of
  // objects.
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
        // Items without a non-empty text name are dropped. This is what makes archiveItem's at
        // call on name hold.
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
  // catch (...) takes every exception, so no failure from the client reaches the caller.
  try {
    client.record(record);
  } catch (...) {
    // The description quotes the web service's answer (a gateway's HTML page, an error text of its
    // choosing): escaped, it stays one line in whichever log it goes to.
    if (log) {
      log("gravellion: adding the list to the Archive failed: " +
          platform::escapedControlCharacters(platform::describe(std::current_exception())));
    }
  }
}

}  // namespace GravellionAIListTools
}  // namespace quorlin::gravellion
