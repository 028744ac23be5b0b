#pragma once

#include <cstdint>
#include <vector>

namespace quorlin::renderkit {

// Raw bytes: an archive, an entry, the mesh buffer, a texture.
using Bytes = std::vector<std::uint8_t>;

}  // namespace quorlin::renderkit
