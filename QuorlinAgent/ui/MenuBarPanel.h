#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "QuorlinAgent/app/MenuBarViewModel.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/Subscription.h"
#include "QuorlinAgent/recents/RecentsViewModel.h"

class QVBoxLayout;

namespace quorlin::ui {

class FocusHandBack;

// The tray panel, 320 px wide: header with sign-in, the product buttons and their status lines,
// the administrator rows, the recents, the updates and the footer. It draws its models and
// forwards presses to them; it is redrawn whenever one of them changes. Coming on screen runs the
// model's refresh; leaving stops it. Main thread only.
class MenuBarPanel : public QWidget {
  // Its class name finds the accessible interface that announces it as a window.
  Q_OBJECT

 public:
  static constexpr int kWidth = 320;
  // The one-pixel line around the panel, at 3:1 or better against it (panelBorder).
  static constexpr int kBorder = 1;

  struct Actions {
    std::function<void()> openSettings;
    std::function<void()> quit;
    // Opens a link (a recent item's deep link, a product's home link).
    std::function<void(const std::string&)> openLink;
    platform::LogFunction log;
    platform::Now now = platform::systemNow;
    // The agent's preferences, where the last sign-in method is kept; without them the sign-in
    // hint has no line about it.
    std::shared_ptr<platform::Defaults> preferences;
    // Extra rows from subsystems that add to the panel (the updates list, the Player row): each
    // builds its widget anew at every redraw; nothing while not provided.
    std::function<QWidget*()> updatesSection;
    std::function<QWidget*()> playerRow;
    std::function<QWidget*()> updateMenuButton;
    // Other models whose changes redraw the panel (the install state, the update hub): each
    // subscribes the given redraw.
    std::vector<std::function<platform::Subscription(std::function<void()>)>> redrawOn;
  };

  MenuBarPanel(std::shared_ptr<app::MenuBarViewModel> model, std::shared_ptr<recents::RecentsViewModel> recents,
               Actions actions, QWidget* parent = nullptr);

  // Makes the panel a window of its own (no tray host answers): a title bar with minimize and
  // close, and no maximize, which would only stretch a column 320 px wide. The window has one
  // size, its content's, which follows the content when that changes.
  void becomeWindow();
  // Draws the panel again from the models. A panel window keeps the place it has on screen.
  void redraw();
  // Shows the panel, raised and focused. Bringing an open panel forward counts as showing it
  // again: the refresh of an appearance runs, as it does when the panel comes on screen.
  void present();
  const std::shared_ptr<app::MenuBarViewModel>& model() const { return model_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  QWidget* header();
  QWidget* products();
  QWidget* rivulaneRow();
  QWidget* recentsSection();
  QWidget* footer();
  void appeared();
  // Fixes the panel at its content's height; a window that shows is resized without moving it.
  void fitHeight();
  // The panel's height that shows the whole content.
  int heightForContent() const;

  std::shared_ptr<app::MenuBarViewModel> model_;
  std::shared_ptr<recents::RecentsViewModel> recents_;
  Actions actions_;
  QVBoxLayout* layout_;
  QWidget* content_ = nullptr;
  // Keeps the keyboard's place across redraws.
  FocusHandBack* focusHandBack_;
  bool redrawQueued_ = false;
  // Whether the refresh ran since the window last lost the focus: coming back to the window
  // runs it again, the first activation after showing does not run it twice.
  bool appearedSinceDeactivation_ = false;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace quorlin::ui
