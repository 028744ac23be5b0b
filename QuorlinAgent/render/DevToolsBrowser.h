#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "QuorlinAgent/platform/Json.h"

namespace quorlin::render {

// The error domain of failed DevTools commands: a command's own error carries Chromium's code
// and message; a lost connection, a gone page and a command without reply in time have theirs.
inline constexpr std::string_view kDevToolsDomain = "DevTools";
namespace DevToolsErrorCode {
inline constexpr long long browserGone = 1;
inline constexpr long long sessionGone = 2;
inline constexpr long long noReply = 3;
}  // namespace DevToolsErrorCode

// One headless Chromium started with posix_spawn and driven over --remote-debugging-pipe: it
// reads commands on its fd 3 (a socket) and writes replies and events on its fd 4 (a pipe), each one JSON text ended
// by a NUL byte. No debugging port is opened. The browser runs in a process group of its own and
// ends when the pipe closes, so it goes with this process however that ends; dropping the object
// closes the pipe, kills what is left of the group and reaps it. Any thread may send; replies and
// events are read on a thread of the object's own.
class DevToolsBrowser {
 public:
  struct LaunchOptions {
    std::filesystem::path executable;
    std::filesystem::path profile;  // the user data folder
    bool sandbox = true;
    std::chrono::milliseconds startTimeout{30'000};
  };
  // Chromium's events: method, params, and the session they belong to ("" for the browser).
  using EventHandler =
      std::function<void(const std::string& method, const platform::Json& params, const std::string& sessionId)>;

  // `configured` (QUORLIN_CHROMIUM, "chromium" by default: a path, or a name looked up on PATH):
  // an executable file, or nothing.
  static std::optional<std::filesystem::path> findExecutable(const std::string& configured);

  // Starts the browser and waits for its first reply. Throws platform::Error with a readable
  // reason when it cannot be started or does not answer within the start timeout. `onEvent` is
  // called on the reader thread and must not block.
  static std::shared_ptr<DevToolsBrowser> launch(const LaunchOptions& options, EventHandler onEvent);

  ~DevToolsBrowser();
  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  // Sends one command; the future yields its "result" object or throws platform::Error.
  std::shared_future<platform::Json> send(const std::string& method, platform::Json params,
                                          const std::string& sessionId = {});
  // send and wait at most `timeout` (DevToolsErrorCode::noReply after it; the reply is dropped).
  platform::Json call(const std::string& method, platform::Json params, const std::string& sessionId,
                      std::chrono::milliseconds timeout);

  // Fails every command of the session still waiting for its reply.
  void failSession(const std::string& sessionId, const std::string& message);

  bool alive() const;
  pid_t processID() const { return pid_; }

  DevToolsBrowser(pid_t pid, int commandFd, int replyFd, EventHandler onEvent);

 private:
  struct PendingCommand {
    std::promise<platform::Json> promise;
    std::string sessionId;
  };
  void readLoop();
  void dispatch(std::string_view message);
  void failAll(const std::string& message);

  const pid_t pid_;
  int commandFd_;
  const int replyFd_;
  const EventHandler onEvent_;

  mutable std::mutex mutex_;
  std::mutex writeMutex_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, PendingCommand> pending_;
  bool alive_ = true;
  std::thread reader_;
};

}  // namespace quorlin::render
