#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::platform {

// JSON values in memory. Objects keep their keys in a std::map, so iteration is already in
// ascending byte order of the keys.
using Json = nlohmann::json;

// The one JSON writer of the agent: compact, object keys ascending at every depth, "/" written
// as "\/". Fails (throws Error, domain "JSON") on text that is not valid UTF-8 and on numbers
// that JSON cannot hold (NaN, infinities).
std::string writeJson(const Json& value);

// The JSON reader: the whole text must be one object or one array, as the design's reader
// requires; anything else, or malformed text, throws Error (domain "JSON") with the reader's
// description.
Json readJson(std::string_view text);

// The reader for text that must hold one object (a reply, a stored document): the object, or
// nothing for malformed text and for any other value.
std::optional<Json> readJsonObject(std::string_view text);

// True when the bytes are well-formed UTF-8.
bool isValidUTF8(std::string_view bytes);

}  // namespace quorlin::platform
