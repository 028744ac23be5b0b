#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QuorlinAgent/apps/AppcastFeed.h"
#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/apps/UpdatableApp.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Subscription.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::apps {

// The verdict of a check for one installed application.
struct UpdateStatus {
  enum class Kind { available, availableInStore, upToDate, unknown };
  Kind kind = Kind::unknown;
  std::optional<AppcastItem> item;  // available, availableInStore
  // unknown: why, in words for the user (the feed could not be read, or the agent's newest entry
  // names nothing to download).
  std::optional<std::string> problem;
  bool operator==(const UpdateStatus&) const = default;
};

// One row of the hub's list, identified by its application.
struct AppUpdateState {
  UpdatableApp app;
  std::string installedShortVersion;
  UpdateStatus status;
  bool operator==(const AppUpdateState&) const = default;
};

// Decides for every installed application whether a newer release exists and publishes one
// state per application, in the order agent, Lumtara, Gravellion. Remembers skipped builds
// ("updateSkip.<app>") and announces each new direct build once ("updatePing.<app>.<build>").
//
// Threading: a main-thread object (every member but check() runs there); the feed requests of one
// check run concurrently on the task pool and their results come back to the main thread.
//
//   auto hub = UpdateHub::make(dependencies);
//   auto subscription = hub->observe(UpdateHub::kStates, [&] { redraw(hub->states()); });
//   hub->startAutoCheck(std::chrono::seconds(21600));
class UpdateHub : public std::enable_shared_from_this<UpdateHub> {
 public:
  static constexpr const char* kStates = "states";
  static constexpr const char* kIsChecking = "isChecking";

  using Notify = std::function<void(UpdatableApp, const AppcastItem&)>;
  // Sleeps the interval or until `stop`; false when stopped early.
  using Sleep = std::function<bool(std::chrono::steady_clock::duration, std::stop_token)>;

  struct Dependencies {
    AppcastFeed feed;
    std::function<std::vector<InstalledAppInfo>()> installed;
    Notify notify;
    std::shared_ptr<platform::Defaults> defaults;
    platform::LogFunction log;
    // The feed address of each application: appcastURL on the configured base in the agent.
    std::function<std::string(UpdatableApp)> feedURL;
    Sleep sleep = [](std::chrono::steady_clock::duration d, std::stop_token stop) {
      return platform::sleepFor(d, stop);
    };
  };

  static std::shared_ptr<UpdateHub> make(Dependencies dependencies);

  ~UpdateHub();
  UpdateHub(const UpdateHub&) = delete;
  UpdateHub& operator=(const UpdateHub&) = delete;

  const std::vector<AppUpdateState>& states() const { return states_; }
  bool isChecking() const { return isChecking_; }
  // True when a state is `available`; `availableInStore` does not count.
  bool hasUpdateAvailable() const;
  // Observers run on the main thread after the property changed.
  [[nodiscard]] platform::Subscription observe(const std::string& property, std::function<void()> handler);

  // Starts one check of every installed application; `finished` runs on the main thread after
  // its states are published and its notices handed out. Never fails. Two checks may overlap:
  // each publishes its own result and isChecking turns false when the first one ends.
  void checkAll(std::function<void()> finished = {});
  // The state of one application; blocking, any thread, never fails.
  AppUpdateState check(const InstalledAppInfo& info) const;
  // Records `build` as skipped for `app` and filters the current states again at once.
  void skip(UpdatableApp app, std::int64_t build);

  // Cancels an earlier loop and starts one that checks at once, then `interval` after the end of
  // each check, until cancelled. The loop holds the hub weakly.
  void startAutoCheck(std::chrono::steady_clock::duration interval);
  // Cancels the loop and waits (a few seconds at most) until it has returned.
  void stopAutoCheck();

 private:
  explicit UpdateHub(Dependencies dependencies);
  AppUpdateState applySkipRule(AppUpdateState state);
  void notifyNewUpdates();
  void publishStates(std::vector<AppUpdateState> states);
  void setChecking(bool checking);

  Dependencies dependencies_;
  std::vector<AppUpdateState> states_;
  bool isChecking_ = false;
  platform::Task autoCheckTask_;
  std::shared_ptr<platform::ObserverTable> observers_ = std::make_shared<platform::ObserverTable>();
};

// The defaults keys of the hub.
std::string updateSkipKey(UpdatableApp app);
std::string updatePingKey(UpdatableApp app, std::int64_t build);

}  // namespace quorlin::apps
