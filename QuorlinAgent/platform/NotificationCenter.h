#pragma once

#include <functional>
#include <memory>
#include <string>

#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::platform {

class ObserverTable;

// The in-process notification centre: bare names, no payload. Observers run synchronously on the
// poster's thread, in the order they registered. A handler that throws is skipped over; the
// other observers still run and the poster sees nothing.
class NotificationCenter {
 public:
  static NotificationCenter& shared();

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
