#pragma once

#include <QObject>
#include <QRect>
#include <memory>
#include <optional>

#include "QuorlinAgent/app/DesktopServices.h"
#include "QuorlinAgent/app/MenuBarViewModel.h"
#include "QuorlinAgent/app/PlayerLaunchRowModel.h"
#include "QuorlinAgent/app/SettingsStateHolder.h"
#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/apps/InstallState.h"
#include "QuorlinAgent/apps/RevertSectionModel.h"
#include "QuorlinAgent/platform/Subscription.h"
#include "QuorlinAgent/ui/SettingsPages.h"

namespace quorlin::ui {

class MenuBarPanel;
class SettingsWindow;
class TrayHosts;
class TrayIcon;

// The desktop face of the agent, for a process with a display: the tray icon and its panel, and
// the one settings window. While no tray host answers (a bare X server, a desktop without a status
// area, a panel that has not started yet or has ended) the panel is a small ordinary window; while
// one answers, the icon is in it and the panel drops from the icon. The host is followed for the
// whole session. Built on the main thread after the QApplication and the composition root's
// start-up; it builds no service and only draws models over the root's services.
class DesktopApp {
 public:
  struct Options {
    std::function<void()> quit;
    // The composition root's services: the MCP tab regenerates through the bearer store the HTTP
    // transport verifies with, the pages read the root's account, database and lifecycles.
    app::DesktopServices services;
  };

  explicit DesktopApp(Options options);
  ~DesktopApp();

  // What a second start of the agent does: brings the panel (without a tray) or the settings
  // window to the front.
  void raise();
  // Shows the panel for anything but a click on the tray icon (a notice, the tray's menu): where
  // the last click on the icon put it, else under the status area, never at the pointer.
  void showPanel();
  void openSettings();

  MenuBarPanel* panel() const { return panel_; }
  // Whether the icon is in a tray host (else the panel is a window of its own).
  bool usesTray() const { return tray_ != nullptr; }
  SettingsWindow* settingsWindow() const { return settings_; }

  // The page of one settings tab, built from the shared models (also for the tests).
  QWidget* makePage(app::SettingsTab tab);

 private:
  // `byIconClick`: the panel opens for a click on the icon, made where the pointer is.
  void placePanelNearIcon(bool byIconClick);
  void showPanel(bool byIconClick);
  void drawTrayIcon();
  // Puts the icon in the host that now answers, or the panel in a window of its own when none does.
  void followTrayHost();
  void useTray();
  void useWindow();

  Options options_;
  PageContext context_;
  // The panel's own install state, kept as long as the panel.
  std::shared_ptr<apps::InstallState> install_;
  std::shared_ptr<app::MenuBarViewModel> panelModel_;
  std::shared_ptr<app::PlayerLaunchRowModel> playerRow_;
  SettingsPageSources pageSources_;
  std::shared_ptr<app::SettingsWindowModel> settingsModel_;
  MenuBarPanel* panel_ = nullptr;
  SettingsWindow* settings_ = nullptr;
  TrayIcon* tray_ = nullptr;
  std::unique_ptr<TrayHosts> hosts_;
  // The kind of host Qt made the process's tray icon for: it decides that once, at the first icon,
  // and every later icon is of the same kind; unset until then.
  std::optional<bool> iconForStatusNotifier_;
  bool followedOnce_ = false;
  // Where the last click on the tray icon put the panel: a host that does not tell where the icon
  // is was clicked at the pointer then.
  std::optional<QRect> lastIconClick_;
  platform::Subscription hubSubscription_;
};

}  // namespace quorlin::ui
