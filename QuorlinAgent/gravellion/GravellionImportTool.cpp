#include "QuorlinAgent/gravellion/GravellionImportTool.h"

#include <string_view>
#include <utility>

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolArguments.h"
#include "QuorlinAgent/mcp/ToolSchema.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::gravellion {

namespace {

using platform::Json;
namespace Payload = GravellionSheetPayload;

constexpr std::size_t kMaximumLinkEntries = 5;

Json inputSchema() {
  using mcp::arraySchema;
  using mcp::stringSchema;
  Json link = mcp::objectSchema({{"url", stringSchema()}, {"title", stringSchema()}}, {"url"});
  Json item = mcp::objectSchema({{"id", stringSchema()},
                                 {"name", stringSchema()},
                                 {"qty", mcp::numberSchema()},
                                 {"price", mcp::numberSchema()},
                                 {"checked", mcp::booleanSchema()},
                                 {"notes", stringSchema()},
                                 {"links", arraySchema(link)},
                                 {"tags", arraySchema(stringSchema())},
                                 {"vendor", stringSchema()},
                                 {"location", stringSchema()}},
                                {"name"});
  Json category =
      mcp::objectSchema({{"id", stringSchema()}, {"name", stringSchema()}, {"items", arraySchema(item)}}, {"name"});
  return mcp::objectSchema({{"sheetId", stringSchema()},
                            {"title", stringSchema()},
                            {"mode", mcp::enumSchema({"replace", "append"})},
                            {"request", stringSchema(GravellionTexts::importRequestArgument)},
                            {"categories", arraySchema(category)}},
                           {"categories"});
}

// A text member, entity-decoded; nothing when it is missing or not text.
std::optional<std::string> decodedText(const Json& object, std::string_view key) {
  auto text = mcp::textValue(object, key);
  if (!text) return std::nullopt;
  return decodeHTMLEntities(*text);
}

// The member `key`, or when the object has no such key, the member `fallback`.
const Json* memberOrFallback(const Json& object, std::string_view key, std::string_view fallback) {
  auto found = object.find(key);
  if (found != object.end()) return &*found;
  found = object.find(fallback);
  if (found != object.end()) return &*found;
  return nullptr;
}

// The lower-case scheme and the host (without brackets; empty when the address names none) of
// an absolute address; nothing when it is not one. White space and control characters anywhere
// make it no address.
std::optional<std::pair<std::string, std::string>> schemeAndHost(std::string_view address) {
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  auto parts = platform::urlParts(address);
  if (!parts.scheme || (parts.authority && !parts.host)) return std::nullopt;
  std::string host = parts.host.value_or("");
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return std::pair{platform::asciiLowercased(*parts.scheme), std::move(host)};
}

}  // namespace

GravellionImportTool::GravellionImportTool(GravellionQueries queries, RecordList recordList)
    : queries_(std::move(queries)), recordList_(std::move(recordList)) {}

std::vector<mcp::ToolDefinition> GravellionImportTool::all() const {
  auto tool = *this;
  return {mcp::ToolDefinition{
      "gravellion_import_sheet",
      GravellionTexts::importSheetDescription,
      inputSchema(),
      [tool](const Json& arguments, const mcp::Identity& caller) { return tool.run(arguments, caller); },
      {},
      {"categories[].items[].qty"}}};  // stored as it came, whatever its type
}

std::optional<Json> GravellionImportTool::webLink(const Json& entry, const std::string& addedAt) {
  std::string address;
  std::string title;
  if (entry.is_string()) {
    address = entry.get<std::string>();
  } else if (entry.is_object()) {
    address = mcp::textOrEmpty(entry, "url");
    title = decodedText(entry, "title").value_or(std::string());
  } else {
    return std::nullopt;
  }
  address = platform::trimmedWhitespaceAndNewlines(address);
  auto url = schemeAndHost(address);
  if (!url || (url->first != "http" && url->first != "https")) return std::nullopt;
  if (title.empty()) title = url->second.empty() ? "Link" : url->second;
  return Json{{"id", newUUID()}, {"url", address}, {"title", title}, {"addedAt", addedAt}};
}

Json GravellionImportTool::webLinks(const Json& value, platform::Date now) {
  Json links = Json::array();
  if (!value.is_array() || value.empty()) return links;
  std::string addedAt = isoDateTime(now);
  std::size_t count = std::min(value.size(), kMaximumLinkEntries);
  for (std::size_t i = 0; i < count; ++i)
    if (auto link = webLink(value[i], addedAt)) links.push_back(std::move(*link));
  return links;
}

Json GravellionImportTool::storedItem(const Json& payloadItem, platform::Date now) {
  Json item = Json::object();
  item["id"] = mcp::textValue(payloadItem, "id").value_or(newUUID());
  item["name"] = decodedText(payloadItem, "name").value_or(std::string());
  auto checked = payloadItem.find("checked");
  item["checked"] = checked != payloadItem.end() && checked->is_boolean() ? checked->get<bool>() : false;
  if (const Json* quantity = memberOrFallback(payloadItem, "qty", "quantity")) item["qty"] = *quantity;
  if (auto price = payloadItem.find("price"); price != payloadItem.end()) item["price"] = *price;
  for (const char* key : {"notes", "vendor", "location"}) {
    auto text = decodedText(payloadItem, key);
    if (text && !text->empty()) item[key] = *text;
  }
  if (auto tags = payloadItem.find("tags"); tags != payloadItem.end() && tags->is_array() && !tags->empty()) {
    Json decoded = Json::array();
    for (const auto& tag : *tags) {
      if (!tag.is_string()) {
        decoded = nullptr;
        break;
      }
      decoded.push_back(decodeHTMLEntities(tag.get<std::string>()));
    }
    if (!decoded.is_null()) item["tags"] = std::move(decoded);
  }
  if (const Json* links = memberOrFallback(payloadItem, "links", "webLinks")) {
    Json converted = webLinks(*links, now);
    if (!converted.empty()) item["webLinks"] = std::move(converted);
  }
  return item;
}

Json GravellionImportTool::storedCategory(const Json& payloadCategory, platform::Date now) {
  Json items = Json::array();
  auto payloadItems = payloadCategory.find("items");
  if (payloadItems != payloadCategory.end() && Payload::isArrayOfObjects(*payloadItems))
    for (const auto& payloadItem : *payloadItems) items.push_back(storedItem(payloadItem, now));
  return Json{{"id", mcp::textValue(payloadCategory, "id").value_or(newUUID())},
              {"name", decodedText(payloadCategory, "name").value_or("Uncategorized")},
              {"items", std::move(items)}};
}

Json GravellionImportTool::run(const Json& arguments, const mcp::Identity& caller) const {
  platform::Date now = queries_.now();

  auto payloadCategories = arguments.is_object() ? arguments.find("categories") : arguments.end();
  bool categoriesGiven = payloadCategories != arguments.end() && Payload::isArrayOfObjects(*payloadCategories);
  Json categories = Json::array();
  std::size_t itemsImported = 0;
  if (categoriesGiven) {
    for (const auto& payloadCategory : *payloadCategories) {
      categories.push_back(storedCategory(payloadCategory, now));
      itemsImported += categories.back()["items"].size();
    }
  }
  bool append = mcp::textValue(arguments, "mode") == std::optional<std::string>("append");
  auto title = decodedText(arguments, "title");
  // An empty sheet id is looked up like any other, so an import never overwrites the row that
  // has it with a new sheet.
  auto givenID = mcp::textValue(arguments, "sheetId");
  std::string sheetID = givenID.value_or(newUUID());

  std::string finalTitle;
  std::string recordID = sheetID;
  bool appended = false;
  queries_.write([&](GravellionQueries::Transaction& transaction) {
    std::optional<GravellionSheetRow> row;
    if (givenID) row = transaction.get(sheetID);
    if (!row) {
      finalTitle = title.value_or("Untitled");
      Json document = {{"categories", categories}};
      transaction.upsert({sheetID, caller.userID, finalTitle, store::SnapshotCodec::encode(document), now, now});
      return;
    }
    // Replacing takes whatever "categories" holds as the sheet's whole contents: a value that
    // is missing or unreadable would empty the sheet (and then the web copy) by mistake.
    if (!append && !categoriesGiven) throw gravellionError(400, GravellionTexts::categoriesToReplace(sheetID));
    Payload::editRow(*row, now, [&](Json& document) {
      if (!append) {
        document["categories"] = categories;
        return;
      }
      Json& existing = Payload::editableCategories(document, sheetID);
      for (const auto& category : categories) existing.push_back(category);
    });
    finalTitle = title.value_or(row->title);
    row->title = finalTitle;
    transaction.upsert(*row);
    appended = append;
    if (row->remoteID) recordID = std::to_string(*row->remoteID);
  });

  if (recordList_ && itemsImported > 0 && !appended) {
    auto request = decodedText(arguments, "request");
    Json record = {{"name", finalTitle},
                   {"categories", categories},
                   {"prompt", request.value_or(finalTitle)},
                   {"sheetId", recordID}};
    platform::TaskPool::shared().spawn([recordList = recordList_, record = std::move(record)](std::stop_token) {
      // The archive is a courtesy to the person: whatever happens there, the import stands.
      try {
        recordList(record);
      } catch (...) {
      }
    });
  }
  return {{"sheet", {{"id", sheetID}, {"title", finalTitle}}},
          {"categoriesImported", categories.size()},
          {"itemsImported", itemsImported}};
}

}  // namespace quorlin::gravellion
