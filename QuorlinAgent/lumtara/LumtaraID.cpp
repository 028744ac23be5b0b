/*
 * Returns a project or scene id in its stored form: a standard hyphenated UUID is lowercased, and
 * any other text comes back exactly as given.
 */
#include "QuorlinAgent/lumtara/LumtaraID.h"

#include "QuorlinAgent/platform/Text.h"

namespace quorlin::lumtara::LumtaraID {
namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isStandardUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The hyphens sit at offsets 8, 13, 18 and 23 of the 8-4-4-4-12 layout.
    bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphenPlace ? id[i] != '-' : !isHexDigit(id[i])) return false;
  }
  return true;
}

}  // namespace

std::string canonical(std::string_view id) {
  if (!isStandardUUID(id)) return std::string(id);
  return platform::asciiLowercased(id);
}

}  // namespace quorlin::lumtara::LumtaraID
