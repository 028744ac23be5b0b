#include "QuorlinAgent/ui/DesktopApp.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <algorithm>

#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/ui/MenuBarPanel.h"
#include "QuorlinAgent/ui/PlayerRow.h"
#include "QuorlinAgent/ui/SettingsWindow.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/TrayBackground.h"
#include "QuorlinAgent/ui/TrayHosts.h"
#include "QuorlinAgent/ui/TrayIcon.h"
#include "QuorlinAgent/ui/TrayIconName.h"
#include "QuorlinAgent/ui/UpdatesSection.h"
#include "QuorlinAgent/ui/Widgets.h"
#include "QuorlinAgent/ui/WindowPlacement.h"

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
  install_ = options_.services.panelInstall;
  panelModel_ = app::MenuBarViewModel::make(options_.services.menuBar(install_));
  // A sign-in completed in the Account tab fills the panel's recents at once, as one from the
  // panel does.
  if (auto signIn = options_.services.accountTab.signIn) {
    options_.services.accountTab.signIn = [signIn, panel = std::weak_ptr(panelModel_)] {
      signIn();
      platform::MainExecutor::shared().post([panel] {
        if (auto model = panel.lock()) model->signInCompleted();
      });
    };
  }
  const auto& services = options_.services;
  pageSources_ = agentSettingsPageSources(services, context_);
  settingsModel_ = std::make_shared<app::SettingsWindowModel>(services.settingsState->preferences());
  settings_ = new SettingsWindow(settingsModel_, [this](app::SettingsTab tab) { return makePage(tab); });

  UpdateActions updates{services.updateHub, services.updaterController, services.openProduct, services.openURL};
  MenuBarPanel::Actions actions;
  actions.updatesSection = [updates] { return makeUpdatesSection(updates); };
  playerRow_ = app::PlayerLaunchRowModel::make(*services.playerStatus, services.launchPlayer);
  actions.playerRow = [row = playerRow_] { return makePlayerRow(row); };
  actions.redrawOn.push_back(
      [row = playerRow_](std::function<void()> redraw) { return row->observe(std::move(redraw)); });
  actions.redrawOn.push_back(
      [status = services.playerStatus](std::function<void()> redraw) { return status->observe(std::move(redraw)); });
  actions.updateMenuButton = [updates] { return makeUpdateMenuButton(updates); };
  for (const char* property : {apps::InstallState::kPhase, apps::InstallState::kInstalled}) {
    actions.redrawOn.push_back([install = install_, property](std::function<void()> redraw) {
      return install->observe(property, std::move(redraw));
    });
  }
  for (const char* property : {apps::UpdateHub::kStates, apps::UpdateHub::kIsChecking}) {
    actions.redrawOn.push_back([hub = services.updateHub, property](std::function<void()> redraw) {
      return hub->observe(property, std::move(redraw));
    });
  }
  actions.redrawOn.push_back([updater = services.updaterController](std::function<void()> redraw) {
    return updater->observe(apps::UpdaterController::kIsChecking, std::move(redraw));
  });
  actions.openSettings = [this] { openSettings(); };
  actions.quit = options_.quit;
  actions.openLink = services.openURL;
  actions.log = platform::shellLogFunction();
  actions.preferences = services.standardDefaults;
  panel_ = new MenuBarPanel(panelModel_, services.recents, std::move(actions));
  settings_->setQuit(options_.quit);

  // The red dot follows the hub: shown while an update can be installed directly.
  hubSubscription_ = services.updateHub->observe(apps::UpdateHub::kStates, [this] { drawTrayIcon(); });
  hosts_ = std::make_unique<TrayHosts>([this] { followTrayHost(); });
  followTrayHost();
}

DesktopApp::~DesktopApp() {
  hosts_.reset();
  delete tray_;
  delete panel_;
  delete settings_;
}

void DesktopApp::followTrayHost() {
  auto answers = [this] {
    auto present = hosts_->present();
    // Once Qt has made an icon for one kind of host, only that kind can show it.
    if (!iconForStatusNotifier_) return present.any();
    return *iconForStatusNotifier_ ? present.statusNotifier : present.xembed;
  };
  bool wanted = answers();
  if (followedOnce_ && wanted == usesTray()) return;
  followedOnce_ = true;
  if (wanted) {
    useTray();
    // What answered as the first icon was made may differ from the last report.
    if (answers()) return;
  }
  useWindow();
}

void DesktopApp::useTray() {
  if (!iconForStatusNotifier_) {
    iconForStatusNotifier_ = hosts_->readNow().statusNotifier;
    // A host that looks the icon's name up finds it in the user's icon theme.
    if (*iconForStatusNotifier_ && !installTrayIconNames(platform::Paths::dataHome()))
      platform::shellLog("tray: could not put the tray icon in the icon theme; the host draws its pictures");
  }
  platform::shellLog(*iconForStatusNotifier_ ? "tray: icon in the StatusNotifierItem host"
                                             : "tray: icon in the XEmbed tray");
  // The window gives way to the icon.
  panel_->hide();
  TrayIcon::Actions trayActions;
  trayActions.showPanel = [this] { showPanel(false); };
  trayActions.showPanelFromIcon = [this] { showPanel(true); };
  trayActions.openSettings = [this] { openSettings(); };
  trayActions.quit = options_.quit;
  tray_ = new TrayIcon(panel_, std::move(trayActions));
  drawTrayIcon();
  tray_->show();
  // The host places the icon after a while; the icon is drawn again for the tray it lands on.
  QTimer::singleShot(kTrayPlacedDelay, tray_, [this] { drawTrayIcon(); });
}

void DesktopApp::useWindow() {
  platform::shellLog("tray: no tray host answers; the panel is a window");
  bool fromTray = usesTray();
  delete tray_;
  tray_ = nullptr;
  panel_->becomeWindow();
  // A window that comes back after the tray went opens where the window manager puts a new one.
  if (fromTray) panel_->setAttribute(Qt::WA_Moved, false);
  showPanel();
}

void DesktopApp::drawTrayIcon() {
  if (!tray_) return;
  // Where the host does not say where the icon is, the panel's colour is read where the panels
  // reserve their strip of the screen.
  auto background = trayBackground(tray_->iconGeometry());
  if (!background) background = panelBackground();
  tray_->setIcon(trayIcon(background, options_.services.updateHub->hasUpdateAvailable()));
}

void DesktopApp::placePanelNearIcon(bool byIconClick) {
  panel_->adjustSize();
  QSize size = panel_->sizeHint().expandedTo(QSize(MenuBarPanel::kWidth, 0));
  QRect icon = tray_->iconGeometry();
  std::optional<QPoint> clickedAt;
  if (byIconClick) clickedAt = QCursor::pos();
  // The screen of whatever tells where the icon is; the panels' own (the primary) before any.
  QScreen* screen = nullptr;
  if (icon.isValid() && !icon.isEmpty()) {
    screen = QGuiApplication::screenAt(icon.center());
  } else if (clickedAt || lastIconClick_) {
    screen = QGuiApplication::screenAt(clickedAt ? *clickedAt : lastIconClick_->center());
  }
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect anchor =
      WindowPlacement::trayIconArea(icon, clickedAt, lastIconClick_, screen->geometry(), screen->availableGeometry());
  if (byIconClick) lastIconClick_ = anchor;
  tray_->placePanel(WindowPlacement::underTrayIcon(anchor, size, screen->availableGeometry()));
}

void DesktopApp::showPanel() { showPanel(false); }

void DesktopApp::showPanel(bool byIconClick) {
  if (tray_) placePanelNearIcon(byIconClick);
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
      // A window not shown yet has no frame to measure: the window manager gives it the title bar
      // and borders the panel window has, so those count in the room Settings needs. Its bottom
      // edge counts as deep as the title bar: Settings can be resized, and a window manager may
      // draw a grip along the bottom of such a window, which the panel (of one size) has not.
      QRect inside = panel_->geometry(), outside = panel_->frameGeometry();
      int left = std::max(inside.left() - outside.left(), 0), right = std::max(outside.right() - inside.right(), 0);
      int top = std::max(inside.top() - outside.top(), 0), bottom = std::max(outside.bottom() - inside.bottom(), 0);
      QSize size = settings_->geometry().size() + QSize(left + right, top + std::max(top, bottom));
      settings_->move(WindowPlacement::beside(panel_->frameGeometry(), size, screen->availableGeometry()));
    }
  }
  settings_->present();
}

void DesktopApp::raise() {
  if (!usesTray()) {
    showPanel();
    return;
  }
  openSettings();
}

QWidget* DesktopApp::makePage(app::SettingsTab tab) { return makeSettingsPage(tab, pageSources_); }

}  // namespace quorlin::ui
