#pragma once

#include <filesystem>
#include <string>

namespace quorlin::apps {

// "Attaching" an image: unpacking an archive (any format libarchive reads, the bundle at its
// top) into `volume`, which must not exist yet. Every entry must stay inside `volume`: absolute
// paths, ".." segments, links (symbolic or hard) leading outside it, devices, FIFOs, sockets and
// other special files fail the whole image; set-id and sticky bits are dropped. Throws
// AppInstallerError mountFailed with the reason. "Detaching" is removing the folder again.
void attachImage(const std::filesystem::path& image, const std::filesystem::path& volume);
void detachImage(const std::filesystem::path& volume);

}  // namespace quorlin::apps
