#include "QuorlinAgent/render/DevToolsBrowser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "QuorlinAgent/platform/Error.h"

extern char** environ;

namespace quorlin::render {
namespace {

namespace fs = std::filesystem;
using platform::Json;

constexpr int kCommandFd = 3;  // Chromium reads commands here
constexpr int kReplyFd = 4;    // and writes replies and events here
constexpr std::size_t kReadChunk = 1 << 20;
// After the pipe closes, how long the browser has to leave by itself before its group is killed.
constexpr std::chrono::milliseconds kExitGrace{2'000};

platform::Error devToolsError(long long code, std::string message) {
  return platform::Error(std::string(kDevToolsDomain), code, std::move(message));
}

bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> lookUpOnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? std::optional<fs::path>(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    std::size_t colon = folders.find(':');
    std::string_view folder = folders.substr(0, colon);
    if (!folder.empty()) {
      fs::path candidate = fs::path(folder) / name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    folders.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A pipe end above the two numbers the child needs, so that the dup2 of one never lands on
// the other and always clears close-on-exec.
int highDescriptor(int fd) {
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw platform::systemError("pipe", errno);
  return {highDescriptor(fds[0]), highDescriptor(fds[1])};
}

// The command channel is a socket pair rather than a pipe: a browser that went away then costs
// a failed send (MSG_NOSIGNAL), never a SIGPIPE in a process that has not ignored it.
Pipe makeCommandChannel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw platform::systemError("socketpair", errno);
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  return {highDescriptor(fds[0]), highDescriptor(fds[1])};
}

std::string describeExit(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  // sigdescr_np, unlike strsignal, reads only constant tables: other threads may describe exits too.
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    return "killed by signal " + (name ? std::string(name) : std::to_string(WTERMSIG(status)));
  }
  return "ended";
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<fs::path> DevToolsBrowser::findExecutable(const std::string& configured) {
  return lookUpOnPath(configured);
}

std::shared_ptr<DevToolsBrowser> DevToolsBrowser::launch(const LaunchOptions& options, EventHandler onEvent) {
  std::vector<std::string> arguments{
      options.executable.string(),
      "--headless",
      "--remote-debugging-pipe",
      "--user-data-dir=" + options.profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-dev-shm-usage",
      "--mute-audio",
      "--hide-scrollbars",
      "--window-size=480,270",
      "about:blank",
  };
  // The sandbox needs an unprivileged user; as root Chromium refuses to start with it.
  if (!options.sandbox) arguments.insert(arguments.begin() + 1, "--no-sandbox");
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  Pipe commands = makeCommandChannel();
  Pipe replies = makePipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, commands.read, kCommandFd);
  posix_spawn_file_actions_adddup2(&actions, replies.write, kReplyFd);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that whatever it leaves behind can be ended at once; default
  // signal handling and no blocked signals, whatever this process ignores or blocks.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(commands.read);
  ::close(replies.write);
  if (spawned != 0) {
    ::close(commands.write);
    ::close(replies.read);
    throw platform::systemError(options.executable.string(), spawned);
  }

  auto browser = std::make_shared<DevToolsBrowser>(pid, commands.write, replies.read, std::move(onEvent));
  try {
    browser->call("Target.setDiscoverTargets", Json{{"discover", true}}, {}, options.startTimeout);
  } catch (const platform::Error& error) {
    std::string reason = error.message();
    if (error.code() == DevToolsErrorCode::browserGone) {
      int status = 0;
      // The reader has seen the end of the pipe; the process is gone or going.
      for (int i = 0; i < 50 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) ::usleep(20'000);
      reason = describeExit(status);
    } else if (error.code() == DevToolsErrorCode::noReply) {
      reason = "no answer within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.startTimeout).count()) + " s";
    }
    throw platform::Error(std::string(kDevToolsDomain), DevToolsErrorCode::browserGone, reason);
  }
  return browser;
}

DevToolsBrowser::DevToolsBrowser(pid_t pid, int commandFd, int replyFd, EventHandler onEvent)
    : pid_(pid), commandFd_(commandFd), replyFd_(replyFd), onEvent_(std::move(onEvent)) {
  reader_ = std::thread([this] { readLoop(); });
}

DevToolsBrowser::~DevToolsBrowser() {
  {
    std::lock_guard lock(writeMutex_);
    ::close(commandFd_);  // the browser leaves when its command pipe ends
    commandFd_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + kExitGrace;
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    ::usleep(10'000);
  // Whatever is left of the group (helpers, or a browser that did not leave) is killed.
  ::kill(-pid_, SIGKILL);
  if (reaped == 0) ::waitpid(pid_, &status, 0);
  reader_.join();
  ::close(replyFd_);
}

bool DevToolsBrowser::alive() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::shared_future<Json> DevToolsBrowser::send(const std::string& method, Json params, const std::string& sessionId) {
  std::promise<Json> promise;
  std::shared_future<Json> future = promise.get_future().share();
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    if (!alive_) {
      promise.set_exception(std::make_exception_ptr(devToolsError(DevToolsErrorCode::browserGone, "chromium exited")));
      return future;
    }
    id = nextId_++;
    pending_.emplace(id, PendingCommand{std::move(promise), sessionId});
  }
  Json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) message["sessionId"] = sessionId;
  std::string bytes = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  bytes.push_back('\0');
  bool written;
  {
    std::lock_guard lock(writeMutex_);
    written = commandFd_ >= 0 && sendAll(commandFd_, bytes);
  }
  if (!written) failAll("chromium exited");
  return future;
}

Json DevToolsBrowser::call(const std::string& method, Json params, const std::string& sessionId,
                           std::chrono::milliseconds timeout) {
  auto future = send(method, std::move(params), sessionId);
  if (future.wait_for(timeout) != std::future_status::ready)
    throw devToolsError(DevToolsErrorCode::noReply, method + " had no answer in time");
  return future.get();
}

void DevToolsBrowser::failSession(const std::string& sessionId, const std::string& message) {
  std::lock_guard lock(mutex_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.sessionId == sessionId) {
      it->second.promise.set_exception(std::make_exception_ptr(devToolsError(DevToolsErrorCode::sessionGone, message)));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void DevToolsBrowser::failAll(const std::string& message) {
  std::lock_guard lock(mutex_);
  alive_ = false;
  for (auto& [id, command] : pending_)
    command.promise.set_exception(std::make_exception_ptr(devToolsError(DevToolsErrorCode::browserGone, message)));
  pending_.clear();
}

void DevToolsBrowser::readLoop() {
  std::string buffer;
  std::size_t scanned = 0;
  for (;;) {
    std::size_t filled = buffer.size();
    buffer.resize(filled + kReadChunk);
    ssize_t count = ::read(replyFd_, buffer.data() + filled, kReadChunk);
    if (count < 0 && errno == EINTR) {
      buffer.resize(filled);
      continue;
    }
    if (count <= 0) break;
    buffer.resize(filled + static_cast<std::size_t>(count));
    // Messages end in NUL; only the new bytes are searched, so a long message costs one pass.
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\0', scanned)) != std::string::npos; scanned = start) {
      dispatch(std::string_view(buffer).substr(start, end - start));
      start = end + 1;
    }
    buffer.erase(0, start);
    scanned = buffer.size();
  }
  failAll("chromium exited");
}

void DevToolsBrowser::dispatch(std::string_view message) {
  Json parsed;
  try {
    parsed = platform::readJson(message);
  } catch (const std::exception&) {
    return;  // not a message we can read: nothing waits for it by number
  }
  if (!parsed.is_object()) return;
  std::string sessionId = parsed.value("sessionId", std::string());
  auto id = parsed.find("id");
  if (id == parsed.end() || !id->is_number_integer()) {
    if (onEvent_ && parsed.contains("method") && parsed["method"].is_string())
      onEvent_(parsed["method"].get<std::string>(), parsed.value("params", Json::object()), sessionId);
    return;
  }
  std::promise<Json> promise;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(id->get<std::int64_t>());
    if (found == pending_.end()) return;  // its waiter gave up, or its session went
    promise = std::move(found->second.promise);
    pending_.erase(found);
  }
  if (auto error = parsed.find("error"); error != parsed.end() && error->is_object()) {
    promise.set_exception(std::make_exception_ptr(
        devToolsError(error->value("code", 0LL), error->value("message", std::string("DevTools command failed")))));
    return;
  }
  promise.set_value(parsed.value("result", Json::object()));
}

}  // namespace quorlin::render
