#include "QuorlinAgent/ui/UpdatesSection.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <vector>

#include "QuorlinAgent/apps/UpdateListRows.h"
#include "QuorlinAgent/ui/AccessibleTexts.h"
#include "QuorlinAgent/ui/MenuBarPanel.h"
#include "QuorlinAgent/ui/MenuButtonAccessible.h"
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

constexpr int kRowMargin = 12;
constexpr int kRowSpacing = 6;
constexpr int kPanelContentWidth = MenuBarPanel::kWidth - 2 * MenuBarPanel::kBorder;

QHBoxLayout* rowLine() {
  auto* line = new QHBoxLayout;
  line->setContentsMargins(kRowMargin, 2, kRowMargin, 2);
  line->setSpacing(kRowSpacing);
  return line;
}

// The width a line of these widgets needs, each at the size it asks for.
int rowWidth(const std::vector<QWidget*>& widgets) {
  int width = 2 * kRowMargin + kRowSpacing * (static_cast<int>(widgets.size()) - 1);
  for (auto* widget : widgets)
    width += std::clamp(widget->sizeHint().width(), widget->minimumWidth(), widget->maximumWidth());
  return width;
}

// The right-hand part of a row, in its order: the status text, or what an offered update is acted
// on with ("What's New", the update button, the menu that skips it). The controls show nothing of
// the application, so their names say which one they act on.
std::vector<QWidget*> statusPart(const Rows::Row& row, const UpdateActions& actions) {
  QString key = qs(apps::rawValue(row.app));
  std::vector<QWidget*> part;
  if (row.statusText) {
    auto* status = label("updateStatus." + key, qs(*row.statusText));
    row.tertiary ? setTertiary(status) : setSecondary(status);
    setPointSizeDelta(status, -2);
    if (row.tooltip) status->setToolTip(qs(*row.tooltip));
    part.push_back(status);
  }
  if (row.whatsNewLink) {
    auto* whatsNew = button("updateWhatsNew." + key, Rows::kWhatsNew);
    whatsNew->setAccessibleName(QString(AccessibleTexts::kWhatsNew).arg(qs(row.name), qs(row.version)));
    whatsNew->setFlat(true);
    setPointSizeDelta(whatsNew, -2);
    QObject::connect(whatsNew, &QPushButton::clicked, whatsNew, [actions, link = *row.whatsNewLink] {
      if (actions.openLink) actions.openLink(link);
    });
    part.push_back(whatsNew);
  }
  if (row.buttonTitle) {
    auto* update = button("updateButton." + key, qs(*row.buttonTitle));
    // A small control, as the "What's New" beside it.
    setPointSizeDelta(update, -2);
    if (row.app != apps::UpdatableApp::agent)
      update->setAccessibleName(QString(AccessibleTexts::kOpenToUpdate).arg(qs(row.name)));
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
    part.push_back(update);
  }
  if (row.skipTitle) {
    auto* more = menuButton("updateMenu." + key, QString(AccessibleTexts::kUpdateOptions).arg(qs(row.name)));
    // A button with a menu to a screen reader, as it is to Qt; its one entry is its description.
    more->setAccessibleDescription(qs(*row.skipTitle));
    more->setAutoRaise(true);
    more->setFixedWidth(24);
    more->setIcon(symbolIcon("ellipsis.circle"));
    // The style's menu arrow in the corner turned the circled dots into a magnifier.
    more->setStyleSheet("QToolButton::menu-indicator{image:none;width:0px;}");
    auto* menu = new QMenu(more);
    auto* skip = menu->addAction(qs(*row.skipTitle));
    skip->setObjectName("updateSkip." + key);
    QObject::connect(skip, &QAction::triggered, more,
                     [hub = actions.hub, app = row.app, build = row.skipBuild] { hub->skip(app, build); });
    more->setMenu(menu);
    part.push_back(more);
  }
  return part;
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
    auto* name = label("updateName." + key, qs(row.name));
    auto* version = label("updateVersion." + key, qs(row.version));
    if (row.versionTooltip) version->setToolTip(qs(*row.versionTooltip));
    setTertiary(version);
    setPointSizeDelta(version, -2);
    auto status = statusPart(row, actions);
    std::vector<QWidget*> whole{name, version};
    whole.insert(whole.end(), status.begin(), status.end());
    auto* line = rowLine();
    line->addWidget(name);
    line->addWidget(version);
    // The status part stays beside the name when the whole row fits in the panel, else it takes a
    // line of its own below the name: a desktop's larger font never cuts a title.
    if (rowWidth(whole) > kPanelContentWidth) {
      line->addStretch(1);
      column->addLayout(line);
      line = rowLine();
    }
    line->addStretch(1);
    for (auto* widget : status) line->addWidget(widget);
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
