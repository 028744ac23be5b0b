#pragma once

#include <memory>
#include <string>

#include "QuorlinAgent/apps/AppcastFeed.h"
#include "QuorlinAgent/apps/UpdatableApp.h"
#include "QuorlinAgent/platform/Log.h"

namespace quorlin::apps {

// The desktop's notification service as the update notices use it; the desktop's own (over its
// session bus) comes in from the windows' side.
class UserNotifications {
 public:
  virtual ~UserNotifications() = default;
  // Whether notices may be shown (alerts and badges; no sound). Blocking.
  virtual bool requestAuthorization() = 0;
  // Shows one notice at once. Throws platform::Error when the service refuses it.
  virtual void add(const std::string& identifier, const std::string& title, const std::string& body) = 0;
};

namespace UpdateNotifier {

// The domain of the desktop notification service's refusals.
inline constexpr const char* kErrorDomain = "UpdateNotifier";

// Posts the notice of a new build: title "<display name> <short version> is available", body
// "Open the Quorlin menu bar icon to update.", identifier "update.<app>.<build>". Without
// authorisation it logs "[UpdateNotifier] notifications not authorized — badge only"; a refused
// notice logs "[UpdateNotifier] add failed: <description>". Any thread.
void post(bool granted, UpdatableApp app, const AppcastItem& item, UserNotifications& centre,
          const platform::LogFunction& log);

// The hub's notify function: asks for authorisation and posts, on a task of its own, so the
// main thread never waits for the desktop.
std::function<void(UpdatableApp, const AppcastItem&)> notifyFunction(const std::shared_ptr<UserNotifications>& centre,
                                                                     const platform::LogFunction& log);

}  // namespace UpdateNotifier
}  // namespace quorlin::apps
