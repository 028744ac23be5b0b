#include "QuorlinAgent/ui/ToggleButtonAccessible.h"

#include <QAccessibleWidget>
#include <QPushButton>

#include "QuorlinAgent/ui/AccessibleRoles.h"

namespace quorlin::ui {

// A class of its own, so that its accessible interface is looked up by its name before Qt's own
// for a push button is.
class ToggleButton : public QPushButton {
  Q_OBJECT

 public:
  using QPushButton::QPushButton;
};

namespace {

class ToggleButtonAccessible : public QAccessibleWidget {
 public:
  explicit ToggleButtonAccessible(ToggleButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.pressed = button()->isChecked() || button()->isDown();
    // Not a check box: its choice reads as the button being pressed.
    state.checkable = false;
    state.checked = false;
    return state;
  }
  QStringList actionNames() const override { return QStringList{pressAction()} + QAccessibleWidget::actionNames(); }
  void doAction(const QString& action) override {
    if (action != pressAction()) return QAccessibleWidget::doAction(action);
    if (button()->isEnabled()) button()->click();
  }

 private:
  ToggleButton* button() const { return static_cast<ToggleButton*>(widget()); }
};

}  // namespace

QPushButton* toggleButton(const QString& objectName, const QString& text) {
  installAccessibleInterface<ToggleButton, ToggleButtonAccessible>();
  auto* button = new ToggleButton(text);
  button->setObjectName(objectName);
  button->setAccessibleName(text);
  button->setCheckable(true);
  return button;
}

}  // namespace quorlin::ui

#include "ToggleButtonAccessible.moc"
