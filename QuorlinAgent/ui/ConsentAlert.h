#pragma once

#include <memory>

#include "QuorlinAgent/apps/UpdaterController.h"

class QMessageBox;

namespace quorlin::ui {

// The one-time question about automatic updates, as a modal QMessageBox with the two answers.
class ConsentAlert : public apps::UpdateAlerts {
 public:
  std::optional<bool> runConsentAlert(const std::string& message, const std::string& informative,
                                      const std::string& firstButton, const std::string& secondButton) override;

  // The question runConsentAlert() asks, not shown yet: `firstButton` ("keep") is its default
  // answer, `secondButton` ("turnOff") the other. Main thread, with a QApplication.
  static std::unique_ptr<QMessageBox> makeBox(const std::string& message, const std::string& informative,
                                              const std::string& firstButton, const std::string& secondButton);
};

}  // namespace quorlin::ui
