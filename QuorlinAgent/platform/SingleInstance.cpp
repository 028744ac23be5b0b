#include "QuorlinAgent/platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "QuorlinAgent/platform/AtomicFile.h"
#include "QuorlinAgent/platform/DesktopEntry.h"
#include "QuorlinAgent/platform/FileDescriptor.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/UnixSocket.h"

namespace quorlin::platform {
namespace {

constexpr const char* kLockName = "agent.lock";
constexpr const char* kSocketName = "agent.sock";
constexpr std::string_view kAccepted = "ok\n";
// A peer must finish sending within this; an agent must answer within the hand-off's bound.
constexpr auto kPeerIdle = std::chrono::seconds(5);
constexpr auto kHandOffBound = std::chrono::seconds(5);

void ignoreBrokenPipes() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool peerIsThisUser(int fd) { return peerUserID(fd) == ::geteuid(); }

// Reads until the peer closes its side, at most `limit` bytes plus one, each wait bounded.
std::optional<std::string> readAll(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pending{fd, POLLIN, 0};
    int ready = ::poll(&pending, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
    if (bytes.size() > limit) return std::nullopt;
  }
}

bool sendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pending{fd, POLLOUT, 0};
    int ready = ::poll(&pending, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (sent < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

struct SingleInstance::Impl {
  FileDescriptor lock;
  // Released before `lock` (members go in reverse order), so whoever takes the runtime lock next
  // finds the container free too.
  FileDescriptor containerLock;
  FileDescriptor listener;
  FileDescriptor wake;
  std::filesystem::path socketPath;
  std::function<void(std::string)> onURL;
  std::thread thread;

  ~Impl() {
    if (thread.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
      if (thread.get_id() == std::this_thread::get_id()) thread.detach();
      else thread.join();
    }
    // The lock is still held here, so the socket removed is ours, not a successor's.
    if (!socketPath.empty()) ::unlink(socketPath.c_str());
  }

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      FileDescriptor peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (peer.get() < 0) continue;
      if (!peerIsThisUser(peer.get())) continue;
      auto deadline = std::chrono::steady_clock::now() + kPeerIdle;
      auto url = readAll(peer.get(), kMaxURLBytes, deadline);
      if (!url || url->empty()) continue;
      sendAll(peer.get(), kAccepted, deadline);
      peer.reset();
      try {
        onURL(std::move(*url));
      } catch (...) {
        // A URL the agent cannot handle must not stop it from hearing the next one.
      }
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() = default;

namespace {

// Takes the exclusive lock of `file`: nothing when taken; otherwise whether another process holds
// it (EWOULDBLOCK) or why it cannot be taken.
std::optional<int> lockFile(FileDescriptor& lock, const std::filesystem::path& file) {
  lock.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return errno;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return std::nullopt;
}

SingleInstance::Refusal refusalOf(int error, const std::filesystem::path& folder, const std::string& what) {
  if (error == EWOULDBLOCK) return {SingleInstance::Refusal::Kind::held, folder, ""};
  return {SingleInstance::Refusal::Kind::unusable, folder, what + ": " + std::strerror(error)};
}

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::acquire(std::function<void(std::string url)> onURL, Refusal* refusal) {
  ignoreBrokenPipes();
  Refusal ignored;
  Refusal& why = refusal ? *refusal : ignored;
  auto folder = Paths::runtimeFolderPath();
  if (auto check = Paths::securePrivateFolder(folder); check.problem) {
    why = {Refusal::Kind::unusable, folder, *check.problem};
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  if (auto error = lockFile(impl->lock, folder / kLockName)) {
    why = refusalOf(*error, folder, "cannot lock " + (folder / kLockName).string());
    return nullptr;
  }
  // One agent per container too: the same HOME reached with another runtime folder (another
  // session, `su` or `sudo -u` keeping the environment) must not start a second agent on the
  // same database and socket. A container that cannot be used holds nothing this agent would
  // use: the database then stays closed and no socket is bound there.
  if (auto container = Paths::appGroupContainer(kAppGroupID)) {
    if (auto error = lockFile(impl->containerLock, *container / kLockName)) {
      why = refusalOf(*error, *container, "cannot lock " + (*container / kLockName).string());
      return nullptr;
    }
  }

  auto path = folder / kSocketName;
  auto address = unixSocketAddress(path);
  if (!address) {
    why = {Refusal::Kind::unusable, folder, path.string() + " is too long for a socket address"};
    return nullptr;
  }
  auto fail = [&](const std::string& what) {
    why = {Refusal::Kind::unusable, folder, what + " " + path.string() + ": " + std::strerror(errno)};
    return nullptr;
  };
  impl->listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (impl->listener.get() < 0) return fail("cannot make a socket for");
  // Holding the lock, any socket left there belongs to an agent that is gone.
  ::unlink(path.c_str());
  if (::bind(impl->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
    return fail("cannot bind");
  impl->socketPath = path;
  if (::chmod(path.c_str(), 0600) != 0) return fail("cannot close to others");
  if (::listen(impl->listener.get(), 16) != 0) return fail("cannot listen on");
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (impl->wake.get() < 0) return fail("cannot make the wake-up of");
  impl->onURL = std::move(onURL);
  impl->thread = std::thread([raw = impl.get()] { raw->serve(); });
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
}

bool SingleInstance::handOff(const std::string& url) {
  if (url.empty() || url.size() > kMaxURLBytes) return false;
  ignoreBrokenPipes();
  auto folder = Paths::runtimeFolder();
  if (!folder) return false;
  auto address = unixSocketAddress(*folder / kSocketName);
  if (!address) return false;
  FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + kHandOffBound;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    pollfd pending{fd.get(), POLLOUT, 0};
    if (::poll(&pending, 1,
               static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kHandOffBound).count())) <= 0)
      return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  // Only our own agent gets the URL: it may carry a sign-in code.
  if (!peerIsThisUser(fd.get())) return false;
  if (!sendAll(fd.get(), url, deadline)) return false;
  ::shutdown(fd.get(), SHUT_WR);
  auto reply = readAll(fd.get(), kAccepted.size(), deadline);
  return reply && *reply == kAccepted;
}

namespace {

std::optional<std::filesystem::path> findInPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/bin:/bin";
  while (!folders.empty()) {
    auto colon = folders.find(':');
    auto folder = folders.substr(0, colon);
    if (!folder.empty()) {
      auto candidate = std::filesystem::path(folder) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

bool installURLSchemeHandler(const std::string& executablePath) {
  constexpr const char* kEntryName = "quorlin-agent-url.desktop";
  auto exec = desktopEntryExecArgument(executablePath);
  if (!exec) return false;
  auto folder = Paths::dataHome() / "applications";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return false;

  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=QuorlinAgent\n"
      "Exec=" +
      *exec +
      " --open-url %u\n"
      "NoDisplay=true\n"
      "Terminal=false\n"
      "MimeType=x-scheme-handler/quorlin;x-scheme-handler/lumtara-player;\n";
  if (writeFileAtomically(folder / kEntryName, entry, 0644)) return false;

  if (auto xdgMime = findInPath("xdg-mime")) {
    for (const char* type : {"x-scheme-handler/quorlin", "x-scheme-handler/lumtara-player"}) {
      try {
        runProcess({xdgMime->string(), "default", kEntryName, type}, std::chrono::seconds(10));
      } catch (...) {
        // The entry is in place; desktops that read it directly still find the handler.
      }
    }
  }
  return true;
}

}  // namespace quorlin::platform
