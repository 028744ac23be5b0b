#pragma once

#include <QString>
#include <memory>

class QMessageBox;
class QWidget;

namespace quorlin::ui {

// The confirmation dialogs of the views, behind one interface so that tests answer them.
class Alerts {
 public:
  virtual ~Alerts() = default;
  // Asks with a destructive `confirmLabel` and a cancel button labelled `cancelLabel`; true when
  // the user chose to go on.
  virtual bool confirm(QWidget* parent, const QString& title, const QString& message, const QString& confirmLabel,
                       const QString& cancelLabel) = 0;
};

// QMessageBox, modal to its parent.
class MessageBoxAlerts : public Alerts {
 public:
  // Room a window manager's title bar takes beside the title: the window's icon and its buttons.
  static constexpr int kTitleBarControls = 160;

  bool confirm(QWidget* parent, const QString& title, const QString& message, const QString& confirmLabel,
               const QString& cancelLabel) override;

  // The dialog confirm() runs, not shown yet: wide enough for its whole title in a title bar, and
  // offering no maximize (a question has nothing to show larger): as it shows, the box fixes its
  // size, which is what tells a window manager that ignores the flags (openbox).
  static std::unique_ptr<QMessageBox> makeBox(QWidget* parent, const QString& title, const QString& message,
                                              const QString& confirmLabel, const QString& cancelLabel);
};

}  // namespace quorlin::ui
