#include "QuorlinAgent/ui/FocusHandBack.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QStyleHints>
#include <QWidget>

namespace quorlin::ui {

FocusHandBack::FocusHandBack(QWidget* holder) : QObject(holder), holder_(holder) { holder_->installEventFilter(this); }

void FocusHandBack::remember(const QWidget* content) {
  QWidget* focused = QApplication::focusWidget();
  if (focused == holder_ && !place_.isEmpty()) return;
  place_ = content && focused && content->isAncestorOf(focused) ? focused->objectName() : QString();
}

void FocusHandBack::handBack(QWidget* content) {
  content_ = content;
  if (place_.isEmpty() || !content) return;
  QWidget* again = content->findChild<QWidget*>(place_);
  if (!again) return;
  if (again->isEnabled()) {
    again->setFocus(Qt::OtherFocusReason);
  } else {
    holder_->setFocus(Qt::OtherFocusReason);
  }
}

bool FocusHandBack::eventFilter(QObject* watched, QEvent* event) {
  if (watched == holder_ && event->type() == QEvent::Hide) letPlaceGo();
  if (watched != holder_ || event->type() != QEvent::KeyPress || !holder_->hasFocus() || place_.isEmpty())
    return QObject::eventFilter(watched, event);
  // Tab and Shift+Tab as the window itself reads them; with Ctrl or Alt they are other keys.
  auto* key = static_cast<QKeyEvent*>(event);
  const bool tab = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab;
  if (!tab || (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) return QObject::eventFilter(watched, event);
  const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
  QWidget* next = nextFromPlace(forward);
  if (!next) return QObject::eventFilter(watched, event);
  next->setFocus(forward ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void FocusHandBack::letPlaceGo() {
  place_.clear();
  // A window shown again gives the focus back to the widget that last had it in the window: kept
  // by `holder`, that is no control, and the window would open with no control focused and no
  // ring. Without it, the window's first control takes the focus, as at its first opening.
  if (holder_->window()->focusWidget() == holder_) holder_->clearFocus();
}

QWidget* FocusHandBack::nextFromPlace(bool forward) const {
  QWidget* place = content_ ? content_->findChild<QWidget*>(place_) : nullptr;
  if (!place) return nullptr;
  // The stops Tab itself takes: where the desktop tabs through every control, those that take the
  // focus from Tab; else only those that take it from Tab and the mouse alike.
  const Qt::FocusPolicy stops =
      QGuiApplication::styleHints()->tabFocusBehavior() == Qt::TabFocusAllControls ? Qt::TabFocus : Qt::StrongFocus;
  QWidget* window = holder_->window();
  for (QWidget* widget = forward ? place->nextInFocusChain() : place->previousInFocusChain(); widget != place;
       widget = forward ? widget->nextInFocusChain() : widget->previousInFocusChain()) {
    if ((widget->focusPolicy() & stops) != stops || widget->isWindow() || widget->window() != window) continue;
    if (widget->focusProxy() || !widget->isEnabled() || !widget->isVisibleTo(window)) continue;
    return widget;
  }
  return nullptr;
}

}  // namespace quorlin::ui
