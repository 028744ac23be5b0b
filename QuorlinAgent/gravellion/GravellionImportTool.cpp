/*
 * Turns a gravellion_import_sheet call into a stored sheet. The argument fields read a loosely
 * typed payload of categories and items. storedCategory and storedItem convert each entry into the
 * stored document shape, with webLinks filtering the reference links. run writes the result in one
 * transaction, as a new row, a replacement or an append. Afterwards, for an import with items that
 * did not append, the list goes to the record callback on a pooled task, which then asks
 * releaseMemory to return its pages.
 */
#include "QuorlinAgent/gravellion/GravellionImportTool.h"

#include <string_view>
#include <utility>

#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolDeclaration.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::gravellion {

namespace {

using platform::Json;
namespace Payload = GravellionSheetPayload;

// This caps how many entries are examined, not how many links result: with 8 entries only the
// first 5 are tried, and unusable ones among those give nothing.
constexpr std::size_t kMaximumLinkEntries = 5;

// Both link spellings, links and webLinks, share this schema: an object whose url is required and
// whose title is optional.
Json linkSchema() { return mcp::objectSchema({{"url", mcp::stringSchema()}, {"title", mcp::stringSchema()}}, {"url"}); }

// Text as stored: entity-decoded, not trimmed.
std::optional<std::string> decoded(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return decodeHTMLEntities(*text);
}

// The lower-case scheme and the host (without brackets; empty when the address names none) of
// an absolute address; nothing when it is not one. White space and control characters anywhere
// make it no address.
std::optional<std::pair<std::string, std::string>> schemeAndHost(std::string_view address) {
  // Any byte at or below the space, or DEL, rejects the address, so an address with an inner blank
  // or tab never becomes a link.
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  auto parts = platform::urlParts(address);
  // Without a scheme the address is not absolute; an authority that yields no host also fails.
  if (!parts.scheme || (parts.authority && !parts.host)) return std::nullopt;
  std::string host = parts.host.value_or("");
  // A bracketed host loses its first and last character, so the bare literal can serve as a link
  // title.
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  return std::pair{platform::asciiLowercased(*parts.scheme), std::move(host)};
}

}  // namespace

GravellionImportTool::GravellionImportTool(GravellionQueries queries, RecordList recordList,
                                           platform::ReleaseMemory releaseMemory)
    : queries_(std::move(queries)), recordList_(std::move(recordList)), releaseMemory_(std::move(releaseMemory)) {}

mcp::ArgumentFields<GravellionImportTool::Item> GravellionImportTool::Item::argumentFields() {
  using mcp::stringSchema;
  using enum mcp::ArgumentReading;
  // Most readings are lenient: name and checked fall back to their defaults, numbers and links are
  // kept as sent, and quantity and webLinks are read under their older names but marked hidden.
  return {
      mcp::field(&Item::id, "id", stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Item::name, "name", stringSchema()).requiredByTool().reading(elseDefault),
      mcp::field(&Item::qty, "qty", mcp::numberSchema()).reading(asItCame),
      mcp::field(&Item::price, "price", mcp::numberSchema()).reading(asItCame),
      mcp::field(&Item::checked, "checked", mcp::booleanSchema()).reading(elseDefault),
      mcp::field(&Item::notes, "notes", stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Item::links, "links", mcp::arraySchema(linkSchema())).reading(asItCame),
      mcp::field(&Item::tags, "tags", mcp::arraySchema(stringSchema())).reading(droppedWhenOtherType),
      mcp::field(&Item::vendor, "vendor", stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Item::location, "location", stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Item::quantity, "quantity", mcp::numberSchema()).hidden().reading(asItCame),
      mcp::field(&Item::webLinks, "webLinks", mcp::arraySchema(linkSchema())).hidden().reading(asItCame),
  };
}

mcp::ArgumentFields<GravellionImportTool::Category> GravellionImportTool::Category::argumentFields() {
  using enum mcp::ArgumentReading;
  return {
      mcp::field(&Category::id, "id", mcp::stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Category::name, "name", mcp::stringSchema()).requiredByTool().reading(elseDefault),
      mcp::field(&Category::items, "items", mcp::arraySchema(mcp::argumentSchema<Item>()))
          .reading(droppedWhenOtherType),
  };
}

mcp::ArgumentFields<GravellionImportTool::Arguments> GravellionImportTool::Arguments::argumentFields() {
  using mcp::stringSchema;
  using enum mcp::ArgumentReading;
  // Only categories is required; run treats every mode other than the text "append" as a replace.
  return {
      mcp::field(&Arguments::sheetId, "sheetId", stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Arguments::title, "title", stringSchema()).reading(droppedWhenOtherType),
      mcp::field(&Arguments::mode, "mode", mcp::enumSchema({"replace", "append"})).reading(anyEnumerationValue),
      mcp::field(&Arguments::request, "request", stringSchema(GravellionTexts::importRequestArgument))
          .reading(droppedWhenOtherType),
      mcp::field(&Arguments::categories, "categories", mcp::arraySchema(mcp::argumentSchema<Category>()))
          .required()
          .reading(droppedWhenOtherType),
  };
}

std::vector<mcp::ToolDefinition> GravellionImportTool::all() const {
  // The closure holds a copy of the tool, callbacks included, so the definition outlives this
  // object.
  auto tool = *this;
  return {mcp::declareTool<Arguments>(
      "gravellion_import_sheet", GravellionTexts::importSheetDescription,
      [tool](const Arguments& arguments, const mcp::Identity& caller) { return tool.run(arguments, caller); })};
}

std::optional<Json> GravellionImportTool::webLink(const Json& entry, const std::string& addedAt) {
  std::string address;
  std::string title;
  // A bare string is the address; in an object, a url or title that is not text is ignored,
  // leaving that part empty.
  if (entry.is_string()) {
    address = entry.get<std::string>();
  } else if (entry.is_object()) {
    if (auto url = entry.find("url"); url != entry.end() && url->is_string()) address = url->get<std::string>();
    if (auto text = entry.find("title"); text != entry.end() && text->is_string())
      title = decodeHTMLEntities(text->get<std::string>());
  } else {
    return std::nullopt;
  }
  address = platform::trimmedWhitespaceAndNewlines(address);
  auto url = schemeAndHost(address);
  if (!url || (url->first != "http" && url->first != "https")) return std::nullopt;
  // A title that is missing or empty after decoding falls back to the host, and to "Link" when the
  // address has no host.
  if (title.empty()) title = url->second.empty() ? "Link" : url->second;
  // Each link gets a fresh UUID, so the same address given twice is kept as two links.
  return Json{{"id", newUUID()}, {"url", address}, {"title", title}, {"addedAt", addedAt}};
}

Json GravellionImportTool::webLinks(const Json& value, platform::Date now) {
  Json links = Json::array();
  if (!value.is_array() || value.empty()) return links;
  // One timestamp for the whole value, so every link it gives shares the same addedAt.
  std::string addedAt = isoDateTime(now);
  std::size_t count = std::min(value.size(), kMaximumLinkEntries);
  for (std::size_t i = 0; i < count; ++i)
    if (auto link = webLink(value[i], addedAt)) links.push_back(std::move(*link));
  return links;
}

Json GravellionImportTool::storedItem(const Item& payloadItem, platform::Date now) {
  Json item = Json::object();
  // A given id is kept as it is, even when empty or repeated; only a missing or non-text id gets a
  // new UUID.
  item["id"] = payloadItem.id.value_or(newUUID());
  item["name"] = decodeHTMLEntities(payloadItem.name);
  item["checked"] = payloadItem.checked;
  // qty wins over the older quantity; when both are absent the item has no qty member at all.
  if (payloadItem.qty) {
    item["qty"] = *payloadItem.qty;
  } else if (payloadItem.quantity) {
    item["qty"] = *payloadItem.quantity;
  }
  if (payloadItem.price) item["price"] = *payloadItem.price;
  // Notes, vendor and location are stored decoded and only when non-empty after decoding; none of
  // them is trimmed.
  for (const auto& [key, text] : {std::pair{"notes", &payloadItem.notes}, std::pair{"vendor", &payloadItem.vendor},
                                  std::pair{"location", &payloadItem.location}}) {
    auto value = decoded(*text);
    if (value && !value->empty()) item[key] = *value;
  }
  if (payloadItem.tags && !payloadItem.tags->empty()) {
    // An empty tag list stores no tags member; tags are decoded and kept in order, duplicates
    // included.
    Json tags = Json::array();
    for (const auto& tag : *payloadItem.tags) tags.push_back(decodeHTMLEntities(tag));
    item["tags"] = std::move(tags);
  }
  // links is used whenever it is present, even when it converts to no links; webLinks is only
  // consulted when links is absent.
  if (const auto& links = payloadItem.links ? payloadItem.links : payloadItem.webLinks) {
    Json converted = webLinks(*links, now);
    // The member is left out rather than stored as an empty array.
    if (!converted.empty()) item["webLinks"] = std::move(converted);
  }
  return item;
}

Json GravellionImportTool::storedCategory(const Category& payloadCategory, platform::Date now) {
  Json items = Json::array();
  // Items are converted in order with the same now, so all links of one import share a date.
  for (const auto& payloadItem : payloadCategory.items) items.push_back(storedItem(payloadItem, now));
  return Json{{"id", payloadCategory.id.value_or(newUUID())},
              {"name", decodeHTMLEntities(payloadCategory.name)},
              {"items", std::move(items)}};
}

Json GravellionImportTool::run(const Arguments& arguments, const mcp::Identity& caller) const {
  platform::Date now = queries_.now();

  // An absent categories value, including one that was not an array of objects, differs from an
  // empty array here: only an absent value blocks a replace below.
  bool categoriesGiven = arguments.categories.has_value();
  Json categories = Json::array();
  std::size_t itemsImported = 0;
  if (categoriesGiven) {
    for (const auto& payloadCategory : *arguments.categories) {
      categories.push_back(storedCategory(payloadCategory, now));
      // storedItem never drops an item, so this count equals the payload's item count.
      itemsImported += categories.back()["items"].size();
    }
  }
  // Only the exact text "append" appends; a missing mode or any other value replaces.
  bool append = arguments.mode == std::optional<std::string>("append");
  auto title = decoded(arguments.title);
  // An empty sheet id is looked up like any other, so an import never overwrites the row that
  // has it with a new sheet.
  const auto& givenID = arguments.sheetId;
  std::string sheetID = givenID.value_or(newUUID());

  std::string finalTitle;
  std::string recordID = sheetID;
  bool appended = false;
  std::size_t storedBytes = 0;
  queries_.write([&](GravellionQueries::Transaction& transaction) {
    std::optional<GravellionSheetRow> row;
    // Without a given id the fresh UUID cannot name an existing row, so the lookup is skipped and
    // a new sheet is created.
    if (givenID) row = transaction.get(sheetID);
    if (!row) {
      // A new sheet is owned by the caller and takes the given title or "Untitled"; mode plays no
      // part, so an append to an unknown id also creates the sheet.
      finalTitle = title.value_or("Untitled");
      Json document = {{"categories", categories}};
      // The encoded size is kept for releaseMemory once the archive task is done.
      std::string data = store::SnapshotCodec::encode(document);
      storedBytes = data.size();
      transaction.upsert({sheetID, caller.userID, finalTitle, std::move(data), now, now});
      return;
    }
    // Replacing takes whatever "categories" holds as the sheet's whole contents: a value that
    // is missing or unreadable would empty the sheet (and then the web copy) by mistake.
    if (!append && !categoriesGiven) throw gravellionError(400, GravellionTexts::categoriesToReplace(sheetID));
    // editRow applies the change to the row's document with time now; a replace swaps the whole
    // categories value.
    Payload::editRow(*row, now, [&](Json& document) {
      if (!append) {
        document["categories"] = categories;
        return;
      }
      // An append keeps the existing categories and pushes the new ones after them, even when
      // their ids repeat existing ones.
      Json& existing = Payload::editableCategories(document, sheetID);
      for (const auto& category : categories) existing.push_back(category);
    });
    // A missing or non-text title keeps the row's current title.
    finalTitle = title.value_or(row->title);
    row->title = finalTitle;
    // The size is taken after editRow has changed the row, so it is the size of the edited row.
    storedBytes = row->data.size();
    transaction.upsert(*row);
    // This is reached only on the existing-row path, so a sheet created under append counts as not
    // appended and is still recorded.
    appended = append;
    // When the row has a remote id, the record names the sheet by that number instead of the local
    // id.
    if (row->remoteID) recordID = std::to_string(*row->remoteID);
  });

  // Nothing is recorded for an append, for an import without items, or when no callback was given.
  if (recordList_ && itemsImported > 0 && !appended) {
    auto request = decoded(arguments.request);
    // The prompt falls back to the final title when no request text was given.
    Json record = {{"name", finalTitle},
                   {"categories", categories},
                   {"prompt", request.value_or(finalTitle)},
                   {"sheetId", recordID}};
    // Everything the task needs is captured by value, so it does not depend on this tool or on the
    // call once run has returned.
    platform::TaskPool::shared().spawn([recordList = recordList_, record = std::move(record),
                                        releaseMemory = releaseMemory_, storedBytes](std::stop_token) mutable {
      // The archive is a courtesy to the person: whatever happens there, the import stands.
      try {
        recordList(record);
      } catch (...) {
      }
      // The list and its archive copies go before the heap is asked to give their pages back.
      record = Json();
      // releaseMemory is given the stored size and 0; when it is empty, nothing is released.
      if (releaseMemory) releaseMemory(storedBytes, 0);
    });
  }
  // The counts are those of this payload, not the sheet's totals after an append.
  return {{"sheet", {{"id", sheetID}, {"title", finalTitle}}},
          {"categoriesImported", categories.size()},
          {"itemsImported", itemsImported}};
}

}  // namespace quorlin::gravellion
