#pragma once

#include <QString>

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
  bool confirm(QWidget* parent, const QString& title, const QString& message, const QString& confirmLabel,
               const QString& cancelLabel) override;
};

}  // namespace quorlin::ui
