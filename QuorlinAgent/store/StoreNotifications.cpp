/*
 * Turns a store scope into its notification name and ties posts and observations of that name to
 * the caller's cross-process centre. observe() builds the Observer, subscribes with a callback
 * that holds it only weakly, then stores the subscription under the observer's mutex. cancel()
 * sets the flag and takes the subscription under that same mutex, so a delivery either hands off
 * before cancel() finishes or finds the flag set.
 */
#include "QuorlinAgent/store/StoreNotifications.h"

#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::store {

std::string StoreScope::notificationName() const {
  const char* prefix = "com.quorlin.store.gravellion.";
  if (area_ == Area::lumtara) prefix = "com.quorlin.store.lumtara.";
  if (area_ == Area::recents) prefix = "com.quorlin.store.recents.";
  return prefix + id_ + ".changed";
}

namespace StoreNotifications {

void post(platform::CrossProcessNotifications& crossProcess, const StoreScope& scope) {
  crossProcess.post(scope.notificationName());
}

std::shared_ptr<Observer> observe(platform::CrossProcessNotifications& crossProcess, const StoreScope& scope,
                                  std::function<void()> handler) {
  auto observer = std::make_shared<Observer>(scope.notificationName(), std::move(handler));
  // The centre holds the observer weakly: a delivery for an observer nobody holds any more does
  // nothing, rather than calling into whatever its handler captured.
  std::weak_ptr<Observer> weakObserver = observer;
  auto subscription = crossProcess.observe(observer->name, [weakObserver] {
    auto strong = weakObserver.lock();
    if (!strong) return;
    std::lock_guard lock(strong->mutex_);
    if (strong->cancelled_) return;
    // The strong copy captured here keeps the observer alive until the queued handler runs, even
    // if its last outside reference is dropped meanwhile.
    platform::MainExecutor::shared().post([strong] { strong->handler(); });
  });
  std::lock_guard lock(observer->mutex_);
  observer->subscription_ = std::move(subscription);
  return observer;
}

void cancel(const std::shared_ptr<Observer>& observer) {
  if (!observer) return;
  platform::Subscription ended;
  {
    std::lock_guard lock(observer->mutex_);
    observer->cancelled_ = true;
    ended = std::move(observer->subscription_);
  }
  // Ended after the lock is released, so the mutex a delivery also takes is not held while the
  // subscription is torn down.
  ended.reset();
}

}  // namespace StoreNotifications
}  // namespace quorlin::store
