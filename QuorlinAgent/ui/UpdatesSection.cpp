#include "QuorlinAgent/ui/UpdatesSection.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "QuorlinAgent/apps/UpdateListRows.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

namespace Rows = apps::UpdateListRows;

namespace {

constexpr int kSpinnerSize = 14;
constexpr int kSpinnerStepMs = 80;
constexpr int kSpinnerStepDegrees = 30;

// One frame of the busy arc, in the colour of the text beside it.
QPixmap spinnerFrame(int angle, const QColor& ink, qreal scale) {
  QPixmap pixmap(QSize(kSpinnerSize, kSpinnerSize) * scale);
  pixmap.setDevicePixelRatio(scale);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(ink, 2);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  QRectF ring(2, 2, kSpinnerSize - 4, kSpinnerSize - 4);
  painter.drawArc(ring, -angle * 16, 270 * 16);
  return pixmap;
}

// An indeterminate spinner: an arc that turns while the widget lives. It runs only while a check
// does, since the section is drawn again when the check ends.
class Spinner : public QWidget {
 public:
  explicit Spinner(const QString& objectName) {
    setObjectName(objectName);
    setFixedSize(kSpinnerSize, kSpinnerSize);
    setAccessibleName(qs(Rows::kChecking));
    auto* timer = new QTimer(this);
    timer->setObjectName("spinnerTimer");
    QObject::connect(timer, &QTimer::timeout, this, [this] {
      angle_ = (angle_ + kSpinnerStepDegrees) % 360;
      update();
    });
    timer->start(kSpinnerStepMs);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.drawPixmap(0, 0, spinnerFrame(angle_, palette().color(QPalette::WindowText), devicePixelRatioF()));
  }

 private:
  int angle_ = 0;
};

// Turns the button's icon into the spinner until the button goes.
void spinIcon(QPushButton* button, const QString& timerName) {
  auto* timer = new QTimer(button);
  timer->setObjectName(timerName);
  auto angle = std::make_shared<int>(0);
  auto draw = [button, angle] {
    *angle = (*angle + kSpinnerStepDegrees) % 360;
    button->setIcon(
        QIcon(spinnerFrame(*angle, button->palette().color(QPalette::ButtonText), button->devicePixelRatioF())));
  };
  QObject::connect(timer, &QTimer::timeout, button, draw);
  draw();
  timer->start(kSpinnerStepMs);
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
  if (actions.hub->isChecking()) {
    header->addWidget(new Spinner("updatesChecking"));
  } else if (actions.feedback && actions.feedback->asked) {
    // Drawn from the states as they are now, so a skip or a later check keeps it true.
    auto* result = label("updatesCheckResult", qs(Rows::checkResult(actions.hub->states())));
    setSecondary(result);
    setPointSizeDelta(result, -2);
    header->addWidget(result);
  }
  column->addLayout(header);

  for (const auto& row : Rows::rows(actions.hub->states())) {
    QString key = qs(apps::rawValue(row.app));
    auto* line = new QHBoxLayout;
    line->setContentsMargins(12, 2, 12, 2);
    line->setSpacing(6);
    line->addWidget(label("updateName." + key, qs(row.name)));
    auto* version = label("updateVersion." + key, qs(row.version));
    if (row.versionTooltip) version->setToolTip(qs(*row.versionTooltip));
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
      // The agent's check answers through its own window; until then the button says it runs.
      if (row.app == apps::UpdatableApp::agent && actions.updater && actions.updater->isChecking()) {
        update->setEnabled(false);
        spinIcon(update, "updateChecking." + key);
      }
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
      // The style's menu arrow in the corner turned the circled dots into a magnifier.
      more->setStyleSheet("QToolButton::menu-indicator{image:none;width:0px;}");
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
  if (checking) spinIcon(check, "checkingSpinner");
  QObject::connect(check, &QPushButton::clicked, check, [hub = actions.hub, feedback = actions.feedback] {
    if (feedback) feedback->asked = true;
    hub->checkAll();
  });
  return check;
}

}  // namespace quorlin::ui
