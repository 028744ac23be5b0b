/*
 * Attaches existing items to a sheet on the web service and, when the sheet is also stored
 * locally, refreshes the local copy from the reply. run validates the sheet id and the sources,
 * works out the server's numeric id, and refuses rows with local changes. It then posts through
 * the attachment client and returns the reply with the sheet's data removed. The field
 * declarations leave type checks to the tool, so each field is checked again here, and errors name
 * the source's position.
 */
#include "QuorlinAgent/gravellion/GravellionAttachExisting.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"

#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::gravellion {
namespace {

// A local row's remote id wins. Otherwise the row's id, or the given text when there is no row, is
// parsed as a decimal. For example, "57" gives 57, and "abc" gives nothing.
std::optional<std::int64_t> serverID(const std::optional<GravellionSheetRow>& row, const std::string& sheetID) {
  if (row && row->remoteID) return row->remoteID;
  return platform::decimalInteger(row ? row->id : sheetID);
}

// Replaces the local document with the web service's, when the row is still clean; whether it did.
bool refreshLocalCopy(const GravellionQueries& queries, const std::string& id, const std::optional<Json>& document) {
  // With no usable document there is nothing to adopt, and run adds the not-refreshed note.
  if (!document) return false;
  try {
    return queries.adoptServerData(id, store::SnapshotCodec::encode(*document), queries.now());
  } catch (const std::exception&) {
    // The copy on the web service has happened; the caller is told through "note".
    return false;
  }
}

}  // namespace

mcp::ArgumentFields<GravellionAttachExisting::NewItem> GravellionAttachExisting::NewItem::argumentFields() {
  using mcp::stringSchema;
  using enum mcp::ArgumentReading;
  return {mcp::field(&NewItem::category, "category", stringSchema(GravellionTexts::newItemCategoryArgument))
              .requiredByTool()
              .reading(droppedWhenOtherType),
          mcp::field(&NewItem::subcategory, "subcategory", stringSchema(GravellionTexts::newItemSubcategoryArgument))
              .reading(droppedWhenOtherType),
          mcp::field(&NewItem::name, "name", stringSchema(GravellionTexts::newItemNameArgument))
              .requiredByTool()
              .reading(droppedWhenOtherType)};
}

mcp::ArgumentFields<GravellionAttachExisting::Source> GravellionAttachExisting::Source::argumentFields() {
  using mcp::stringSchema;
  using enum mcp::ArgumentReading;
  return {mcp::field(&Source::ref, "ref", stringSchema(GravellionTexts::refFromFindArgument))
              .requiredByTool()
              .reading(droppedWhenOtherType),
          mcp::field(&Source::name, "name", stringSchema(GravellionTexts::sourceNameArgument))
              .requiredByTool()
              .reading(droppedWhenOtherType),
          mcp::field(&Source::itemId, "itemId", stringSchema(GravellionTexts::sourceItemIDArgument))
              .reading(wholeNumberAsText),
          mcp::field(&Source::newItem, "newItem", mcp::argumentSchema<NewItem>()).reading(checkedByTool)};
}

mcp::ArgumentFields<GravellionAttachExisting::Arguments> GravellionAttachExisting::Arguments::argumentFields() {
  using enum mcp::ArgumentReading;
  return {mcp::field(&Arguments::sheetId, "sheetId", mcp::stringSchema(GravellionTexts::attachSheetIDArgument))
              .requiredByTool()
              .reading(wholeNumberAsText),
          mcp::field(&Arguments::sources, "sources",
                     mcp::arraySchema(mcp::argumentSchema<Source>(), GravellionTexts::attachSourcesArgument, 1,
                                      static_cast<std::int64_t>(kMostSources)))
              .requiredByTool()
              .reading(droppedWhenOtherType)};
}

GravellionAttachExisting::GravellionAttachExisting(GravellionQueries queries,
                                                   std::shared_ptr<const GravellionAttachmentClient> client)
    : queries_(std::move(queries)), client_(std::move(client)) {}

Json GravellionAttachExisting::run(const Arguments& arguments) const {
  std::optional<std::string> sheetID = usableText(arguments.sheetId, true);
  if (!sheetID) throw gravellionBadRequest(GravellionTexts::sheetIDRequired);
  Json sources = validatedSources(arguments.sources);

  // With no matching row, the given sheet id must itself be a positive decimal server id.
  std::optional<GravellionSheetRow> row = queries_.getByRemoteKey(*sheetID);
  std::optional<std::int64_t> remoteID = serverID(row, *sheetID);
  if (!remoteID || *remoteID <= 0) throw gravellionBadRequest(GravellionTexts::notSynced);
  // The row is refused before any request is sent, so a row with local changes leaves the server
  // untouched.
  if (row && !row->isClean()) throw gravellionBadRequest(GravellionTexts::unsyncedChanges);

  Json reply = client_->attach(Json{{"sheetId", *remoteID}, {"sources", std::move(sources)}});

  // The reply is copied so the shown sheet can drop its data while the full data feeds the local
  // refresh. A reply without an object sheet gets sheet: null.
  Json result = reply;
  std::optional<Json> document;
  auto sheet = reply.find("sheet");
  if (sheet != reply.end() && sheet->is_object()) {
    if (auto data = sheet->find("data"); data != sheet->end()) document = sheetDocument(*data);
    Json shown = *sheet;
    shown.erase("data");
    result["sheet"] = std::move(shown);
  } else {
    result["sheet"] = nullptr;
  }
  // Sheets that exist only on the server stop here, without sheetId or note. Local sheets also get
  // their local id, and a note when the refresh did not happen.
  if (!row) return result;

  result["sheetId"] = row->id;
  if (!refreshLocalCopy(queries_, row->id, document)) result["note"] = GravellionTexts::notRefreshed;
  return result;
}

Json GravellionAttachExisting::validatedSources(const std::vector<mcp::Given<Source>>& sources) {
  if (sources.empty()) throw gravellionBadRequest(GravellionTexts::noSources);
  // The count is checked here as well as by the schema's maximum.
  if (sources.size() > kMostSources) throw gravellionBadRequest(GravellionTexts::tooManySources(kMostSources));
  Json validated = Json::array();
  // Positions count from 1, so errors for the third source name position 3.
  for (std::size_t i = 0; i < sources.size(); ++i) validated.push_back(validatedSource(sources[i], i + 1));
  return validated;
}

Json GravellionAttachExisting::validatedSource(const mcp::Given<Source>& given, std::size_t position) {
  const std::string label = GravellionTexts::sourceLabel(position);
  // A source with no value, or with no usable ref, fails on ref first. element is dereferenced
  // only after that check.
  std::optional<std::string> ref = given.value ? usableText(given.value->ref, false) : std::nullopt;
  if (!ref) throw gravellionBadRequest(GravellionTexts::sourceNeedsRef(label));
  const Source& element = *given.value;

  Json source = {{"ref", *ref}};
  if (auto name = usableText(element.name, true)) source["name"] = *name;
  if (auto itemID = usableText(element.itemId, true)) source["itemId"] = *itemID;

  // newItem matters only when given. Once given, a missing value, category or name is refused
  // rather than ignored.
  if (element.newItem.given) {
    const auto& newItem = element.newItem.value;
    auto category = newItem ? usableText(newItem->category, true) : std::nullopt;
    auto name = newItem ? usableText(newItem->name, true) : std::nullopt;
    if (!category || !name) throw gravellionBadRequest(GravellionTexts::newItemIncomplete(label));
    Json normalised = {{"category", *category}, {"name", *name}};
    if (auto subcategory = usableText(newItem->subcategory, true)) normalised["subcategory"] = *subcategory;
    source["newItem"] = std::move(normalised);
  }
  // Each source needs itemId, newItem, or both. For example, ref with only a name is refused.
  if (!source.contains("itemId") && !source.contains("newItem")) {
    throw gravellionBadRequest(GravellionTexts::sourceNeedsItem(label));
  }
  return source;
}

// Accepts data as an object or as snapshot text. A decode failure, any other type, or a document
// without a categories array gives nothing, which leaves the local copy alone.
std::optional<Json> GravellionAttachExisting::sheetDocument(const Json& value) {
  std::optional<Json> document;
  if (value.is_object()) {
    document = value;
  } else if (value.is_string()) {
    try {
      document = store::SnapshotCodec::decode(value.get_ref<const std::string&>());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!document) return std::nullopt;
  auto categories = document->find("categories");
  if (categories == document->end() || !categories->is_array()) return std::nullopt;
  return document;
}

}  // namespace quorlin::gravellion
