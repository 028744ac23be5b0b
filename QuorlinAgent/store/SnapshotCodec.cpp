#include "QuorlinAgent/store/SnapshotCodec.h"

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::store::SnapshotCodec {

std::string encode(const platform::Json& object) { return platform::writeJson(object); }

platform::Json decode(std::string_view text) {
  platform::Json value = platform::readJson(text);
  if (!value.is_object()) throw platform::Error(kErrorDomain, 1, "snapshot is not a JSON object");
  return value;
}

}  // namespace quorlin::store::SnapshotCodec
