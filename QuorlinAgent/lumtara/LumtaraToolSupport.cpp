/*
 * Holds the helpers shared by the Lumtara tools. These are their error constructor, upper-case
 * ids, and checked access to the lists and objects inside a scene document being edited.
 */
#include "QuorlinAgent/lumtara/LumtaraToolSupport.h"

#include <algorithm>
#include <cctype>

#include "QuorlinAgent/lumtara/LumtaraTexts.h"
#include "QuorlinAgent/platform/Random.h"

namespace quorlin::lumtara {

platform::Error lumtaraError(long long code, std::string message) {
  return platform::Error(kErrorDomain, code, std::move(message));
}

std::string newUUID() {
  std::string id = platform::randomUUID();
  // The unsigned char parameter keeps std::toupper from receiving a negative value, which would be
  // undefined.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

bool isArrayOfObjects(const platform::Json& value) {
  // std::all_of is true for an empty range, so [] counts as an array of objects.
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const platform::Json& element) { return element.is_object(); });
}

}  // namespace quorlin::lumtara

namespace quorlin::lumtara {

platform::Error malformedContainer(const std::string& sceneID, const std::string& key) {
  return lumtaraError(LumtaraErrorCode::conflict, LumtaraTexts::malformedContainer(sceneID, key));
}

platform::Json& editableList(platform::Json& document, const char* key, const std::string& sceneID) {
  auto& value = document[key];
  // An absent key reads as null here, so a missing and a null value both start as an empty list.
  // An existing value of another type is left untouched when the refusal is thrown.
  if (value.is_null()) value = platform::Json::array();
  if (!isArrayOfObjects(value)) throw malformedContainer(sceneID, key);
  return value;
}

platform::Json& editableObject(platform::Json& document, const char* key, const std::string& sceneID) {
  auto& value = document[key];
  // Same rule as editableList: {} replaces null, and an array or scalar is refused, leaving the
  // document unchanged.
  if (value.is_null()) value = platform::Json::object();
  if (!value.is_object()) throw malformedContainer(sceneID, key);
  return value;
}

}  // namespace quorlin::lumtara
