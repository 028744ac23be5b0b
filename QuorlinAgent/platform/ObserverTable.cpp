#include "QuorlinAgent/platform/ObserverTable.h"

#include <algorithm>

namespace quorlin::platform {

Subscription ObserverTable::add(const std::string& name, std::function<void()> handler) {
  auto registration = std::make_shared<Registration>(std::move(handler));
  {
    std::lock_guard lock(mutex_);
    byName_[name].push_back(registration);
  }
  // The subscription may outlive the table: it then only has to stop its handler.
  return Subscription([weakTable = weak_from_this(), name, registration] {
    {
      std::lock_guard lock(registration->mutex);
      registration->active = false;
    }
    if (auto table = weakTable.lock()) table->remove(name, registration);
  });
}

void ObserverTable::remove(const std::string& name, const std::shared_ptr<Registration>& registration) {
  std::lock_guard lock(mutex_);
  auto found = byName_.find(name);
  if (found == byName_.end()) return;
  auto& list = found->second;
  list.erase(std::remove(list.begin(), list.end(), registration), list.end());
  if (list.empty()) byName_.erase(found);
}

void ObserverTable::deliver(const std::string& name) {
  std::vector<std::shared_ptr<Registration>> targets;
  {
    std::lock_guard lock(mutex_);
    auto found = byName_.find(name);
    if (found == byName_.end()) return;
    targets = found->second;
  }
  for (auto& registration : targets) {
    {
      std::lock_guard lock(registration->mutex);
      if (!registration->active) continue;
    }
    try {
      registration->handler();
    } catch (...) {
      // One faulty observer must not keep the others from hearing the news, nor fail the poster.
    }
  }
}

}  // namespace quorlin::platform
