#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/apps/SelfUpdater.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::apps {

// The agent's thin layer over its own updater: the updater is made always and started only when
// the agent's bundle names a feed; a check the user asks for runs when the updater may check,
// and a short-lived checking flag serves the views.
//
// Threading: a main-thread object.
class UpdaterController : public std::enable_shared_from_this<UpdaterController> {
 public:
  static constexpr const char* kIsChecking = "isChecking";

  struct Dependencies {
    // The running agent's bundle and its Info.plist; nothing outside a bundle.
    std::optional<std::filesystem::path> bundle;
    std::optional<BundleInfo> info;
    // Builds the updater for a feed address (empty when there is none).
    std::function<std::shared_ptr<SelfUpdater>(const std::string& feedURL)> makeUpdater;
    platform::LogFunction log;
    // Runs `job` on the main thread after `delay` (the 2-second reset of isChecking).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> job)> after;
  };
  // Builds the updater at once and starts it when the bundle names a feed (logged either way).
  static std::shared_ptr<UpdaterController> make(Dependencies dependencies);

  // Whether the Info.plist's feed value is text with something left once blanks and tabs are
  // trimmed from both ends.
  static bool hasFeedURL(const std::optional<BundleInfo>& info);
  // The updater's feed address, else the Info.plist's value untrimmed, else "<no feed URL>".
  std::string feedDescription() const;

  // Whether this agent replaces itself with newer builds: it runs from a bundle that names a feed.
  // A build tree never does; the consent and the automatic-update switch mean nothing there.
  bool canUpdateItself() const { return canUpdateItself_; }

  bool isChecking() const { return isChecking_; }
  [[nodiscard]] platform::Subscription observe(const std::string& property, std::function<void()> handler);
  // A user-initiated check: ignored (and logged) when the updater may not check now; else
  // isChecking is true for 2 seconds while the updater checks.
  void checkForUpdates();

  const std::shared_ptr<SelfUpdater>& updater() const { return updater_; }

 private:
  explicit UpdaterController(Dependencies dependencies);
  void setChecking(bool checking);

  Dependencies dependencies_;
  const bool canUpdateItself_;
  std::shared_ptr<SelfUpdater> updater_;
  bool isChecking_ = false;
  std::shared_ptr<platform::ObserverTable> observers_ = std::make_shared<platform::ObserverTable>();
};

// The one-time question whether the agent may install its updates automatically.
class UpdateAlerts {
 public:
  virtual ~UpdateAlerts() = default;
  // Shows the alert modally; true for the first button ("Keep Automatic Updates"), false for
  // any other answer, nothing when no alert can be shown (headless).
  virtual std::optional<bool> runConsentAlert(const std::string& message, const std::string& informative,
                                              const std::string& firstButton, const std::string& secondButton) = 0;
};

namespace UpdateConsent {

inline constexpr const char* kShownKey = "updateConsent.shown";

// Unless the agent cannot update itself or "updateConsent.shown" is true: runs the alert; when it was answered, writes
// the key, sets automatic downloads to the answer and logs "[UpdateConsent] auto-updates accepted" or "… declined".
// Without alerts, or when none could be shown, nothing is written.
void presentIfNeeded(UpdaterController& updater, platform::Defaults& defaults, UpdateAlerts* alerts,
                     const platform::LogFunction& log = platform::shellLogFunction());

}  // namespace UpdateConsent
}  // namespace quorlin::apps
