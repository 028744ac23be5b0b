#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::platform {

// The observers of one notification centre, by name. Shared by the in-process and the
// cross-process centres so that both keep the same promise: once a subscription is reset, no new
// call of its handler starts (a delivery already under way on another thread may still finish
// its call; waiting for it could deadlock a caller that holds a lock the handler wants). Handlers are called without
// any lock held, so a handler may post, observe or reset subscriptions, its own included.
class ObserverTable : public std::enable_shared_from_this<ObserverTable> {
 public:
  Subscription add(const std::string& name, std::function<void()> handler);
  // Calls the handlers registered for `name` on this thread, in the order they registered.
  void deliver(const std::string& name);

 private:
  struct Registration {
    explicit Registration(std::function<void()> handler) : handler(std::move(handler)) {}
    std::mutex mutex;
    bool active = true;
    const std::function<void()> handler;
  };

  void remove(const std::string& name, const std::shared_ptr<Registration>& registration);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::shared_ptr<Registration>>> byName_;
};

}  // namespace quorlin::platform
