#pragma once

#include <QObject>
#include <memory>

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
class TrayIcon;

// The desktop face of the agent, for a process with a display: the tray icon and its panel, and
// the one settings window. Without a tray host (a bare X server, a desktop without a status
// area) the panel is a small ordinary window shown at start-up. Built on the main thread after
// the QApplication and the composition root's start-up; it builds no service and only draws
// models over the root's services.
class DesktopApp {
 public:
  struct Options {
    // A tray host answers: the panel is a popup near the icon.
    bool useTray = true;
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
  void showPanel();
  void openSettings();

  MenuBarPanel* panel() const { return panel_; }
  SettingsWindow* settingsWindow() const { return settings_; }

  // The page of one settings tab, built from the shared models (also for the tests).
  QWidget* makePage(app::SettingsTab tab);

 private:
  void placePanelNearIcon();
  void drawTrayIcon();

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
  platform::Subscription hubSubscription_;
};

}  // namespace quorlin::ui
