#pragma once

#include <QAccessible>
#include <QString>

class QFrame;
class QWidget;

namespace quorlin::ui {

// Gives every `Widget`, a class of its own, the accessible interface `Interface` (made from the
// widget): Qt asks the factory installed here by the class's own name before it makes its own
// interface for a base class. Installed once per process. Main thread, with the QApplication built.
template <typename Widget, typename Interface>
void installAccessibleInterface() {
  static const bool installed = [] {
    QAccessible::installFactory([](const QString& className, QObject* object) -> QAccessibleInterface* {
      if (className != QLatin1String(Widget::staticMetaObject.className())) return nullptr;
      auto* widget = qobject_cast<Widget*>(object);
      return widget ? new Interface(widget) : nullptr;
    });
    return true;
  }();
  (void)installed;
}

// Qt's accessibility bridge announces a top-level window made of a plain widget as a "filler" and
// a line between sections as a "frame", so a screen reader neither says that a window came up nor
// that a line only divides. The interfaces installed here give the agent's own windows (the panel,
// the settings window) the window role, whatever their window flags (a tray's frameless tool
// window included), and its dividers the separator role. Installed once per process; every
// constructor of such a widget calls it first. Main thread, with the QApplication built.
void installAccessibleRoles();

// A horizontal line between sections, announced as a separator.
QFrame* separatorLine(QWidget* parent = nullptr);

}  // namespace quorlin::ui
