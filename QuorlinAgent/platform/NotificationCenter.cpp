/*
 * Forwards posting and observing to one ObserverTable, held by shared pointer so subscriptions can
 * outlive the centre.
 */
#include "QuorlinAgent/platform/NotificationCenter.h"

#include "QuorlinAgent/platform/ObserverTable.h"

namespace quorlin::platform {

// The table's add uses weak_from_this, which needs the table owned by a shared_ptr.
NotificationCenter::NotificationCenter() : observers_(std::make_shared<ObserverTable>()) {}

NotificationCenter::~NotificationCenter() = default;

void NotificationCenter::post(const std::string& name) { observers_->deliver(name); }

Subscription NotificationCenter::observe(const std::string& name, std::function<void()> handler) {
  return observers_->add(name, std::move(handler));
}

}  // namespace quorlin::platform
