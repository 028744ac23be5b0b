#include "QuorlinAgent/ui/ConsentAlert.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

#include "QuorlinAgent/ui/FocusRing.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

std::unique_ptr<QMessageBox> ConsentAlert::makeBox(const std::string& message, const std::string& informative,
                                                   const std::string& firstButton, const std::string& secondButton) {
  auto box = std::make_unique<QMessageBox>();
  box->setObjectName("updateConsent");
  box->setIcon(QMessageBox::Information);
  box->setWindowTitle("Quorlin");
  box->setText(qs(message));
  box->setInformativeText(qs(informative));
  auto* keep = box->addButton(qs(firstButton), QMessageBox::AcceptRole);
  keep->setObjectName("keep");
  box->addButton(qs(secondButton), QMessageBox::RejectRole)->setObjectName("turnOff");
  box->setDefaultButton(keep);
  // Asked at the first start, before any window of the agent: its buttons show the focus as the
  // agent's windows and confirmations do, not by the style's one-pixel line, which a dark desktop's
  // button face hardly shows.
  drawFocusRings(box.get());
  return box;
}

std::optional<bool> ConsentAlert::runConsentAlert(const std::string& message, const std::string& informative,
                                                  const std::string& firstButton, const std::string& secondButton) {
  if (!QApplication::instance()) return std::nullopt;
  auto box = makeBox(message, informative, firstButton, secondButton);
  box->exec();
  return box->clickedButton() == box->findChild<QPushButton*>("keep");
}

}  // namespace quorlin::ui
