#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/AccountTabModel.h"
#include "QuorlinAgent/app/CopyFeedback.h"
#include "QuorlinAgent/app/LabsTabModel.h"
#include "QuorlinAgent/app/LocalAITabViewModel.h"
#include "QuorlinAgent/app/MCPTabViewModel.h"
#include "QuorlinAgent/app/RecentsTabModel.h"
#include "QuorlinAgent/app/RenderingTabModel.h"
#include "QuorlinAgent/apps/RevertSectionModel.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/MainTimer.h"
#include "QuorlinAgent/ui/Alerts.h"

namespace quorlin::ui {

// What the pages share: the clipboard, the clock of the "Copied" resets and of the status poll,
// the confirmation dialogs and the current time.
struct PageContext {
  app::Pasteboard pasteboard;
  platform::MainTimer timer = platform::systemMainTimer();
  std::shared_ptr<Alerts> alerts;
  platform::Now now = platform::systemNow;
};

// The pages of the settings window. Each is built when its tab is selected and owns the state
// of its view (Copy feedback, polls); the long-lived models come from the settings state holder.
QWidget* makeAccountPage(std::shared_ptr<account::AccountTabModel> model);
// The three sections when `gate` grants MCP access (the flag alone), else the notice.
QWidget* makeMCPPage(std::shared_ptr<app::MCPTabViewModel> model, const account::AccessGate& gate,
                     std::uint16_t httpPort, const std::string& launcherPath, const PageContext& context);
QWidget* makeRecentsPage(std::shared_ptr<app::RecentsTabModel> model, const PageContext& context);
QWidget* makeLabsPage(std::shared_ptr<app::LabsTabModel> model);
QWidget* makeRenderingPage(std::shared_ptr<app::RenderingTabModel> model);
// Loads the model afresh each time it is built; picks and the fallback switch go through the model.
QWidget* makeLocalAIPage(std::shared_ptr<app::LocalAITabViewModel> model,
                         std::shared_ptr<app::AgentPreferences> preferences);
// What the Apps page draws: the MCP tab model (its status and poll), the running server's
// registry (nothing without a server), the agent updater's automatic-download setting, and the
// revert section's model, which outlives the page.
struct AppsPageInputs {
  std::shared_ptr<app::MCPTabViewModel> mcp;
  std::function<std::shared_ptr<mcp::ToolRegistry>()> registry;
  std::function<bool()> readAutomatic;
  std::function<void(bool)> writeAutomatic;
  std::shared_ptr<apps::RevertSectionModel> revert;
  // Whether the agent updates itself at all (none: it does); where it does not, the switch is
  // disabled and the caption says why.
  std::function<bool()> canUpdateItself;
};
QWidget* makeAppsPage(AppsPageInputs inputs, const PageContext& context);
// A page whose subsystem is not part of this build: its title only.
QWidget* makeTitledPage(const QString& objectName, const QString& title);

// The "Live status" box: three rows redrawn when the model's status changes; it polls while it
// is on screen.
QWidget* makeLiveStatusSection(std::shared_ptr<app::MCPTabViewModel> model, const PageContext& context);
// The notice shown when the account has no MCP access.
QWidget* makeMCPNotice();

}  // namespace quorlin::ui
