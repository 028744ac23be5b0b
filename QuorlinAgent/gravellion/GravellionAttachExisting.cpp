#include "QuorlinAgent/gravellion/GravellionAttachExisting.h"
#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/mcp/ToolArguments.h"

#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::gravellion {
namespace {

constexpr std::size_t kMostSources = 20;

std::optional<std::int64_t> serverID(const std::optional<GravellionSheetRow>& row, const std::string& sheetID) {
  if (row && row->remoteID) return row->remoteID;
  return GravellionQueries::readInteger(row ? row->id : sheetID);
}

// Replaces the local document with the web service's, when the row is still clean; whether it did.
bool refreshLocalCopy(const GravellionQueries& queries, const std::string& id, const std::optional<Json>& document) {
  if (!document) return false;
  try {
    return queries.adoptServerData(id, store::SnapshotCodec::encode(*document), queries.now());
  } catch (const std::exception&) {
    // The copy on the web service has happened; the caller is told through "note".
    return false;
  }
}

}  // namespace

GravellionAttachExisting::GravellionAttachExisting(GravellionQueries queries,
                                                   std::shared_ptr<const GravellionAttachmentClient> client)
    : queries_(std::move(queries)), client_(std::move(client)) {}

Json GravellionAttachExisting::run(const Json& arguments) const {
  std::optional<std::string> sheetID = mcp::idArgument(mcp::argumentValue(arguments, "sheetId"), decodedEntities);
  if (!sheetID) throw gravellionBadRequest(GravellionTexts::sheetIDRequired);
  Json sources = validatedSources(mcp::argumentValue(arguments, "sources"));

  std::optional<GravellionSheetRow> row = queries_.getByRemoteKey(*sheetID);
  std::optional<std::int64_t> remoteID = serverID(row, *sheetID);
  if (!remoteID || *remoteID <= 0) throw gravellionBadRequest(GravellionTexts::notSynced);
  if (row && !row->isClean()) throw gravellionBadRequest(GravellionTexts::unsyncedChanges);

  Json reply = client_->attach(Json{{"sheetId", *remoteID}, {"sources", std::move(sources)}});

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
  if (!row) return result;

  result["sheetId"] = row->id;
  if (!refreshLocalCopy(queries_, row->id, document)) result["note"] = GravellionTexts::notRefreshed;
  return result;
}

Json GravellionAttachExisting::validatedSources(const Json& value) {
  if (!value.is_array() || value.empty()) throw gravellionBadRequest(GravellionTexts::noSources);
  if (value.size() > kMostSources) {
    throw gravellionBadRequest(GravellionTexts::tooManySources(kMostSources));
  }
  Json sources = Json::array();
  for (std::size_t i = 0; i < value.size(); ++i) sources.push_back(validatedSource(value[i], i + 1));
  return sources;
}

Json GravellionAttachExisting::validatedSource(const Json& element, std::size_t position) {
  const std::string label = GravellionTexts::sourceLabel(position);
  std::optional<std::string> ref = element.is_object() ? mcp::textArgument(element, "ref") : std::nullopt;
  if (!ref) throw gravellionBadRequest(GravellionTexts::sourceNeedsRef(label));

  Json source = {{"ref", *ref}};
  if (auto name = mcp::textArgument(element, "name", decodedEntities)) source["name"] = *name;
  if (auto itemID = mcp::idArgument(mcp::argumentValue(element, "itemId"), decodedEntities)) source["itemId"] = *itemID;

  const Json& newItem = mcp::argumentValue(element, "newItem");
  if (!newItem.is_null()) {
    auto category = newItem.is_object() ? mcp::textArgument(newItem, "category", decodedEntities) : std::nullopt;
    auto name = newItem.is_object() ? mcp::textArgument(newItem, "name", decodedEntities) : std::nullopt;
    if (!category || !name) throw gravellionBadRequest(GravellionTexts::newItemIncomplete(label));
    Json normalised = {{"category", *category}, {"name", *name}};
    if (auto subcategory = mcp::textArgument(newItem, "subcategory", decodedEntities))
      normalised["subcategory"] = *subcategory;
    source["newItem"] = std::move(normalised);
  }
  if (!source.contains("itemId") && !source.contains("newItem")) {
    throw gravellionBadRequest(GravellionTexts::sourceNeedsItem(label));
  }
  return source;
}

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
