/*
 * Loads, edits and writes back the JSON document kept in a sheet row, and reads its categories and
 * items leniently or strictly. mutate runs editRow inside one write transaction of
 * GravellionQueries. editRow decodes the row's data with SnapshotCodec, runs the caller's edit,
 * re-encodes the result and advances updatedAt. categoryList and itemList return a copy, or a new
 * empty array for anything unreadable. editableCategories and editableItems return references into
 * the document and refuse with 409 instead, so an edit never stores an unreadable list as an empty
 * one. decodeHTMLEntities is a standalone helper for client text.
 */
#include "QuorlinAgent/gravellion/GravellionSheetPayload.h"

#include <array>
#include <utility>

#include "QuorlinAgent/gravellion/GravellionTexts.h"
#include "QuorlinAgent/gravellion/GravellionToolSupport.h"
#include "QuorlinAgent/store/SnapshotCodec.h"

namespace quorlin::gravellion {

namespace GravellionSheetPayload {

platform::Error sheetNotFound(const std::string& sheetID) {
  return gravellionError(404, GravellionTexts::sheetNotFound(sheetID));
}

// If decoding or the edit throws, the row is left exactly as it was, because data and updatedAt
// are assigned only after the edit returns.
void editRow(GravellionSheetRow& row, platform::Date now, const std::function<void(Json&)>& edit) {
  Json document = store::SnapshotCodec::decode(row.data);
  edit(document);
  row.data = store::SnapshotCodec::encode(document);
  row.updatedAt = row.nextUpdatedAt(now);
}

void mutate(const std::string& sheetID, const GravellionQueries& queries, const std::function<void(Json&)>& edit) {
  // The read, the edit and the upsert all go through the same transaction object, so the row
  // written back is the row that was read.
  queries.write([&](GravellionQueries::Transaction& transaction) {
    auto row = transaction.get(sheetID);
    if (!row) throw sheetNotFound(sheetID);
    editRow(*row, queries.now(), edit);
    transaction.upsert(*row);
  });
}

bool isArrayOfObjects(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value)
    if (!element.is_object()) return false;
  return true;
}

Json categoryList(const Json& document) {
  auto found = document.find("categories");
  // Returns a copy of the stored array, so a caller of this lenient read cannot change the
  // document through it.
  if (found == document.end() || !isArrayOfObjects(*found)) return Json::array();
  return *found;
}

Json itemList(const Json& category) {
  auto found = category.find("items");
  if (found == category.end() || !isArrayOfObjects(*found)) return Json::array();
  return *found;
}

// The reference points into `document`. Changes made through it are what editRow re-encodes when
// the edit returns.
Json& editableCategories(Json& document, const std::string& sheetID) {
  auto found = document.find("categories");
  if (found == document.end()) throw gravellionError(409, GravellionTexts::sheetOnlyListed(sheetID));
  if (!isArrayOfObjects(*found)) throw gravellionError(409, GravellionTexts::categoriesUnreadable(sheetID));
  return *found;
}

Json& editableItems(Json& category, const std::string& sheetID) {
  auto found = category.find("items");
  // An absent "items" key is created on the category. The document gains the key even if the edit
  // then adds nothing to it.
  if (found == category.end()) return category["items"] = Json::array();
  if (!isArrayOfObjects(*found))
    throw gravellionError(409, GravellionTexts::itemsUnreadable(idText(category), sheetID));
  return *found;
}

std::string idText(const Json& object) {
  auto found = object.find("id");
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

}  // namespace GravellionSheetPayload

std::string decodeHTMLEntities(std::string_view text) {
  // Fast path: text without any '&' cannot hold an entity, so it is copied back without scanning
  // the table.
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // "&amp;" must stay last. Each entry is replaced in its own pass, and an earlier pass never sees
  // the '&' that a later one produces. For example, "&amp;lt;" has no "&lt;" in it, so only the
  // last pass changes it, to "&lt;".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kEntities{{
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&apos;", "'"},
      {"&#39;", "'"},
      {"&#x27;", "'"},
      {"&nbsp;", "\u00A0"},
      {"&amp;", "&"},
  }};
  std::string result(text);
  for (const auto& [entity, replacement] : kEntities) {
    std::string::size_type position = result.find(entity);
    // Entities that do not occur skip the rebuild, so only matching entries cost a copy of the
    // string.
    if (position == std::string::npos) continue;
    std::string replaced;
    replaced.reserve(result.size());
    std::string::size_type start = 0;
    // The search resumes just past the last match, so text that was already replaced is not
    // scanned again in this pass. For example, "&amp;amp;" becomes "&amp;".
    for (; position != std::string::npos; position = result.find(entity, start)) {
      replaced.append(result, start, position - start);
      replaced.append(replacement);
      start = position + entity.size();
    }
    replaced.append(result, start, std::string::npos);
    result = std::move(replaced);
  }
  return result;
}

}  // namespace quorlin::gravellion
