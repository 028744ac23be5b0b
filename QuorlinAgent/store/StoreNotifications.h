#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "QuorlinAgent/platform/CrossProcessNotifications.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::store {

// One owner's rows in one area of the shared database, as named in change notifications.
class StoreScope {
 public:
  enum class Area { gravellion, lumtara, recents };

  static StoreScope gravellion(std::string ownerID) { return {Area::gravellion, std::move(ownerID)}; }
  static StoreScope lumtara(std::string ownerID) { return {Area::lumtara, std::move(ownerID)}; }
  static StoreScope recents(std::string userID) { return {Area::recents, std::move(userID)}; }

  Area area() const { return area_; }
  // The owner id (gravellion, lumtara) or user id (recents).
  const std::string& id() const { return id_; }

  // "com.quorlin.store.<area>.<id>.changed", the id taken as it is.
  std::string notificationName() const;

  bool operator==(const StoreScope&) const = default;

 private:
  StoreScope(Area area, std::string id) : area_(area), id_(std::move(id)) {}
  Area area_;
  std::string id_;
};

// Change notifications of the shared database, for every process of the user, through the
// cross-process centre the caller gives: the agent's own, which its composition root built.
namespace StoreNotifications {

// One registration. It stays in force until cancel(); when its last reference is dropped first,
// deliveries find no observer and do nothing, so a handler never outlives what it captured.
class Observer {
 public:
  Observer(std::string name, std::function<void()> handler) : name(std::move(name)), handler(std::move(handler)) {}

  const std::string name;
  const std::function<void()> handler;

 private:
  friend void cancel(const std::shared_ptr<Observer>& observer);
  friend std::shared_ptr<Observer> observe(platform::CrossProcessNotifications& crossProcess, const StoreScope& scope,
                                           std::function<void()> handler);
  std::mutex mutex_;  // orders a delivery's hand-off to the main thread against cancel()
  bool cancelled_ = false;
  platform::Subscription subscription_;
};

// Sends the scope's name to every observer of this user, in this process and others. Never
// fails; a post nobody observes is lost.
void post(platform::CrossProcessNotifications& crossProcess, const StoreScope& scope);

// Each delivery runs `handler` once on the main thread (MainExecutor::shared()), after the post
// has returned, in the order the deliveries arrived. The registration holds nothing of the
// centre, which it may outlive.
std::shared_ptr<Observer> observe(platform::CrossProcessNotifications& crossProcess, const StoreScope& scope,
                                  std::function<void()> handler);

// No new delivery runs the handler after this returns; one already queued for the main thread
// still runs once. Cancelling twice, or a null observer, does nothing.
void cancel(const std::shared_ptr<Observer>& observer);

}  // namespace StoreNotifications
}  // namespace quorlin::store
