#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::store {

// JSON documents kept as text columns (sheets, scenes): an object to canonical text and back.
namespace SnapshotCodec {

// Throws the writer's error; text that would not be UTF-8 cannot occur, the writer refuses it.
std::string encode(const platform::Json& object);

// The domain of a snapshot that is not a JSON object.
inline constexpr const char* kErrorDomain = "SnapshotCodec";

// Throws the reader's error, or Error(kErrorDomain, 1, "snapshot is not a JSON object").
platform::Json decode(std::string_view text);

// The canonical text of the object `text` is the canonical text of, with the top-level string
// members `members` (key, value) set: the bytes encode() gives for the decoded object with them
// set, written without decoding it (a document decoded takes some six times its text). Nothing
// when `text` is not, at every depth, byte for byte what encode() writes (other spacing, key order
// or escapes, duplicate keys, numbers in another form, malformed text, nesting past the reader's
// bound): the caller decodes it then, and the reader's error or reading is the answer. Throws as
// the writer does on a value that is not UTF-8.
std::optional<std::string> withTextMembers(std::string_view text,
                                           std::vector<std::pair<std::string_view, std::string_view>> members);

}  // namespace SnapshotCodec
}  // namespace quorlin::store
