#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"

namespace quorlin::ui {

struct UpdateActions {
  std::shared_ptr<apps::UpdateHub> hub;
  std::shared_ptr<apps::UpdaterController> updater;
  // Opens a product so that it updates itself.
  std::function<void(apps::UpdatableApp)> openProduct;
  // Opens a release-notes page in the browser.
  std::function<void(const std::string&)> openLink;
};

// The panel's update list: the header "Updates" with a spinner while the hub checks, then one row
// per state of the hub. Drawn from the hub as it is now; the panel draws it again when the hub
// or the controller changes.
QWidget* makeUpdatesSection(const UpdateActions& actions);
// The footer's "Check for Updates…" button.
QWidget* makeUpdateMenuButton(const UpdateActions& actions);

}  // namespace quorlin::ui
