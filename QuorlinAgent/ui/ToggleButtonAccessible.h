#pragma once

#include <QString>

class QPushButton;

namespace quorlin::ui {

// A checkable push button found by `objectName` that announces itself to assistive technologies
// as the toggle it is: a push button, shown pressed while it is checked, with the press action,
// rather than the check box Qt makes of every checkable push button. (Qt's accessibility bridge
// has no toggle-button role; a pressed push button is the nearest it carries.) Main thread.
QPushButton* toggleButton(const QString& objectName, const QString& text);

}  // namespace quorlin::ui
