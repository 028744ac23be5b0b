/*
 * Decides whether this machine has a usable network path and reports each change of that answer on
 * a caller's queue. isNetworkPathUsable needs both an interface with a routable address, found
 * through getifaddrs, and a default route, read from the kernel's IPv4 and IPv6 routing tables.
 * The netlink monitor queues the first answer at start; a background thread then wakes on link,
 * address or route messages, or every five seconds without a socket, checks again and queues a
 * report only when the answer flips. Reports go through shared state, so after cancel sets its
 * flag, wakes the thread through an eventfd and joins it, queued reports call nothing.
 */
#include "QuorlinAgent/platform/NetworkPathMonitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "QuorlinAgent/platform/FileDescriptor.h"

namespace quorlin::platform {

namespace {

// The loop stops at the first interface that is up, running and not loopback, with an IPv4 address
// or a non-link-local IPv6 one; a failed getifaddrs counts as unusable.
bool hasUsableInterface() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool usable = false;
  for (auto* entry = list; entry && !usable; entry = entry->ifa_next) {
    if (!entry->ifa_addr) continue;
    unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK)) continue;
    if (entry->ifa_addr->sa_family == AF_INET) usable = true;
    if (entry->ifa_addr->sa_family == AF_INET6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(entry->ifa_addr);
      // A link-local address alone reaches no service beyond the link.
      if (!IN6_IS_ADDR_LINKLOCAL(&address->sin6_addr)) usable = true;
    }
  }
  ::freeifaddrs(list);
  return usable;
}

bool hasDefaultRoute() {
  std::ifstream ipv4("/proc/net/route");
  std::string line;
  std::getline(ipv4, line);  // the header
  while (std::getline(ipv4, line)) {
    std::istringstream fields(line);
    std::string interface, destination, gateway;
    unsigned flags = 0;
    fields >> interface >> destination >> gateway >> std::hex >> flags;
    if (destination == "00000000" && (flags & RTF_UP) && interface != "lo") return true;
  }
  // This table has no header line; its ninth field is the flags in hex and its tenth the
  // interface. The default route has a destination of 32 zero digits and a prefix length of 00.
  std::ifstream ipv6("/proc/net/ipv6_route");
  while (std::getline(ipv6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix, source, sourcePrefix, nextHop, metric, references, use, flags, interface;
    fields >> destination >> prefix >> source >> sourcePrefix >> nextHop >> metric >> references >> use >> flags >>
        interface;
    if (destination == std::string(32, '0') && prefix == "00" && interface != "lo") {
      unsigned value = static_cast<unsigned>(std::stoul(flags, nullptr, 16));
      // Unreachable defaults (RTF_REJECT) are the kernel's placeholders, not routes.
      if ((value & RTF_UP) && !(value & RTF_REJECT)) return true;
    }
  }
  return false;
}

// Queues one usable report; a cancel before that task runs keeps it silent.
class FixedPathMonitor : public NetworkPathMonitor {
 public:
  void start(SerialQueue& queue, Update update) override {
    // The task holds its own share of the flag, so it stays valid even if the monitor is gone
    // first.
    queue.async([cancelled = cancelled_, update] {
      if (!*cancelled) update(true);
    });
  }
  void cancel() override { *cancelled_ = true; }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
};

class NetlinkPathMonitor : public NetworkPathMonitor {
 public:
  ~NetlinkPathMonitor() override { cancel(); }

  // A second start, or a start after cancel, does nothing. If the netlink socket cannot be made or
  // bound, netlink_ stays empty and the thread falls back to polling.
  void start(SerialQueue& queue, Update update) override {
    std::lock_guard lock(mutex_);
    if (thread_.joinable() || cancelled_) return;
    state_ = std::make_shared<Shared>();
    state_->update = std::move(update);
    stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    netlink_ = FileDescriptor(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (static_cast<bool>(netlink_)) {
      sockaddr_nl address{};
      address.nl_family = AF_NETLINK;
      address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
      if (::bind(netlink_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) netlink_ = {};
    }
    auto shared = state_;
    // The first answer is stored as `last` and queued, so the thread reports only a later change
    // from it.
    bool first = isNetworkPathUsable();
    shared->last = first;
    queue.async([shared, first] { shared->deliver(first); });
    // The thread keeps a reference to the queue, so cancel, which joins it, must run before the
    // queue goes.
    thread_ = std::thread([this, &queue, shared] { watch(queue, shared); });
  }

  // Both flags are set before the eventfd wakes the thread, and the thread is moved out and joined
  // with mutex_ released; a repeated call finds nothing to join.
  void cancel() override {
    std::unique_lock lock(mutex_);
    cancelled_ = true;
    if (state_) {
      std::lock_guard stateLock(state_->mutex);
      state_->cancelled = true;
    }
    if (static_cast<bool>(stop_)) {
      std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    }
    auto thread = std::move(thread_);
    lock.unlock();
    if (thread.joinable()) thread.join();
  }

 private:
  // Outlives the monitor while the thread or any queued report still holds it. deliver copies the
  // update under the lock and calls it with no lock held.
  struct Shared {
    std::mutex mutex;
    bool cancelled = false;
    bool last = false;
    Update update;
    void deliver(bool usable) {
      Update call;
      {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        call = update;
      }
      call(usable);
    }
  };

  void watch(SerialQueue& queue, const std::shared_ptr<Shared>& shared) {
    char buffer[16384];
    while (true) {
      // poll skips a descriptor of -1, so without a socket only the eventfd is watched.
      pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {static_cast<bool>(netlink_) ? netlink_.get() : -1, POLLIN, 0}};
      // Without a netlink socket the path is looked at again every few seconds.
      int ready = ::poll(fds, 2, static_cast<bool>(netlink_) ? -1 : 5000);
      // An interrupted poll falls through to a fresh check.
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents) return;
      if (fds[1].revents) {
        // The socket is non-blocking, so this drains every pending message and stops once none is
        // left; their content is never read, since any message only triggers a full check.
        while (::recv(netlink_.get(), buffer, sizeof buffer, 0) > 0) {
        }
      }
      bool usable = isNetworkPathUsable();
      {
        std::lock_guard lock(shared->mutex);
        if (shared->cancelled) return;
        // An event that leaves the answer unchanged, such as a new address while a default route
        // stays, is not reported.
        if (usable == shared->last) continue;
        shared->last = usable;
      }
      queue.async([shared, usable] { shared->deliver(usable); });
    }
  }

  std::mutex mutex_;
  bool cancelled_ = false;
  std::shared_ptr<Shared> state_;
  FileDescriptor stop_;
  FileDescriptor netlink_;
  std::thread thread_;
};

}  // namespace

// 254: `alwaysUsable` picks the monitor that never watches the system.
bool isNetworkPathUsable() { return hasUsableInterface() && hasDefaultRoute(); }

std::unique_ptr<NetworkPathMonitor> NetworkPathMonitor::system(bool alwaysUsable) {
  if (alwaysUsable) return std::make_unique<FixedPathMonitor>();
  return std::make_unique<NetlinkPathMonitor>();
}

}  // namespace quorlin::platform
