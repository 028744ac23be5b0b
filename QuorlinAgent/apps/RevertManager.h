#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "QuorlinAgent/apps/AppInstaller.h"
#include "QuorlinAgent/apps/AppcastFeed.h"
#include "QuorlinAgent/apps/InstallPhase.h"
#include "QuorlinAgent/apps/UpdatableApp.h"
#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::apps {

// Puts an older release of one of the three applications back: downloads its image from the
// checklist web site, installs it over the current copy with an installer of its own, records
// the replaced build as skipped and, for the agent, starts the installed agent and quits. Its
// only state is one phase per application, which the revert section shows under each row.
//
// Threading: a main-thread object. The install runs on a task; its progress and outcome come
// back to the main thread. A revert of an application whose phase is busy does nothing, so one
// application never has two reverts writing its bundle.
class RevertManager : public std::enable_shared_from_this<RevertManager> {
 public:
  static constexpr const char* kPhase = "phase";

  struct Dependencies {
    std::shared_ptr<UpdateHub> hub;
    std::shared_ptr<platform::Defaults> defaults;
    std::shared_ptr<AppInstaller> installer;
    // Whether a process of this user runs an executable inside a bundle with this identifier.
    std::function<bool(std::string_view identifier)> isRunning;
    // The current bundle: the agent's own, or the product's registered handler.
    std::function<std::optional<std::filesystem::path>(UpdatableApp)> bundleURL;
    // Starts the installed agent as a new instance and ends this one; throws when it cannot start.
    std::function<void(const std::filesystem::path& bundle)> relaunchAgent;
  };
  // Over `hub` (the process's update hub): the standard defaults, an installer on the
  // previsualisation API base, the process table, the bundle locator and the agent relauncher.
  static std::shared_ptr<RevertManager> make(std::shared_ptr<UpdateHub> hub);
  static std::shared_ptr<RevertManager> make(Dependencies dependencies);

  const std::map<UpdatableApp, InstallPhase>& phase() const { return phase_; }
  [[nodiscard]] platform::Subscription observe(const std::string& property, std::function<void()> handler);

  // Installs `item`'s release (only its short version is used) and, on success, records
  // `skipBuild` as skipped. Never fails: every outcome ends in the application's phase.
  void revert(UpdatableApp app, const AppcastItem& item, std::optional<std::int64_t> skipBuild);
  // The status line under the application's row: InstallPhase::label, idle when no entry.
  std::optional<std::string> label(UpdatableApp app) const;

 private:
  explicit RevertManager(Dependencies dependencies);
  void updatePhase(UpdatableApp app, const InstallPhase& phase);
  void recordSkip(UpdatableApp app, std::int64_t build);

  Dependencies dependencies_;
  std::map<UpdatableApp, InstallPhase> phase_;
  std::shared_ptr<platform::ObserverTable> observers_ = std::make_shared<platform::ObserverTable>();
};

// Whether a process of this user runs an executable that lies in a bundle whose Info.plist
// names `identifier` (read from /proc).
bool isBundleRunning(std::string_view identifier);

}  // namespace quorlin::apps
