#pragma once

#include <filesystem>
#include <functional>

namespace quorlin::apps {

// Puts `source` at `destination` (a bundle folder): it is moved (same file system) or copied to a
// stage next to the
// destination, ".quorlin-staged-<UUID>", then exchanged with the old bundle in one step
// (renameat2 RENAME_EXCHANGE; where the file system has none, the old bundle is renamed aside
// and the staged one into place, and the old one put back if that fails), and the old bundle is
// removed afterwards. Any failure removes the staged copy and leaves the old bundle as it was.
// Returns the destination. Throws AppInstallerError copyFailed with the system's description.
std::filesystem::path stageAndReplace(const std::filesystem::path& source, const std::filesystem::path& destination);

// The exchange itself, replaceable by the tests: 0 or an errno.
using ExchangeFunction = std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)>;
void setExchangeFunctionForTesting(ExchangeFunction exchange);

}  // namespace quorlin::apps
