#include "QuorlinAgent/ui/DesktopApp.h"

#include "QuorlinAgent/app/LocalAILifecycle.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include "QuorlinAgent/account/AccessGate.h"
#include "QuorlinAgent/app/AppRecentsHolder.h"
#include "QuorlinAgent/app/MCPLifecycle.h"
#include "QuorlinAgent/app/MCPTabSections.h"
#include "QuorlinAgent/app/MenuBarServices.h"
#include "QuorlinAgent/apps/AppLinks.h"
#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/ui/MenuBarPanel.h"
#include "QuorlinAgent/ui/PlayerRow.h"
#include "QuorlinAgent/ui/SettingsWindow.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/TrayIcon.h"
#include "QuorlinAgent/ui/UpdatesSection.h"
#include "QuorlinAgent/ui/Widgets.h"
#include "QuorlinAgent/ui/WindowPlacement.h"

namespace quorlin::ui {

namespace {
bool darkPalette() {
  QColor window = QGuiApplication::palette().color(QPalette::Window);
  return window.lightness() < 128;
}
}  // namespace

DesktopApp::DesktopApp(Options options) : options_(std::move(options)) {
  context_.pasteboard = [](const std::string& text) {
    auto* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(qs(text));
  };
  context_.alerts = std::make_shared<MessageBoxAlerts>();
  settingsModel_ = std::make_shared<app::SettingsWindowModel>(options_.settingsState->preferences());
  settings_ = new SettingsWindow(settingsModel_, [this](app::SettingsTab tab) { return makePage(tab); });

  install_ = apps::InstallState::make();
  panelModel_ = app::MenuBarViewModel::make(app::productionMenuBarServices(install_));
  UpdateActions updates{apps::UpdateHub::shared(), apps::UpdaterController::shared(),
                        [](apps::UpdatableApp app) { apps::AppLinks::open(app); }, app::openWithBrowser};
  MenuBarPanel::Actions actions;
  actions.updatesSection = [updates] { return makeUpdatesSection(updates); };
  playerRow_ = app::PlayerLaunchRowModel::make(
      lumtara::PlayerLaunchStatus::shared(), [] { return lumtara::PlayerLauncher::shared().launch("menubar", false); });
  actions.playerRow = [row = playerRow_] { return makePlayerRow(row); };
  actions.redrawOn.push_back(
      [row = playerRow_](std::function<void()> redraw) { return row->observe(std::move(redraw)); });
  actions.redrawOn.push_back(
      [](std::function<void()> redraw) { return lumtara::PlayerLaunchStatus::shared().observe(std::move(redraw)); });
  actions.updateMenuButton = [updates] { return makeUpdateMenuButton(updates); };
  for (const char* property : {apps::InstallState::kPhase, apps::InstallState::kInstalled}) {
    actions.redrawOn.push_back([install = install_, property](std::function<void()> redraw) {
      return install->observe(property, std::move(redraw));
    });
  }
  for (const char* property : {apps::UpdateHub::kStates, apps::UpdateHub::kIsChecking}) {
    actions.redrawOn.push_back([property](std::function<void()> redraw) {
      return apps::UpdateHub::shared()->observe(property, std::move(redraw));
    });
  }
  actions.redrawOn.push_back([](std::function<void()> redraw) {
    return apps::UpdaterController::shared()->observe(apps::UpdaterController::kIsChecking, std::move(redraw));
  });
  actions.openSettings = [this] { openSettings(); };
  actions.quit = options_.quit;
  actions.openLink = app::openWithBrowser;
  actions.log = platform::shellLogFunction();
  panel_ = new MenuBarPanel(panelModel_, app::AppRecentsHolder::shared().viewModel(), std::move(actions));
  settings_->setQuit(options_.quit);

  if (options_.useTray) {
    TrayIcon::Actions trayActions;
    trayActions.showPanel = [this] { showPanel(); };
    trayActions.openSettings = [this] { openSettings(); };
    trayActions.quit = options_.quit;
    tray_ = new TrayIcon(panel_, std::move(trayActions));
    drawTrayIcon();
    // The red dot follows the hub: shown while an update can be installed directly.
    hubSubscription_ = apps::UpdateHub::shared()->observe(apps::UpdateHub::kStates, [this] { drawTrayIcon(); });
    tray_->show();
  } else {
    panel_->setWindowFlags(Qt::Window);
    showPanel();
  }
}

DesktopApp::~DesktopApp() {
  delete tray_;
  delete panel_;
  delete settings_;
}

void DesktopApp::drawTrayIcon() {
  if (tray_) tray_->setIcon(trayIcon(darkPalette(), apps::UpdateHub::shared()->hasUpdateAvailable()));
}

void DesktopApp::placePanelNearIcon() {
  panel_->adjustSize();
  QSize size = panel_->sizeHint().expandedTo(QSize(MenuBarPanel::kWidth, 0));
  QRect icon = tray_->iconGeometry();
  // A host that does not say where the icon is was clicked where the pointer is.
  if (!icon.isValid() || icon.isEmpty()) icon = QRect(QCursor::pos(), QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(icon.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  panel_->move(WindowPlacement::underTrayIcon(icon, size, screen->availableGeometry()));
}

void DesktopApp::showPanel() {
  if (tray_) placePanelNearIcon();
  panel_->present();
}

void DesktopApp::openSettings() {
  if (tray_) {
    // Opened from the tray, Settings goes where the window manager puts a new window.
    panel_->hide();
  } else if (!settings_->isVisible() && !settings_->testAttribute(Qt::WA_Moved) && panel_->isVisible()) {
    // Its first opening is beside the panel window, not over it, and wholly on screen; later
    // openings keep the place the user gave it.
    QScreen* screen = panel_->screen();
    if (screen) {
      settings_->move(WindowPlacement::beside(panel_->frameGeometry(), settings_->frameGeometry().size(),
                                              screen->availableGeometry()));
    }
  }
  settings_->present();
}

void DesktopApp::raise() {
  if (!options_.useTray) {
    showPanel();
    return;
  }
  openSettings();
}

QWidget* DesktopApp::makePage(app::SettingsTab tab) {
  const auto& holder = *options_.settingsState;
  switch (tab) {
    case app::SettingsTab::account:
      return makeAccountPage(account::AccountTabModel::make(account::AccountTabModel::productionEnvironment()));
    case app::SettingsTab::mcp:
      return makeMCPPage(holder.mcpViewModel(), account::AccessGate(account::AccessGate::sharedAppGroupDefaults()),
                         platform::Config::httpPort(), app::MCPStdioSection::launcherPath(), context_);
    case app::SettingsTab::recents:
      return makeRecentsPage(
          std::make_shared<app::RecentsTabModel>(holder.preferences(), app::RecentsTabModel::productionEnvironment()),
          context_);
    case app::SettingsTab::apps: {
      if (!revertSection_) revertSection_ = apps::RevertSectionModel::make();
      AppsPageInputs inputs;
      inputs.mcp = holder.mcpViewModel();
      inputs.registry = [] { return app::MCPLifecycle::shared().registrySnapshot(); };
      inputs.readAutomatic = [] {
        auto updater = apps::UpdaterController::shared()->updater();
        return updater && updater->automaticallyDownloads();
      };
      inputs.writeAutomatic = [](bool on) {
        if (auto updater = apps::UpdaterController::shared()->updater()) updater->setAutomaticallyDownloads(on);
      };
      inputs.revert = revertSection_;
      return makeAppsPage(std::move(inputs), context_);
    }
    case app::SettingsTab::rendering:
      return makeRenderingPage(std::make_shared<app::RenderingTabModel>(
          holder.preferences(), render::RenderCache(render::RenderCache::defaultDirectory(),
                                                    render::RenderCache::defaultMaxBytes, [] { return true; })));
    case app::SettingsTab::localAI:
      if (!localAI_)
        localAI_ = app::LocalAITabViewModel::make(holder.preferences(), app::LocalAILifecycle::shared().tabProviders());
      return makeLocalAIPage(localAI_, holder.preferences());
    case app::SettingsTab::labs:
      return makeLabsPage(std::make_shared<app::LabsTabModel>(account::AccessGate::sharedAppGroupDefaults(),
                                                              app::LabsTabModel::shippedExperiments()));
    default:
      return makeTitledPage(qs(std::string("page.") + std::string(app::rawValue(tab))), qs(app::title(tab)));
  }
}

}  // namespace quorlin::ui
