#include "QuorlinAgent/ui/DesktopApp.h"

#include "QuorlinAgent/app/LocalAILifecycle.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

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
#include "QuorlinAgent/ui/TrayBackground.h"
#include "QuorlinAgent/ui/UpdatesSection.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

namespace {
constexpr std::chrono::milliseconds kTrayPlacedDelay{1500};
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
  Qt::WindowFlags flags = options_.useTray ? (Qt::Popup | Qt::FramelessWindowHint) : Qt::Window;
  panel_ = new MenuBarPanel(panelModel_, app::AppRecentsHolder::shared().viewModel(), std::move(actions));
  panel_->setWindowFlags(flags);

  if (options_.useTray) {
    tray_ = new QSystemTrayIcon;
    drawTrayIcon();
    // The red dot follows the hub: shown while an update can be installed directly.
    hubSubscription_ = apps::UpdateHub::shared()->observe(apps::UpdateHub::kStates, [this] { drawTrayIcon(); });
    tray_->setToolTip("Quorlin");
    QObject::connect(tray_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason) {
      if (panel_->isVisible()) {
        panel_->hide();
      } else {
        showPanel();
      }
    });
    tray_->show();
    // The host places the icon after a while; the icon is drawn again for the tray it lands on.
    QTimer::singleShot(kTrayPlacedDelay, tray_, [this] { drawTrayIcon(); });
  } else {
    showPanel();
  }
}

DesktopApp::~DesktopApp() {
  delete tray_;
  delete panel_;
  delete settings_;
}

void DesktopApp::drawTrayIcon() {
  if (tray_) {
    tray_->setIcon(trayIcon(trayBackground(tray_->geometry()), apps::UpdateHub::shared()->hasUpdateAvailable()));
  }
}

void DesktopApp::placePanelNearIcon() {
  panel_->adjustSize();
  QSize size = panel_->sizeHint().expandedTo(QSize(MenuBarPanel::kWidth, 0));
  QPoint anchor = QCursor::pos();
  QRect iconArea = tray_ ? tray_->geometry() : QRect();
  if (iconArea.isValid() && !iconArea.isEmpty()) anchor = QPoint(iconArea.center().x(), iconArea.bottom());
  QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  QPoint topLeft(anchor.x() - size.width() / 2, anchor.y() + 4);
  // Kept on screen: a tray at the bottom puts the panel above the icon.
  if (topLeft.y() + size.height() > available.bottom()) topLeft.setY(anchor.y() - size.height() - 4);
  topLeft.setX(std::clamp(topLeft.x(), available.left(), std::max(available.left(), available.right() - size.width())));
  topLeft.setY(std::clamp(topLeft.y(), available.top(), std::max(available.top(), available.bottom() - size.height())));
  panel_->move(topLeft);
}

void DesktopApp::showPanel() {
  if (options_.useTray) placePanelNearIcon();
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
}

void DesktopApp::openSettings() {
  if (options_.useTray) {
    panel_->hide();
  } else if (!settings_->isVisible()) {
    // Beside the panel window, not over it.
    settings_->move(panel_->frameGeometry().topRight() + QPoint(16, 0));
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
