#include "QuorlinAgent/ui/AccessibleRoles.h"

#include <QAccessibleWidget>
#include <QFrame>

#include "QuorlinAgent/ui/MenuBarPanel.h"
#include "QuorlinAgent/ui/SettingsWindow.h"

namespace quorlin::ui {

// A class of its own, so that its accessible interface is looked up by its name before Qt's own
// for a frame is.
class SeparatorLine : public QFrame {
  Q_OBJECT

 public:
  using QFrame::QFrame;
};

namespace {

bool isAgentWindow(const QString& className) {
  return className == QLatin1String(MenuBarPanel::staticMetaObject.className()) ||
         className == QLatin1String(SettingsWindow::staticMetaObject.className());
}

QAccessibleInterface* rolesFactory(const QString& className, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return nullptr;
  if (className == QLatin1String(SeparatorLine::staticMetaObject.className()))
    return new QAccessibleWidget(widget, QAccessible::Separator);
  // Embedded in another window (as the widget tests show a page), it is a part like any other.
  if (isAgentWindow(className) && widget->isWindow()) return new QAccessibleWidget(widget, QAccessible::Window);
  return nullptr;
}

}  // namespace

void installAccessibleRoles() {
  static const bool installed = [] {
    QAccessible::installFactory(rolesFactory);
    return true;
  }();
  (void)installed;
}

QFrame* separatorLine(QWidget* parent) {
  installAccessibleRoles();
  return new SeparatorLine(parent);
}

}  // namespace quorlin::ui

#include "AccessibleRoles.moc"
