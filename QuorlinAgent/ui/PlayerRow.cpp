/*
 * Builds the Player row afresh from the model's current state: a launch button that is disabled
 * while the model is busy, and a status line beneath it when the model has one.
 */
#include "QuorlinAgent/ui/PlayerRow.h"

#include <QVBoxLayout>

#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

QWidget* makePlayerRow(const std::shared_ptr<app::PlayerLaunchRowModel>& model) {
  auto* box = new QWidget;
  box->setObjectName("playerRow");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 8, 12, 8);
  column->setSpacing(4);
  auto* open = button("playerButton", app::PlayerLaunchRowModel::kTitle, "play.rectangle");
  open->setMinimumHeight(32);
  open->setEnabled(!model->busy());
  QObject::connect(open, &QPushButton::clicked, open, [model] { model->press(); });
  column->addWidget(open);
  if (model->line()) {
    auto* line = label("playerStatus", qs(*model->line()));
    line->setWordWrap(true);
    setSecondary(line);
    setPointSizeDelta(line, -2);
    // Caps the wrapped status at three lines plus two pixels, so a long message cannot stretch the
    // panel without bound.
    line->setMaximumHeight(line->fontMetrics().lineSpacing() * 3 + 2);
    column->addWidget(line);
  }
  return box;
}

}  // namespace quorlin::ui
