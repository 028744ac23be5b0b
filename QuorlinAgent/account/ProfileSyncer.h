#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/NotificationCenter.h"

namespace quorlin::account {

// Keeps the MCP access flag in step with the account's profile on the checklist web service:
// a granted profile sets the flag for the signed-in user, every other outcome stores false.
// It asks on a timer that backs off while nothing changes, at once after every sign-in change,
// and whenever asked; when the stored value changes it tells its owner.
class ProfileSyncer {
 public:
  // Sleeps `seconds` or until `stop` is requested; false when cut short.
  using Sleeper = std::function<bool(std::chrono::duration<double> seconds, std::stop_token stop)>;

  struct StartArguments {
    std::shared_ptr<account::AccessGate> gate;
    BearerFunction bearer;
    std::function<std::optional<std::string>()> currentUserID;
    std::string profileURL;
    double interval = 300;      // seconds, > 0
    double maxInterval = 3600;  // seconds, >= interval
    platform::SendFunction runner;
    platform::LogFunction log;
    std::function<void(bool)> onAccessFlip;  // may be empty; called from any thread
  };

  // `center` carries the auth-changed notification; `sleeper` paces the poll loop.
  explicit ProfileSyncer(platform::NotificationCenter& center, Sleeper sleeper = {});
  ~ProfileSyncer();
  ProfileSyncer(const ProfileSyncer&) = delete;
  ProfileSyncer& operator=(const ProfileSyncer&) = delete;

  // Stops any previous run, drops a flag that does not belong to the signed-in user, starts
  // observing sign-in changes and starts the poll loop; no sync runs during the call. Throws
  // std::invalid_argument when the intervals break their preconditions.
  void start(StartArguments arguments);
  // Ends the loop (waiting for it) and the observer; a sync still under way drops its result.
  void stop();
  // Runs one sync in a task of its own and returns at once; nothing when stopped.
  void refreshNow();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorlin::account
