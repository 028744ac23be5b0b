#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/lumtara/PlayerLaunchStatus.h"
#include "QuorlinAgent/lumtara/PlayerLauncher.h"
#include "QuorlinAgent/platform/Background.h"
#include "QuorlinAgent/platform/MainTimer.h"
#include "QuorlinAgent/platform/PropertyObservers.h"

namespace quorlin::app {

// The tray panel's row that starts the Lumtara Player for an administrator: one button and the
// shared Player status line. A click asks the launcher (which waits for the Player's ping, so
// off the main thread) and turns a start into a progress text shown for 60 seconds, unless a
// notice of the launcher replaced it meanwhile. Main thread only; the click's work outlives the
// panel.
class PlayerLaunchRowModel : public std::enable_shared_from_this<PlayerLaunchRowModel> {
 public:
  static constexpr const char* kTitle = "Open Lumtara Player";
  static constexpr const char* kStarting = "Starting the Lumtara Player\u2026";
  static constexpr const char* kStillStarting = "Lumtara Player is still starting\u2026";
  static constexpr std::chrono::seconds kShownFor{60};
  static constexpr const char* kBusy = "busy";

  // Blocking: the process's PlayerLauncher::launch("menubar", false) in the agent.
  using Launch = std::function<lumtara::PlayerLauncher::Outcome()>;

  static std::shared_ptr<PlayerLaunchRowModel> make(lumtara::PlayerLaunchStatus& status, Launch launch,
                                                    platform::Background background = platform::poolBackground(),
                                                    platform::MainTimer timer = platform::systemMainTimer());

  bool busy() const { return busy_; }
  const std::optional<std::string>& line() const { return status_.line(); }
  void press();

  // Runs after a change of busy; the status line has its own observers.
  [[nodiscard]] platform::Subscription observe(std::function<void()> handler) {
    return observers_.observe(kBusy, std::move(handler));
  }

 private:
  PlayerLaunchRowModel(lumtara::PlayerLaunchStatus& status, Launch launch, platform::Background background,
                       platform::MainTimer timer);
  void finished(const lumtara::PlayerLauncher::Outcome& outcome);
  void setBusy(bool busy) { observers_.assign(kBusy, busy_, busy); }

  lumtara::PlayerLaunchStatus& status_;
  Launch launch_;
  platform::Background background_;
  platform::MainTimer timer_;
  bool busy_ = false;
  platform::Subscription clear_;
  platform::PropertyObservers observers_;
};

}  // namespace quorlin::app
