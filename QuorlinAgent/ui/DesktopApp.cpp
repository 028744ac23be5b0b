#include "QuorlinAgent/ui/DesktopApp.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>

#include "QuorlinAgent/app/MenuBarServices.h"
#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/ui/MenuBarPanel.h"
#include "QuorlinAgent/ui/PlayerRow.h"
#include "QuorlinAgent/ui/SettingsWindow.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/UpdatesSection.h"
#include "QuorlinAgent/ui/Widgets.h"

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
  const auto& services = options_.services;
  pageSources_ = agentSettingsPageSources(services, context_);
  settingsModel_ = std::make_shared<app::SettingsWindowModel>(services.settingsState->preferences());
  settings_ = new SettingsWindow(settingsModel_, [this](app::SettingsTab tab) { return makePage(tab); });

  install_ = services.panelInstall;
  panelModel_ = app::MenuBarViewModel::make(services.menuBar(install_));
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
  Qt::WindowFlags flags = options_.useTray ? (Qt::Popup | Qt::FramelessWindowHint) : Qt::Window;
  panel_ = new MenuBarPanel(panelModel_, services.recents, std::move(actions));
  panel_->setWindowFlags(flags);

  if (options_.useTray) {
    tray_ = new QSystemTrayIcon;
    drawTrayIcon();
    // The red dot follows the hub: shown while an update can be installed directly.
    hubSubscription_ = services.updateHub->observe(apps::UpdateHub::kStates, [this] { drawTrayIcon(); });
    tray_->setToolTip("Quorlin");
    QObject::connect(tray_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason) {
      if (panel_->isVisible()) {
        panel_->hide();
      } else {
        showPanel();
      }
    });
    tray_->show();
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
  if (tray_) tray_->setIcon(trayIcon(darkPalette(), options_.services.updateHub->hasUpdateAvailable()));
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

QWidget* DesktopApp::makePage(app::SettingsTab tab) { return makeSettingsPage(tab, pageSources_); }

}  // namespace quorlin::ui
