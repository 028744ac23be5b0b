#pragma once

#include <QObject>
#include <memory>

#include "QuorlinAgent/app/MCPTabViewModel.h"
#include "QuorlinAgent/platform/Subscription.h"

class QWidget;

namespace quorlin::ui {

// Keeps the MCP status fresh while its widget is on screen, from each show to the next hide, so
// that a page left open in a hidden window asks nothing of the server. Owned by the widget:
//
//   new StatusPollWhileShown(page, model);
class StatusPollWhileShown : public QObject {
 public:
  StatusPollWhileShown(QWidget* widget, std::shared_ptr<app::MCPTabViewModel> model);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::shared_ptr<app::MCPTabViewModel> model_;
  platform::Subscription poll_;
};

}  // namespace quorlin::ui
