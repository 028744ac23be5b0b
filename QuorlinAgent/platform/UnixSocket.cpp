/*
 * Builds sockaddr_un values from filesystem paths, probes a path for a listening stream socket
 * with a non-blocking connect, and reads a connected peer's user ID through SO_PEERCRED. The probe
 * builds its address through unixSocketAddress, so any path that address rejects reports false.
 */
#include "QuorlinAgent/platform/UnixSocket.h"

#include <cerrno>
#include <cstring>

#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::platform {

std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& path) {
  const auto& text = path.native();
  sockaddr_un address{};
  // The path's terminating zero must fit too, which the memcpy below copies.
  if (text.empty() || text.size() >= sizeof(address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool unixSocketIsListening(const std::filesystem::path& path) {
  auto address = unixSocketAddress(path);
  if (!address) return false;
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  // A non-blocking socket makes connect return at once; EINPROGRESS is also taken as a listener.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return true;
  // A full backlog answers EAGAIN on a Unix socket: someone listens all the same.
  return errno == EAGAIN || errno == EINPROGRESS;
}

std::optional<uid_t> peerUserID(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

}  // namespace quorlin::platform
