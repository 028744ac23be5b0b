#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/account/AccountTabModel.h"
#include "QuorlinAgent/app/CopyFeedback.h"
#include "QuorlinAgent/app/DesktopServices.h"
#include "QuorlinAgent/app/LabsTabModel.h"
#include "QuorlinAgent/app/LocalAITabViewModel.h"
#include "QuorlinAgent/app/MCPTabViewModel.h"
#include "QuorlinAgent/app/RecentsTabModel.h"
#include "QuorlinAgent/app/RenderingTabModel.h"
#include "QuorlinAgent/app/SettingsStateHolder.h"
#include "QuorlinAgent/apps/RevertSectionModel.h"
#include "QuorlinAgent/mcp/ToolRegistry.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/MainTimer.h"
#include "QuorlinAgent/platform/Subscription.h"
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

// Subscribes a handler to a source of changes; the handler runs on the main thread.
using ChangeSource = std::function<platform::Subscription(std::function<void()>)>;

// The pages of the settings window. Each is built when its tab is selected and owns the state
// of its view (Copy feedback, polls); the long-lived models come from the settings state holder.
// While on screen each follows the changes of what it shows.
QWidget* makeAccountPage(std::shared_ptr<account::AccountTabModel> model);
// The three sections while `gate` grants MCP access (the flag alone), else the notice; asked
// again at each of `accessChanges`, so a sign-out takes the secret and the client block away at
// once and a grant brings them.
QWidget* makeMCPPage(std::shared_ptr<app::MCPTabViewModel> model, const account::AccessGate& gate,
                     std::uint16_t httpPort, const std::string& launcherPath, const PageContext& context,
                     const ChangeSource& accessChanges = {});
// Redrawn at each change of the preferences record; a clear error goes at each of
// `accountChanges` (it spoke of the account before).
QWidget* makeRecentsPage(std::shared_ptr<app::RecentsTabModel> model, const PageContext& context,
                         const ChangeSource& accountChanges = {});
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
  // The connected apps are read again at each: the registry comes and goes with the MCP surface.
  ChangeSource accessChanges;
};
QWidget* makeAppsPage(AppsPageInputs inputs, const PageContext& context);
// A bare page with a title only (placeholders, measurements).
QWidget* makeTitledPage(const QString& objectName, const QString& title);

// Where the pages of the settings window take their models from. The agent fills it with its
// services and the widget tests with test doubles; both build every tab through
// makeSettingsPage, so the tests see the pages the agent shows. The factories run at each
// build of their page (a model per page, or one kept by the filler).
struct SettingsPageSources {
  PageContext context;
  std::shared_ptr<app::AgentPreferences> preferences;
  std::function<std::shared_ptr<account::AccountTabModel>()> account;
  std::shared_ptr<app::MCPTabViewModel> mcp;
  std::function<account::AccessGate()> gate;
  std::uint16_t httpPort = 0;
  std::string launcherPath;
  std::function<std::shared_ptr<app::LocalAITabViewModel>()> localAI;
  std::function<std::shared_ptr<app::RecentsTabModel>()> recents;
  std::function<AppsPageInputs()> apps;
  std::function<std::shared_ptr<app::RenderingTabModel>()> rendering;
  std::function<std::shared_ptr<app::LabsTabModel>()> labs;
  // Fires after a sign-in, a sign-out, or the MCP surface coming up or going down: whatever
  // may change the account or the MCP access the pages show.
  ChangeSource accessChanges;
};
QWidget* makeSettingsPage(app::SettingsTab tab, const SettingsPageSources& sources);
// The running agent's sources: the models and services the composition root hands the desktop.
SettingsPageSources agentSettingsPageSources(const app::DesktopServices& services, PageContext context);

// The "Live status" box: three rows redrawn when the model's status changes; it polls while it
// is on screen.
QWidget* makeLiveStatusSection(std::shared_ptr<app::MCPTabViewModel> model, const PageContext& context);
// The notice shown when the account has no MCP access.
QWidget* makeMCPNotice();

}  // namespace quorlin::ui
