#pragma once

#include "QuorlinAgent/apps/UpdaterController.h"

namespace quorlin::ui {

// The one-time question about automatic updates, as a modal QMessageBox with the two answers.
class ConsentAlert : public apps::UpdateAlerts {
 public:
  std::optional<bool> runConsentAlert(const std::string& message, const std::string& informative,
                                      const std::string& firstButton, const std::string& secondButton) override;
};

}  // namespace quorlin::ui
