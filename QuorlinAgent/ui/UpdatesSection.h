#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"

namespace quorlin::ui {

// Whether the user pressed "Check for Updates…": from then on the list's header says what the
// checks found. Shared by the button and every drawing of the list.
struct UpdateCheckFeedback {
  bool asked = false;
};

struct UpdateActions {
  std::shared_ptr<apps::UpdateHub> hub;
  std::shared_ptr<apps::UpdaterController> updater;
  // Opens a product so that it updates itself.
  std::function<void(apps::UpdatableApp)> openProduct;
  // Opens a release-notes page in the browser.
  std::function<void(const std::string&)> openLink;
  std::shared_ptr<UpdateCheckFeedback> feedback = std::make_shared<UpdateCheckFeedback>();
};

// The panel's update list: the header "Updates" with a spinner while the hub checks (and, once the
// user asked for a check, what it found), then one row per state of the hub: the application's
// name and version, and at the right its status or the controls of an offered update, which go
// on a line below the name when the row would be wider than the panel. Drawn from the hub as it
// is now; the panel draws it again when the hub or the controller changes.
QWidget* makeUpdatesSection(const UpdateActions& actions);
// The footer's "Check for Updates…" button; "Checking…" with a turning icon while the hub checks.
QWidget* makeUpdateMenuButton(const UpdateActions& actions);

}  // namespace quorlin::ui
