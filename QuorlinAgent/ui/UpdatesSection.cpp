#include "QuorlinAgent/ui/UpdatesSection.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "QuorlinAgent/apps/UpdateListRows.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

namespace Rows = apps::UpdateListRows;

namespace {
QProgressBar* spinner(const QString& objectName) {
  auto* busy = new QProgressBar;
  busy->setObjectName(objectName);
  busy->setRange(0, 0);
  busy->setTextVisible(false);
  busy->setFixedSize(16, 8);
  return busy;
}
}  // namespace

QWidget* makeUpdatesSection(const UpdateActions& actions) {
  auto* box = new QWidget;
  box->setObjectName("updatesSection");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 6);
  column->setSpacing(2);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(12, 8, 12, 0);
  auto* title = label("updatesHeader", Rows::kHeader);
  setSecondary(title);
  setPointSizeDelta(title, -1);
  header->addWidget(title);
  header->addStretch(1);
  if (actions.hub->isChecking()) header->addWidget(spinner("updatesChecking"));
  column->addLayout(header);

  for (const auto& row : Rows::rows(actions.hub->states())) {
    QString key = qs(apps::rawValue(row.app));
    auto* line = new QHBoxLayout;
    line->setContentsMargins(12, 2, 12, 2);
    line->setSpacing(6);
    line->addWidget(label("updateName." + key, qs(row.name)));
    auto* version = label("updateVersion." + key, qs(row.version));
    setTertiary(version);
    setPointSizeDelta(version, -2);
    line->addWidget(version);
    line->addStretch(1);
    if (row.statusText) {
      auto* status = label("updateStatus." + key, qs(*row.statusText));
      row.tertiary ? setTertiary(status) : setSecondary(status);
      setPointSizeDelta(status, -2);
      if (row.tooltip) status->setToolTip(qs(*row.tooltip));
      line->addWidget(status);
    }
    if (row.whatsNewLink) {
      auto* whatsNew = button("updateWhatsNew." + key, Rows::kWhatsNew);
      whatsNew->setFlat(true);
      setPointSizeDelta(whatsNew, -2);
      QObject::connect(whatsNew, &QPushButton::clicked, whatsNew, [actions, link = *row.whatsNewLink] {
        if (actions.openLink) actions.openLink(link);
      });
      line->addWidget(whatsNew);
    }
    if (row.buttonTitle) {
      auto* update = button("updateButton." + key, qs(*row.buttonTitle));
      QObject::connect(update, &QPushButton::clicked, update, [actions, app = row.app] {
        if (app == apps::UpdatableApp::agent) {
          if (actions.updater) actions.updater->checkForUpdates();
        } else if (actions.openProduct) {
          actions.openProduct(app);
        }
      });
      line->addWidget(update);
    }
    if (row.skipTitle) {
      auto* more = new QToolButton;
      more->setObjectName("updateMenu." + key);
      more->setAutoRaise(true);
      more->setFixedWidth(24);
      more->setIcon(symbolIcon("ellipsis.circle"));
      more->setPopupMode(QToolButton::InstantPopup);
      auto* menu = new QMenu(more);
      auto* skip = menu->addAction(qs(*row.skipTitle));
      skip->setObjectName("updateSkip." + key);
      QObject::connect(skip, &QAction::triggered, more,
                       [hub = actions.hub, app = row.app, build = row.skipBuild] { hub->skip(app, build); });
      more->setMenu(menu);
      line->addWidget(more);
    }
    column->addLayout(line);
  }
  return box;
}

QWidget* makeUpdateMenuButton(const UpdateActions& actions) {
  bool checking = actions.hub->isChecking();
  auto* check =
      button("checkForUpdates", qs(Rows::checkTitle(checking)), checking ? "" : "arrow.triangle.2.circlepath");
  check->setFlat(true);
  check->setEnabled(!checking);
  QObject::connect(check, &QPushButton::clicked, check, [hub = actions.hub] { hub->checkAll(); });
  return check;
}

}  // namespace quorlin::ui
