#pragma once

#include <string>
#include <string_view>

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

}  // namespace SnapshotCodec
}  // namespace quorlin::store
