#pragma once

#include <functional>
#include <memory>
#include <string>

#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::platform {

class ObserverTable;

// The in-process notification centre: bare names, no payload. Observers run synchronously on the
// poster's thread, in the order they registered. A handler that throws is skipped over; the
// other observers still run and the poster sees nothing. Any thread may post and observe.
//
// The agent has one, built by its composition root and handed to every poster and observer;
// nothing builds one for itself, since a notice posted on one centre is heard only there.
class NotificationCenter {
 public:
  NotificationCenter();
  ~NotificationCenter();
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  void post(const std::string& name);
  // The subscription may outlive the centre.
  [[nodiscard]] Subscription observe(const std::string& name, std::function<void()> handler);

 private:
  std::shared_ptr<ObserverTable> observers_;
};

}  // namespace quorlin::platform
