/*
 * Starts the model's status poll at each Show event of the watched widget and drops the
 * subscription at each Hide event.
 */
#include "QuorlinAgent/ui/StatusPollWhileShown.h"

#include <QEvent>
#include <QWidget>

namespace quorlin::ui {

StatusPollWhileShown::StatusPollWhileShown(QWidget* widget, std::shared_ptr<app::MCPTabViewModel> model)
    : QObject(widget), model_(std::move(model)) {
  widget->installEventFilter(this);
}

bool StatusPollWhileShown::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show) poll_ = model_->startStatusPoll();
  if (event->type() == QEvent::Hide) poll_.reset();
  // Returns the base result, so the widget still receives its show and hide events.
  return QObject::eventFilter(watched, event);
}

}  // namespace quorlin::ui
