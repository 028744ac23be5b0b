#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/apps/AppInstaller.h"
#include "QuorlinAgent/apps/InstallPhase.h"
#include "QuorlinAgent/apps/UpdatableApp.h"
#include "QuorlinAgent/platform/ObserverTable.h"
#include "QuorlinAgent/platform/Subscription.h"

namespace quorlin::apps {

// What the tray panel's product rows stand on: whether each product is installed, and how far a
// first installation started from the panel has come. Products are UpdatableApp::lumtara and
// UpdatableApp::gravellion; the agent has no row here.
//
// Threading: a main-thread object; installations run on tasks and their progress comes back to
// the main thread, one job per report, in report order.
//
//   auto state = InstallState::make(configuration);
//   auto s = state->observe(InstallState::kPhase, [&] { row.setText(state->statusText(UpdatableApp::lumtara)); });
//   state->refreshInstalled();
//   state->install(UpdatableApp::lumtara);
class InstallState : public std::enable_shared_from_this<InstallState> {
 public:
  static constexpr const char* kPhase = "phase";
  static constexpr const char* kInstalled = "installed";
  // The products in the panel's order.
  static constexpr UpdatableApp kProducts[] = {UpdatableApp::gravellion, UpdatableApp::lumtara};

  struct Dependencies {
    std::shared_ptr<AppInstaller> installer;
    std::function<bool(UpdatableApp)> isInstalled;
    // Waits after a finished install before the row comes to rest (1.2 s); tests pass their own.
    std::function<void(std::function<void()>)> afterDoneDelay;
  };
  // The installer of the configuration (AppInstaller), AppLinks, a 1.2 s wait.
  static std::shared_ptr<InstallState> make(const UpdateConfiguration& configuration);
  static std::shared_ptr<InstallState> make(Dependencies dependencies);

  const std::map<UpdatableApp, InstallPhase>& phase() const { return phase_; }
  const std::map<UpdatableApp, bool>& installed() const { return installed_; }
  [[nodiscard]] platform::Subscription observe(const std::string& property, std::function<void()> handler);

  // Sets installed[product] for gravellion, then lumtara; each a change of its own.
  void refreshInstalled();
  bool isBusy(UpdatableApp product) const;
  // Starts a first installation unless one of that product is busy: downloading(0) at once, then
  // the installer's phases, installed = true and, 1.2 s later, idle; or failed with the error's
  // description.
  void install(UpdatableApp product);
  void update(UpdatableApp product, const InstallPhase& phase);
  std::optional<std::string> statusText(UpdatableApp product) const;
  // The fraction while downloading; nothing otherwise.
  std::optional<double> progress(UpdatableApp product) const;

  // <base>/api/v1/download/<raw value>.
  static std::string downloadURL(const std::string& base, UpdatableApp product);

 private:
  explicit InstallState(Dependencies dependencies);
  InstallPhase phaseOf(UpdatableApp product) const;

  Dependencies dependencies_;
  std::map<UpdatableApp, InstallPhase> phase_;
  std::map<UpdatableApp, bool> installed_;
  std::shared_ptr<platform::ObserverTable> observers_ = std::make_shared<platform::ObserverTable>();
};

}  // namespace quorlin::apps
