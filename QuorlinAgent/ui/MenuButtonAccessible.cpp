#include "QuorlinAgent/ui/MenuButtonAccessible.h"

#include <QAccessibleWidget>
#include <QToolButton>

#include "QuorlinAgent/ui/AccessibleRoles.h"

namespace quorlin::ui {

// A class of its own, so that its accessible interface is looked up by its name before Qt's own
// for a tool button is.
class MenuButton : public QToolButton {
  Q_OBJECT

 public:
  using QToolButton::QToolButton;
};

namespace {

class MenuButtonAccessible : public QAccessibleWidget {
 public:
  explicit MenuButtonAccessible(MenuButton* button) : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.hasPopup = true;
    state.pressed = button()->isDown();
    return state;
  }
  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (button()->isEnabled()) names.prepend(showMenuAction());
    return names;
  }
  void doAction(const QString& action) override {
    if (action != showMenuAction()) return QAccessibleWidget::doAction(action);
    // A shown menu runs an event loop of its own until it closes, and the screen reader's call is
    // answered only once this returns: the menu opens from the event loop instead.
    if (button()->isEnabled()) QMetaObject::invokeMethod(button(), &QToolButton::showMenu, Qt::QueuedConnection);
  }

 private:
  MenuButton* button() const { return static_cast<MenuButton*>(widget()); }
};

}  // namespace

QToolButton* menuButton(const QString& objectName, const QString& accessibleName) {
  installAccessibleInterface<MenuButton, MenuButtonAccessible>();
  auto* button = new MenuButton;
  button->setObjectName(objectName);
  button->setAccessibleName(accessibleName);
  button->setPopupMode(QToolButton::InstantPopup);
  return button;
}

}  // namespace quorlin::ui

#include "MenuButtonAccessible.moc"
