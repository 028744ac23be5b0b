#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace quorlin::platform {

// One running agent per user, and the hand-off of URLs to it: the lock file "agent.lock" and the
// control socket "agent.sock" in the runtime folder, and a lock file "agent.lock" in the
// application group's container. A second start (`QuorlinAgent --open-url
// URL`) hands its URL over and exits. Peers of another user are refused; a URL is at most
// kMaxURLBytes; a connection that sends nothing for a few seconds is closed.
class SingleInstance {
 public:
  // Why acquire gave no instance.
  struct Refusal {
    enum class Kind {
      held,      // another agent of this user holds a lock: it runs
      unusable,  // a lock cannot be taken at all: no agent may be running
    };
    Kind kind = Kind::held;
    // The folder of the lock: the runtime folder, or the application group's container.
    std::filesystem::path folder;
    // Why the lock cannot be taken, naming what failed; empty when held.
    std::string reason;
  };

  // Takes the lock of the runtime folder (made private first) and that of the application
  // group's container when it is usable, so one HOME runs one agent whatever its runtime folder,
  // and starts listening; nullptr otherwise, with `refusal` (when given) telling which and why.
  // `onURL` runs on the listener's own thread.
  static std::unique_ptr<SingleInstance> acquire(std::function<void(std::string url)> onURL,
                                                 Refusal* refusal = nullptr);

  // Sends `url` to the running agent; false when none answers (within a few seconds) or the URL
  // is empty or too long.
  static bool handOff(const std::string& url);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  static constexpr std::size_t kMaxURLBytes = 64 * 1024;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Registers the agent for the "quorlin" and "lumtara-player" URL schemes: writes
// $XDG_DATA_HOME/applications/quorlin-agent-url.desktop (Exec=<executablePath> --open-url %u)
// and, when xdg-mime is installed, makes it the default handler (bounded; its failure ignored).
// False when the entry cannot be written or the path cannot be expressed in it.
bool installURLSchemeHandler(const std::string& executablePath);

}  // namespace quorlin::platform
