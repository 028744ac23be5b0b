#pragma once

#include <optional>
#include <string>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::gravellion {

using platform::Json;

namespace GravellionSheetPayload {

// The form in which the web service takes a sheet: every category and item with an id and its
// position, defaults filled in, and the flat "qty", "vendor" and "location" of an item moved to
// the service's own keys. Computed for each upload and never stored, so a category or item
// without an id gets a new one every time. Every other key passes through. The document's parts
// are moved into the form.
Json webData(Json document);

// Why a document must not be uploaded although it is a sheet: a "categories" array holding
// something other than objects, or a category whose "items" is present but not an array of
// objects. The upload form would carry such a part as empty and wipe the web copy's contents;
// nothing when the document may go up.
std::optional<std::string> uploadRefusal(const Json& document);

}  // namespace GravellionSheetPayload
}  // namespace quorlin::gravellion
