#pragma once

#include <filesystem>
#include <functional>

namespace quorlin::apps {

// Exchanges the two paths in one step: 0 or an errno.
using ExchangeFunction = std::function<int(const std::filesystem::path& a, const std::filesystem::path& b)>;

// The system's exchange: renameat2 RENAME_EXCHANGE.
int exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b);

// Puts `source` at `destination` (a bundle folder): it is moved (same file system) or copied to a
// stage next to the destination, ".quorlin-staged-<UUID>", then swapped with the old bundle in
// one step by `exchange` (where the file system has no exchange, EINVAL, ENOSYS or ENOTSUP, the
// old bundle is renamed aside and the staged one into place, and the old one put back if that
// fails), and the old bundle is removed afterwards. Any failure removes the staged copy and
// leaves the old bundle as it was. Returns the destination. Throws AppInstallerError copyFailed
// with the system's description.
std::filesystem::path stageAndReplace(const std::filesystem::path& source, const std::filesystem::path& destination,
                                      const ExchangeFunction& exchange);

}  // namespace quorlin::apps
