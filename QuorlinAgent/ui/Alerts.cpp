#include "QuorlinAgent/ui/Alerts.h"

#include <QMessageBox>
#include <QPushButton>

namespace quorlin::ui {

bool MessageBoxAlerts::confirm(QWidget* parent, const QString& title, const QString& message,
                               const QString& confirmLabel, const QString& cancelLabel) {
  QMessageBox box(parent);
  box.setObjectName("confirmation");
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(title);
  box.setText(title);
  box.setInformativeText(message);
  auto* confirm = box.addButton(confirmLabel, QMessageBox::DestructiveRole);
  auto* cancel = box.addButton(cancelLabel, QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == confirm;
}

}  // namespace quorlin::ui
