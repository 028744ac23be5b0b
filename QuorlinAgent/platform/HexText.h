#pragma once

#include <string>
#include <string_view>

namespace quorlin::platform {

// Each byte as two lower-case hexadecimal digits: the text form of digests, secrets and the
// random parts of names.
std::string hexText(std::string_view bytes);

}  // namespace quorlin::platform
