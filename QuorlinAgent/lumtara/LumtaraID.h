#pragma once

#include <string>
#include <string_view>

namespace quorlin::lumtara {

// The rule that gives every project and scene id the one form under which it is stored.
namespace LumtaraID {

// A UUID in its standard 36-character text form (8-4-4-4-12 hexadecimal digits, either case)
// comes back in small letters; anything else, including the empty string, a UUID in braces,
// without hyphens or with surrounding blanks, comes back unchanged.
std::string canonical(std::string_view id);

}  // namespace LumtaraID
}  // namespace quorlin::lumtara
