#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "QuorlinAgent/gravellion/GravellionQueries.h"
#include "QuorlinAgent/gravellion/GravellionSheetRow.h"
#include "QuorlinAgent/platform/Json.h"

namespace quorlin::gravellion {

// The sheet document: the JSON object kept as text in a row's data. Its one key the agent edits
// is "categories", an array of category objects, each with "items", an array of item objects.
// Every other key, of the document, a category or an item, is kept as it was.
namespace GravellionSheetPayload {

using platform::Json;

// The text of a new sheet's document.
inline constexpr const char* kEmptySheetData = "{\"categories\":[]}";

// Changes a sheet's document in place. The load, the edit and the write-back run in one write
// transaction, so concurrent edits of one sheet each see the one before and none is lost, and
// an upload recorded meanwhile keeps its remote id and sync time.
//
// The row is written back with the edited document and the next update time (see
// GravellionSheetRow::nextUpdatedAt), also when the edit changed nothing, and the owner is
// notified after the commit. An edit refuses by throwing: the transaction is rolled back,
// nothing is written and the error reaches the caller.
//
// Fails with Error("gravellion", 404, "sheet <id> not found") when no row has the id, with the
// reader's error when the data is not JSON text, with the SnapshotCodec error when it is no
// object, and with the database's errors.
void mutate(const std::string& sheetID, const GravellionQueries& queries, const std::function<void(Json&)>& edit);

// The step of mutate inside a transaction the caller already holds: parse the row's data, edit
// it, and put the edited text and the next update time (from `now`) into the row. The caller
// saves the row.
void editRow(GravellionSheetRow& row, platform::Date now, const std::function<void(Json&)>& edit);

// The not-found error of an edit.
platform::Error sheetNotFound(const std::string& sheetID);

// True for an array whose every element is an object (the empty array included).
bool isArrayOfObjects(const Json& value);

// Lenient reads, for the read tools: the document's categories (or a category's items) when
// they are an array of objects, else an empty array.
Json categoryList(const Json& document);
Json itemList(const Json& category);

// The document's categories, to be edited in place. An edit never turns what it cannot read
// into an empty list that would then be uploaded over the web copy, so it refuses (409):
// - a metadata stub (no "categories": the contents are not on this computer);
// - a "categories" that is not an array of objects.
Json& editableCategories(Json& document, const std::string& sheetID);
// A category's items, to be edited in place: an absent "items" becomes an empty array; an
// "items" that is not an array of objects is refused (409).
Json& editableItems(Json& category, const std::string& sheetID);

// The id of a category or item when it is text, else the empty text.
std::string idText(const Json& object);

}  // namespace GravellionSheetPayload

// Decodes the few HTML entities that clients put into names and texts, one level only ("&amp;"
// last, so "&amp;lt;" becomes "&lt;"): &lt; &gt; &quot; &apos; &#39; &#x27; &nbsp; (U+00A0)
// &amp;. Case-sensitive; every other entity is left alone. Text without "&" comes back as is.
std::string decodeHTMLEntities(std::string_view text);

}  // namespace quorlin::gravellion
