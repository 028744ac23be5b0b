#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::platform {

// The notify centre shared by every process of this user: bare names, no payload, no daemon.
// Each observing process binds one Unix datagram socket "notify-<pid>-<random>.sock" in the
// runtime folder; a post sends the name to every such socket there, this process's own
// included, and removes sockets whose owner is gone. Only datagrams from this user are accepted.
// Delivery is best effort, as on the system it stands in for: a post nobody observes is lost, and
// a receiver that reads nothing for a quarter of a second (a stopped process) misses the post.
//
// The agent has one, built by its composition root with makeForProcess() and handed to every
// poster and observer. Any thread may post and observe.
class CrossProcessNotifications {
 public:
  // The centre of this process, over Paths::runtimeFolder() as it is now; without a usable
  // runtime folder posts reach this process's observers only. Its socket is also removed when
  // the process exits, as its owner, the composition root, is never destroyed. Once per process:
  // of several, only the last to start observing has its socket removed at exit.
  static std::shared_ptr<CrossProcessNotifications> makeForProcess();

  // A centre over `folder`; nothing means in-process only. Its socket goes with the centre.
  explicit CrossProcessNotifications(std::optional<std::filesystem::path> folder);
  ~CrossProcessNotifications();
  CrossProcessNotifications(const CrossProcessNotifications&) = delete;
  CrossProcessNotifications& operator=(const CrossProcessNotifications&) = delete;

  // Never fails; waits at most a quarter of a second for a receiver whose queue is full. Names
  // over kMaxNameBytes are not sent.
  void post(const std::string& name);

  // Handlers run on the centre's receiver thread (one thread, one handler at a time, in the order
  // the names arrived), which starts with the first observer. The subscription may outlive the
  // centre.
  [[nodiscard]] Subscription observe(const std::string& name, std::function<void()> handler);

  // The socket this centre receives on, once an observer made it bind one.
  std::optional<std::filesystem::path> socketPath() const;

  static constexpr std::size_t kMaxNameBytes = 4096;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorlin::platform
