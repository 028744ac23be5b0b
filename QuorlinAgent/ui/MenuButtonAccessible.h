#pragma once

#include <QString>

class QToolButton;

namespace quorlin::ui {

// A tool button found by `objectName` that opens its menu (the caller's to set) as soon as it is
// pressed, named `accessibleName` for assistive technologies. It offers them the one action of a
// button with a menu, which opens the menu as Space does: Qt's own interface offers that action
// for such a button and does nothing when it is triggered. Main thread.
QToolButton* menuButton(const QString& objectName, const QString& accessibleName);

}  // namespace quorlin::ui
