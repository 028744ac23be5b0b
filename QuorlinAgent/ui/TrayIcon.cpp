#include "QuorlinAgent/ui/TrayIcon.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QWidget>

namespace quorlin::ui {

TrayIcon::TrayIcon(QWidget* panel, Actions actions, SteadyNow now, PointerAt pointer)
    : panel_(panel), actions_(std::move(actions)), now_(std::move(now)), pointer_(std::move(pointer)) {
  if (!pointer_) pointer_ = [] { return QCursor::pos(); };
  // A tool window stays out of the task list; on top, as a popup would be.
  panel_->setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  panel_->installEventFilter(this);

  menu_ = std::make_unique<QMenu>();
  menu_->setObjectName("trayMenu");
  auto* open = menu_->addAction(kOpenPanel);
  open->setObjectName("trayMenu.open");
  connect(open, &QAction::triggered, this, [this] {
    if (actions_.showPanel) actions_.showPanel();
  });
  auto* settings = menu_->addAction(kSettings);
  settings->setObjectName("trayMenu.settings");
  connect(settings, &QAction::triggered, this, [this] {
    if (actions_.openSettings) actions_.openSettings();
  });
  menu_->addSeparator();
  auto* quit = menu_->addAction(kQuit);
  quit->setObjectName("trayMenu.quit");
  connect(quit, &QAction::triggered, this, [this] {
    if (actions_.quit) actions_.quit();
  });

  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setToolTip("Quorlin");
  tray_->setContextMenu(menu_.get());
  connect(tray_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) { activated(reason); });
}

TrayIcon::~TrayIcon() {
  if (panel_) panel_->removeEventFilter(this);
  // The icon lets go of its menu before the menu goes.
  tray_.reset();
}

void TrayIcon::show() { tray_->show(); }

void TrayIcon::placePanel(QPoint topLeft) {
  placed_ = topLeft;
  panel_->move(topLeft);
}

void TrayIcon::setIcon(const QIcon& icon) { tray_->setIcon(icon); }

QRect TrayIcon::iconGeometry() const { return tray_->geometry(); }

void TrayIcon::activated(QSystemTrayIcon::ActivationReason reason) {
  if (reason != QSystemTrayIcon::Trigger) return;
  // A host may report the second press of a double click as a Trigger too: the gesture opens the
  // panel once rather than opening and closing it. The interval runs from the end of the last
  // one's handling, since a first showing of the panel can hold the event loop longer than the
  // interval while the next report waits.
  if (lastTrigger_ != std::chrono::steady_clock::time_point{} && now_() - lastTrigger_ < kSameClick) {
    // Whatever the focus did meanwhile came of this click too.
    hiddenByFocusLoss_ = {};
    return;
  }
  if (panel_->isVisible()) {
    hidePanel(false);
  } else if (hiddenByFocusLoss_ != std::chrono::steady_clock::time_point{} &&
             (now_() - hiddenByFocusLoss_ < kSameClick ||
              (now_() - hiddenByFocusLoss_ < kSameClickUnmoved && pointer_() == pointerAtFocusLoss_))) {
    hiddenByFocusLoss_ = {};
  } else if (actions_.showPanelFromIcon) {
    actions_.showPanelFromIcon();
  } else if (actions_.showPanel) {
    actions_.showPanel();
  }
  lastTrigger_ = now_();
}

void TrayIcon::hidePanel(bool byFocusLoss) {
  // Hiding a focused window deactivates it on the way, which comes back here: what this call
  // says is what stays.
  panel_->hide();
  hiddenByFocusLoss_ = byFocusLoss ? now_() : std::chrono::steady_clock::time_point{};
  if (byFocusLoss) pointerAtFocusLoss_ = pointer_();
}

bool TrayIcon::eventFilter(QObject* watched, QEvent* event) {
  if (watched != panel_) return false;
  if (event->type() == QEvent::Move && placed_ && panel_->isVisible() && panel_->pos() != *placed_) {
    panel_->move(*placed_);
    return false;
  }
  // A dialog the panel opened (a confirmation) takes the focus without closing the panel.
  if (event->type() == QEvent::WindowDeactivate && panel_->isVisible() && !QApplication::activeModalWidget()) {
    hidePanel(true);
  } else if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
             static_cast<QKeyEvent*>(event)->modifiers() == Qt::NoModifier) {
    hidePanel(false);
    return true;
  }
  return false;
}

}  // namespace quorlin::ui
