#pragma once

#include <QWidget>
#include <memory>

#include "QuorlinAgent/app/PlayerLaunchRowModel.h"

namespace quorlin::ui {

// The panel's "Open Lumtara Player" row as the model is now; the panel draws it again when the
// model or the Player status changes.
QWidget* makePlayerRow(const std::shared_ptr<app::PlayerLaunchRowModel>& model);

}  // namespace quorlin::ui
