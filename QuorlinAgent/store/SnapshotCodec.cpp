#include "QuorlinAgent/store/SnapshotCodec.h"

#include <algorithm>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/JsonTopLevel.h"

namespace quorlin::store::SnapshotCodec {

std::string encode(const platform::Json& object) { return platform::writeJson(object); }

platform::Json decode(std::string_view text) {
  platform::Json value = platform::readJson(text);
  if (!value.is_object()) throw platform::Error(kErrorDomain, 1, "snapshot is not a JSON object");
  return value;
}

std::optional<std::string> withTextMembers(std::string_view text,
                                           std::vector<std::pair<std::string_view, std::string_view>> members) {
  struct Member {
    std::string_view key;    // unquoted: written without escapes
    std::string_view value;  // as written
  };
  std::vector<Member> stored;
  bool plain = true;
  bool whole = platform::JsonTopLevel(text).members(0, [&](std::string_view key, std::string_view value, bool ended) {
    std::string_view unquoted = key.substr(1, key.size() - 2);
    plain = ended && unquoted.find('\\') == std::string_view::npos && (stored.empty() || stored.back().key < unquoted);
    if (plain) stored.push_back({unquoted, value});
    return plain;
  });
  if (!whole || !plain) return std::nullopt;

  std::sort(members.begin(), members.end());
  std::string written;
  written.reserve(text.size() + 64);
  written += '{';
  auto next = stored.begin();
  auto set = members.begin();
  while (next != stored.end() || set != members.end()) {
    if (written.size() > 1) written += ',';
    if (set == members.end() || (next != stored.end() && next->key < set->first)) {
      written += '"';
      written += next->key;
      written += "\":";
      written += next->value;
      ++next;
      continue;
    }
    if (next != stored.end() && next->key == set->first) ++next;
    platform::appendJsonString(written, set->first);
    written += ':';
    platform::appendJsonString(written, set->second);
    ++set;
  }
  written += '}';
  return written;
}

}  // namespace quorlin::store::SnapshotCodec
