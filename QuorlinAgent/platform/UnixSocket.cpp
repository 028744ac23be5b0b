#include "QuorlinAgent/platform/UnixSocket.h"

#include <cstring>

namespace quorlin::platform {

std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& path) {
  const auto& text = path.native();
  sockaddr_un address{};
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

std::optional<uid_t> peerUserID(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace quorlin::platform
