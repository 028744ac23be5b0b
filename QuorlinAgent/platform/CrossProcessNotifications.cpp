#include "QuorlinAgent/platform/CrossProcessNotifications.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/Digest.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Random.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "QuorlinAgent/platform/UnixSocket.h"

namespace quorlin::platform {
namespace {

constexpr std::string_view kSocketPrefix = "notify-";
constexpr std::string_view kSocketSuffix = ".sock";

bool isNotifySocketName(std::string_view name) {
  return name.size() > kSocketPrefix.size() + kSocketSuffix.size() && name.starts_with(kSocketPrefix) &&
         name.ends_with(kSocketSuffix);
}

constexpr auto kFullQueueWait = std::chrono::milliseconds(250);

// The path of the process centre's socket, removed at exit so that posters do not keep finding it.
char gProcessSocketPath[sizeof(sockaddr_un::sun_path)] = {};

void unlinkProcessSocket() {
  if (gProcessSocketPath[0]) ::unlink(gProcessSocketPath);
}

}  // namespace

// Names read from the socket and not yet delivered. The reader only queues, so a slow handler
// never leaves the socket's short kernel queue full; the queue here is bounded too, against a
// process that floods it.
struct PendingNames {
  static constexpr std::size_t kLimit = 8192;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::string> names;
  bool stopping = false;

  void push(std::string name) {
    std::lock_guard lock(mutex);
    if (names.size() >= kLimit) return;
    names.push_back(std::move(name));
    ready.notify_one();
  }
  std::optional<std::string> pop() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [this] { return stopping || !names.empty(); });
    if (stopping) return std::nullopt;
    auto name = std::move(names.front());
    names.pop_front();
    return name;
  }
  void stop() {
    std::lock_guard lock(mutex);
    stopping = true;
    ready.notify_all();
  }
};

struct CrossProcessNotifications::Impl {
  std::optional<std::filesystem::path> folder;
  std::shared_ptr<ObserverTable> observers = std::make_shared<ObserverTable>();
  bool removesSocketAtExit = false;

  std::mutex mutex;  // guards the receiver's start and the fields below
  FileDescriptor socket;
  FileDescriptor wake;
  std::optional<std::filesystem::path> socketPath;
  std::shared_ptr<PendingNames> pending = std::make_shared<PendingNames>();
  std::thread reader;
  std::thread dispatcher;

  ~Impl() {
    if (reader.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
      reader.join();
    }
    pending->stop();
    if (dispatcher.joinable()) {
      // A handler may end its own centre; its thread then finishes by itself.
      if (dispatcher.get_id() == std::this_thread::get_id()) dispatcher.detach();
      else dispatcher.join();
    }
    if (socketPath) ::unlink(socketPath->c_str());
  }

  // Binds this process's socket and starts the receiver; quietly stays in-process only when the
  // folder is unusable, as posts from elsewhere are then simply not heard.
  void startReceiver() {
    std::lock_guard lock(mutex);
    if (reader.joinable() || !folder) return;
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    std::filesystem::path path;
    try {
      path = *folder / (std::string(kSocketPrefix) + std::to_string(::getpid()) + "-" + hexText(randomBytes(8)) +
                        std::string(kSocketSuffix));
    } catch (...) {
      return;
    }
    auto address = unixSocketAddress(path);
    if (!address || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return;
    ::chmod(path.c_str(), 0600);
    FileDescriptor wakeFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFD) {
      ::unlink(path.c_str());
      return;
    }
    socket = std::move(fd);
    wake = std::move(wakeFD);
    socketPath = path;
    if (removesSocketAtExit && path.native().size() < sizeof gProcessSocketPath) {
      std::memcpy(gProcessSocketPath, path.c_str(), path.native().size() + 1);
      static std::once_flag registered;
      std::call_once(registered, [] {
        std::atexit(unlinkProcessSocket);
        std::at_quick_exit(unlinkProcessSocket);
      });
    }
    reader = std::thread([queue = pending, fd = socket.get(), wakeFD = wake.get()] { receive(fd, wakeFD, *queue); });
    dispatcher = std::thread([queue = pending, table = observers] {
      while (auto name = queue->pop()) table->deliver(*name);
    });
  }

  static void receive(int fd, int wakeFD, PendingNames& queue) {
    const uid_t me = ::geteuid();
    std::vector<char> buffer(kMaxNameBytes + 1);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFD, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      iovec io{buffer.data(), buffer.size()};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
      if (got < 0) continue;
      if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
      if (!sentByThisUser(message, me)) continue;
      queue.push(std::string(buffer.data(), static_cast<std::size_t>(got)));
    }
  }

  static bool sentByThisUser(msghdr& message, uid_t me) {
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) continue;
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      return credentials.uid == me;
    }
    return false;
  }

  // The kernel queues only a few datagrams per socket; a burst of posts waits for the receiver
  // to catch up, each socket at most kFullQueueWait, so a stopped process costs a post little.
  static void sendTo(const std::filesystem::path& path, const std::string& name) {
    auto address = unixSocketAddress(path);
    if (!address) return;
    FileDescriptor fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
      // Nobody is bound there any more: its process ended without cleaning up.
      if (errno == ECONNREFUSED) ::unlink(path.c_str());
      return;
    }
    auto deadline = std::chrono::steady_clock::now() + kFullQueueWait;
    for (;;) {
      ssize_t sent = ::send(fd.get(), name.data(), name.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0 || (errno != EAGAIN && errno != EINTR)) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd writable{fd.get(), POLLOUT, 0};
      ::poll(&writable, 1, static_cast<int>(left.count()));
    }
  }

  void sendToAll(const std::string& name) {
    DIR* directory = ::opendir(folder->c_str());
    if (!directory) return;
    while (dirent* entry = ::readdir(directory)) {
      if (!isNotifySocketName(entry->d_name)) continue;
      auto path = *folder / entry->d_name;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
      sendTo(path, name);
    }
    ::closedir(directory);
  }
};

std::shared_ptr<CrossProcessNotifications> CrossProcessNotifications::makeForProcess() {
  auto made = std::make_shared<CrossProcessNotifications>(Paths::runtimeFolder());
  made->impl_->removesSocketAtExit = true;
  return made;
}

CrossProcessNotifications::CrossProcessNotifications(std::optional<std::filesystem::path> folder)
    : impl_(std::make_shared<Impl>()) {
  impl_->folder = std::move(folder);
}

CrossProcessNotifications::~CrossProcessNotifications() = default;

void CrossProcessNotifications::post(const std::string& name) {
  if (name.size() > kMaxNameBytes) return;
  if (impl_->folder) {
    impl_->sendToAll(name);
    return;
  }
  // Without a folder only this process hears it, still on another thread as a receiver would.
  TaskPool::shared().spawnDetached([table = impl_->observers, name](std::stop_token) { table->deliver(name); });
}

Subscription CrossProcessNotifications::observe(const std::string& name, std::function<void()> handler) {
  auto subscription = impl_->observers->add(name, std::move(handler));
  impl_->startReceiver();
  return subscription;
}

std::optional<std::filesystem::path> CrossProcessNotifications::socketPath() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->socketPath;
}

}  // namespace quorlin::platform
