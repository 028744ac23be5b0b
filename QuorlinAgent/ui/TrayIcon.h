#pragma once

#include <QObject>
#include <QPoint>
#include <QSystemTrayIcon>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QMenu;
class QWidget;

namespace quorlin::ui {

// The agent's icon in the desktop's status area, over either kind of host: a StatusNotifierItem
// host (Qt answers its Activate and exports the menu) or an XEmbed tray (Qt embeds a window of
// ours). A left click toggles the panel; the context menu opens the panel or Settings or quits,
// for hosts that only ever show the menu. The panel behaves as a popup without being one: an
// ordinary frameless window the window manager gives focus to, hidden by Escape or when another
// window takes the focus. (A real popup needs a pointer grab that a host still holding the
// click's grab refuses, and Qt then closes it at once.) Main thread only.
class TrayIcon : public QObject {
 public:
  struct Actions {
    // Places the panel by the icon and shows it, raised and focused: from the menu.
    std::function<void()> showPanel;
    // The same for a click on the icon, which a host that does not tell where the icon is made
    // where the pointer is; unset: showPanel.
    std::function<void()> showPanelFromIcon;
    std::function<void()> openSettings;
    std::function<void()> quit;
  };
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  // Where the pointer is on the screen.
  using PointerAt = std::function<QPoint()>;

  // A click on the icon that first takes the focus from the open panel (hiding it) arrives this
  // soon after; it closes the panel rather than opening it again. Two clicks this close are one
  // double click.
  static constexpr std::chrono::milliseconds kSameClick{500};
  // On a busy machine the host's report of that click can come much later; while the pointer
  // has not moved since the panel lost the focus, a report within this long is still that click
  // (a user cannot click elsewhere and then on the icon without moving the pointer).
  static constexpr std::chrono::seconds kSameClickUnmoved{10};

  static constexpr const char* kOpenPanel = "Open Quorlin";
  static constexpr const char* kSettings = "Settings\u2026";
  static constexpr const char* kQuit = "Quit Quorlin";

  // `panel` must outlive this object; it is given the window flags of a tray panel.
  TrayIcon(QWidget* panel, Actions actions, SteadyNow now = std::chrono::steady_clock::now, PointerAt pointer = {});
  ~TrayIcon() override;

  // Shows the icon in the host.
  void show();
  // Puts the panel's top-left corner at `topLeft` (screen coordinates) and keeps it there while the
  // panel shows: a window manager that places the window by a rule of its own as it maps it, after
  // the agent's move, sees it moved back. (The panel has no frame: the user cannot move it.)
  void placePanel(QPoint topLeft);
  void setIcon(const QIcon& icon);
  // Where the host draws the icon, in screen coordinates; empty when the host does not say.
  QRect iconGeometry() const;
  QSystemTrayIcon* systemTrayIcon() const { return tray_.get(); }
  QMenu* menu() const { return menu_.get(); }

  // What the host reports: a left click (Trigger) toggles the panel; a right click is the host's
  // or Qt's menu, a double click opens the panel as its first click did, a middle click does
  // nothing.
  void activated(QSystemTrayIcon::ActivationReason reason);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void hidePanel(bool byFocusLoss);

  QWidget* panel_;
  Actions actions_;
  SteadyNow now_;
  PointerAt pointer_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::chrono::steady_clock::time_point hiddenByFocusLoss_{};
  QPoint pointerAtFocusLoss_;
  std::optional<QPoint> placed_;
  std::chrono::steady_clock::time_point lastTrigger_{};
};

}  // namespace quorlin::ui
