/*
 * Handles a click on the Player row. press marks the row busy, clears the shared status line and
 * runs the blocking launch on the background. finished then takes the outcome back on the main
 * thread. A start or a still-starting outcome becomes a progress text that a timer removes after
 * kShownFor; any other outcome ends busy at once and leaves the status line as it is.
 */
#include "QuorlinAgent/app/PlayerLaunchRowModel.h"

#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::app {

using Case = lumtara::PlayerLauncher::Outcome::Case;

std::shared_ptr<PlayerLaunchRowModel> PlayerLaunchRowModel::make(lumtara::PlayerLaunchStatus& status, Launch launch,
                                                                 platform::Background background,
                                                                 platform::MainTimer timer) {
  return std::shared_ptr<PlayerLaunchRowModel>(
      new PlayerLaunchRowModel(status, std::move(launch), std::move(background), std::move(timer)));
}

PlayerLaunchRowModel::PlayerLaunchRowModel(lumtara::PlayerLaunchStatus& status, Launch launch,
                                           platform::Background background, platform::MainTimer timer)
    : status_(status), launch_(std::move(launch)), background_(std::move(background)), timer_(std::move(timer)) {}

void PlayerLaunchRowModel::press() {
  // A second click is ignored while a launch or its shown text is in progress; busy stays true
  // until a non-start outcome arrives or the timer below fires.
  if (busy_) return;
  setBusy(true);
  // Clears a line left by an earlier click so it does not show during this launch.
  status_.setLine(std::nullopt);
  // Held strongly: the click's work ends even when the panel closed meanwhile.
  auto self = shared_from_this();
  background_([self] {
    auto outcome = self->launch_();
    platform::MainExecutor::shared().post([self, outcome] { self->finished(outcome); });
  });
}

void PlayerLaunchRowModel::finished(const lumtara::PlayerLauncher::Outcome& outcome) {
  const char* progress = nullptr;
  if (outcome.kind == Case::openedPackaged || outcome.kind == Case::spawnedDev) progress = kStarting;
  if (outcome.kind == Case::stillStarting) progress = kStillStarting;
  if (!progress) {
    setBusy(false);
    return;
  }
  status_.setLine(std::string(progress));
  // Noted so the timer clears only its own text: if another notice replaced the line within those
  // 60 seconds, the comparison fails and that notice stays.
  auto noted = status_.line();
  auto self = shared_from_this();
  clear_ = timer_(kShownFor, [self, noted] {
    if (self->status_.line() == noted) self->status_.setLine(std::nullopt);
    // Busy ends here even when the line was replaced, so the button comes back after kShownFor
    // either way.
    self->setBusy(false);
  });
}

}  // namespace quorlin::app
