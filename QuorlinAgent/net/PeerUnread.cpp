#include "QuorlinAgent/net/PeerUnread.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>

#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::net {
namespace {

// The kernel's one answer to `request` about one socket, into `answer`; false when it names none.
template <class Request, std::size_t Size>
bool askKernel(const Request& request, char (&answer)[Size]) {
  platform::FileDescriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return false;
  struct {
    nlmsghdr header;
    Request body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.body = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return false;
  ssize_t got = ::recv(diag.get(), answer, Size, 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return false;
  auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  return NLMSG_OK(header, static_cast<unsigned>(got)) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY;
}

struct UnixAnswer {
  std::optional<std::uint32_t> peer;
  std::optional<std::uint32_t> unread;  // the socket's own receive queue
};

// What the Unix socket of inode `inode` reports of its peer and its receive queue.
UnixAnswer askUnix(std::uint32_t inode) {
  unix_diag_req request{};
  request.sdiag_family = AF_UNIX;
  request.udiag_states = ~0u;
  request.udiag_ino = inode;
  request.udiag_show = UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
  request.udiag_cookie[0] = request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
  char answer[1024];
  UnixAnswer result;
  if (!askKernel(request, answer)) return result;
  auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  int left = static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(unix_diag_msg)));
  auto* attribute =
      reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(header)) + sizeof(unix_diag_msg));
  for (; RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
      std::uint32_t peer;
      std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
      result.peer = peer;
    } else if (attribute->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(attribute) >= sizeof(unix_diag_rqlen)) {
      unix_diag_rqlen queues;
      std::memcpy(&queues, RTA_DATA(attribute), sizeof queues);
      result.unread = queues.udiag_rqueue;
    }
  }
  return result;
}

// A Unix socket's bytes go straight to its peer's receive queue.
std::optional<std::uint64_t> unreadOverUnix(int fd) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) return std::nullopt;
  auto peer = askUnix(static_cast<std::uint32_t>(self.st_ino)).peer;
  if (!peer || *peer == 0) return std::nullopt;
  return askUnix(*peer).unread;
}

// On TCP, what is still in this side's queue (not sent, or not acknowledged) and what waits in
// the peer's receive queue, which the kernel knows when the peer is on this machine.
std::optional<std::uint64_t> unreadOverTCP(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t selfLength = sizeof self, peerLength = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 || self.sin_family != AF_INET)
    return std::nullopt;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
  inet_diag_req_v2 request{};
  request.sdiag_family = AF_INET;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  // The peer's socket: its source is this side's destination.
  request.id.idiag_sport = peer.sin_port;
  request.id.idiag_dport = self.sin_port;
  std::memcpy(request.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
  std::memcpy(request.id.idiag_dst, &self.sin_addr, sizeof self.sin_addr);
  request.id.idiag_cookie[0] = request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  char answer[1024];
  if (!askKernel(request, answer)) return std::nullopt;
  auto* header = reinterpret_cast<const nlmsghdr*>(answer);
  if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  return static_cast<std::uint64_t>(queued) + message->idiag_rqueue;
}

}  // namespace

std::optional<std::uint64_t> unreadByPeer(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  switch (address.ss_family) {
    case AF_UNIX:
      return unreadOverUnix(fd);
    case AF_INET:
      return unreadOverTCP(fd);
    default:
      return std::nullopt;
  }
}

}  // namespace quorlin::net
