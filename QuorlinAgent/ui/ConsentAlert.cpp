#include "QuorlinAgent/ui/ConsentAlert.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

std::optional<bool> ConsentAlert::runConsentAlert(const std::string& message, const std::string& informative,
                                                  const std::string& firstButton, const std::string& secondButton) {
  if (!QApplication::instance()) return std::nullopt;
  QMessageBox box;
  box.setObjectName("updateConsent");
  box.setIcon(QMessageBox::Information);
  box.setWindowTitle("Quorlin");
  box.setText(qs(message));
  box.setInformativeText(qs(informative));
  auto* keep = box.addButton(qs(firstButton), QMessageBox::AcceptRole);
  box.addButton(qs(secondButton), QMessageBox::RejectRole);
  box.setDefaultButton(keep);
  box.exec();
  return box.clickedButton() == keep;
}

}  // namespace quorlin::ui
