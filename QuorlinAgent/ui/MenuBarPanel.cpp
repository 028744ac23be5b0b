#include "QuorlinAgent/ui/MenuBarPanel.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QProgressBar>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>

#include "QuorlinAgent/account/SignInFailure.h"
#include "QuorlinAgent/account/SignInHint.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/recents/RecentsSection.h"
#include "QuorlinAgent/ui/AccessibleRoles.h"
#include "QuorlinAgent/ui/Colors.h"
#include "QuorlinAgent/ui/FocusHandBack.h"
#include "QuorlinAgent/ui/FocusRing.h"
#include "QuorlinAgent/ui/RecentRow.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/ToggleButtonAccessible.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

using recents::QuorlinApp;
namespace Section = recents::RecentsSection;

namespace {

QString chipName(const std::optional<QuorlinApp>& chip) {
  return chip ? "chip." + qs(recents::rawValue(*chip)) : QString("chip.all");
}

}  // namespace

MenuBarPanel::MenuBarPanel(std::shared_ptr<app::MenuBarViewModel> model,
                           std::shared_ptr<recents::RecentsViewModel> recents, Actions actions, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), recents_(std::move(recents)), actions_(std::move(actions)) {
  installAccessibleRoles();
  drawFocusRings(this);
  focusHandBack_ = new FocusHandBack(this);
  setObjectName("menuBarPanel");
  setAccessibleName("Quorlin");
  setWindowTitle("Quorlin");
  setFixedWidth(kWidth);
  layout_ = new QVBoxLayout(this);
  // Room for the border paintEvent() draws.
  layout_->setContentsMargins(kBorder, kBorder, kBorder, kBorder);
  layout_->setSpacing(0);

  // Several changes in one pass of the event loop are drawn once.
  auto queueRedraw = [this] {
    if (redrawQueued_) return;
    redrawQueued_ = true;
    QTimer::singleShot(0, this, [this] {
      redrawQueued_ = false;
      redraw();
    });
  };
  subscriptions_.push_back(model_->observe(queueRedraw));
  if (recents_) {
    for (const char* property : {recents::RecentsViewModel::kItems, recents::RecentsViewModel::kAppFilter,
                                 recents::RecentsViewModel::kCurrentUserID}) {
      subscriptions_.push_back(recents_->observe(property, queueRedraw));
    }
  }
  for (const auto& subscribe : actions_.redrawOn) subscriptions_.push_back(subscribe(queueRedraw));
  auto* settingsShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
  settingsShortcut->setContext(Qt::WindowShortcut);
  connect(settingsShortcut, &QShortcut::activated, this, [this] {
    if (actions_.openSettings) actions_.openSettings();
  });
  auto* quitShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  quitShortcut->setContext(Qt::WindowShortcut);
  connect(quitShortcut, &QShortcut::activated, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  redraw();
}

void MenuBarPanel::becomeWindow() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
}

void MenuBarPanel::appeared() {
  appearedSinceDeactivation_ = true;
  model_->appeared();
}

void MenuBarPanel::present() {
  if (isVisible()) {
    appeared();
  } else {
    show();
  }
  raise();
  activateWindow();
}

void MenuBarPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  appeared();
}

void MenuBarPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  model_->disappeared();
}

bool MenuBarPanel::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest) {
    // A row that changes what it holds after it was drawn (the update list filling in) changes
    // the content's height: the window follows it.
    bool handled = QWidget::event(event);
    if (isWindow() && isVisible() && windowHandle()) fitHeight();
    return handled;
  }
  if (event->type() == QEvent::Resize) {
    // The window has reached the height fitHeight() gave it: the widget's own limits follow.
    bool handled = QWidget::event(event);
    if (isWindow() && height() == heightForContent() && (minimumHeight() != height() || maximumHeight() != height()))
      setFixedHeight(height());
    return handled;
  }
  if (event->type() == QEvent::WindowDeactivate) {
    appearedSinceDeactivation_ = false;
  } else if (event->type() == QEvent::WindowActivate && isVisible() && !appearedSinceDeactivation_) {
    appeared();
  }
  return QWidget::event(event);
}

void MenuBarPanel::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // The panel's edge stays visible over a window of the same colour, in every theme.
  QPainter painter(this);
  painter.setPen(QPen(panelBorder(palette()), kBorder));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void MenuBarPanel::fitHeight() {
  // The panel has one size, its content's: a window manager that takes no window flag as a reason
  // to drop maximize (openbox) allows none for a window it cannot resize.
  layout_->activate();
  int height = heightForContent();
  QWindow* window = isWindow() && isVisible() ? windowHandle() : nullptr;
  if (!window) {
    setFixedHeight(height);
    return;
  }
  if (window->height() == height) {
    if (this->height() == height) setFixedHeight(height);
    return;
  }
  // Resizing the widget would also move the window to where Qt last placed it, which a window
  // manager's placement or the user's move since has not updated: the window jumped back to the
  // screen's centre at every redraw. The native window is given its new limits and size where it
  // stands; the limits never allow a range of heights on the way, which would leave openbox's
  // resize grips on the frame. The widget's own limits follow once the window has the height.
  if (height > window->maximumHeight()) {
    window->setMaximumHeight(height);
    window->setMinimumHeight(height);
  } else {
    window->setMinimumHeight(height);
    window->setMaximumHeight(height);
  }
  window->resize(QSize(width(), height));
}

int MenuBarPanel::heightForContent() const {
  // The layout's own wish, not the widget's limits: those hold the height the content had.
  return sizeHint().expandedTo(layout_->totalMinimumSize()).height();
}

void MenuBarPanel::redraw() {
  // Every control is made anew, the one with the keyboard's focus too.
  focusHandBack_->remember(content_);
  auto* content = new QWidget(this);
  content->setObjectName("panelContent");
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header());
  column->addWidget(divider());
  column->addWidget(products());
  if (model_->showsAdminRows()) {
    column->addWidget(divider());
    column->addWidget(rivulaneRow());
    if (actions_.playerRow) {
      column->addWidget(divider());
      column->addWidget(actions_.playerRow());
    }
  }
  column->addWidget(divider());
  column->addWidget(recentsSection());
  if (actions_.updatesSection) {
    column->addWidget(divider());
    column->addWidget(actions_.updatesSection());
  }
  column->addWidget(divider());
  column->addWidget(footer());
  if (content_) {
    layout_->removeWidget(content_);
    content_->hide();
    content_->deleteLater();
  }
  content_ = content;
  layout_->addWidget(content_);
  // A child added to a window that shows is shown only later, from the event loop, and a hidden
  // one counts for nothing in the layout: fitted now, the window would shrink to nothing.
  content_->show();
  fitHeight();
  focusHandBack_->handBack(content_);
}

QWidget* MenuBarPanel::header() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* icon = new QLabel;
  icon->setObjectName("panelIcon");
  icon->setPixmap(ownSymbolIcon("square.stack.3d.up.fill", QPalette::Highlight).pixmap(22, 22));
  row->addWidget(icon);
  auto* title = label("panelTitle", app::MenuBarViewModel::kTitle);
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  row->addWidget(title);
  row->addStretch(1);
  auto* signIn = button("headerButton", qs(model_->headerButtonTitle()));
  signIn->setEnabled(model_->headerButtonEnabled());
  connect(signIn, &QPushButton::clicked, this, [model = model_] { model->toggleSignIn(); });
  row->addWidget(signIn);
  column->addLayout(row);
  // The header's lines about the sign-in, each wrapped at the panel's width and never cut off.
  auto headerLine = [column](const QString& name, const QString& text) {
    auto* line = label(name, text);
    line->setWordWrap(true);
    setSecondary(line);
    setPointSizeDelta(line, -1);
    line->setMinimumHeight(line->heightForWidth(kWidth - 2 * kBorder - 24));
    column->addWidget(line);
  };
  if (model_->waitsForBrowser()) {
    headerLine("signInWaiting", account::kWaitingForBrowser);
    headerLine("signInStartOver", account::kStartOverInSettings);
  }
  if (model_->stoppedWaiting()) headerLine("signInStopped", account::kStoppedWaiting);
  if (const auto& failure = model_->signInError()) {
    auto* error = label("signInError", qs(*failure));
    error->setWordWrap(true);
    setRed(error);
    setPointSizeDelta(error, -1);
    error->setMinimumHeight(error->heightForWidth(kWidth - 2 * kBorder - 24));
    column->addWidget(error);
  }
  if (model_->showsSignInHint()) {
    auto* hint = new QWidget;
    hint->setObjectName("signInHint");
    auto* lines = new QVBoxLayout(hint);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(2);
    auto* text = label("signInHintText", account::kSignInHintText);
    text->setWordWrap(true);
    setSecondary(text);
    setPointSizeDelta(text, -1);
    // Its full height at the panel's width: the lines wrap and are never cut off.
    text->setMinimumHeight(text->heightForWidth(kWidth - 2 * kBorder - 24));
    lines->addWidget(text);
    if (auto line = actions_.preferences ? account::lastSignInHint(*actions_.preferences) : std::nullopt) {
      auto* last = label("signInHintLast", qs(*line));
      last->setWordWrap(true);
      setPointSizeDelta(last, -1);
      lines->addWidget(last);
    }
    column->addWidget(hint);
  }
  return box;
}

QWidget* MenuBarPanel::products() {
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  for (QuorlinApp app : recents::kAllQuorlinApps) {
    auto state = model_->productButton(app);
    auto* product = button("productButton." + qs(recents::rawValue(app)), qs(state.title), state.symbol);
    product->setEnabled(state.enabled);
    product->setMinimumHeight(32);
    product->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(product, &QPushButton::clicked, this,
            [model = model_, app, installed = state.installed] { model->openOrInstall(app, installed); });
    row->addWidget(product, 1);
  }
  column->addLayout(row);
  for (QuorlinApp app : recents::kAllQuorlinApps) {
    auto line = model_->statusLine(app);
    if (!line) continue;
    auto* lineRow = new QHBoxLayout;
    lineRow->setSpacing(6);
    if (line->progress) {
      auto* bar = new QProgressBar;
      bar->setObjectName("statusProgress." + qs(recents::rawValue(app)));
      bar->setRange(0, 1000);
      bar->setValue(static_cast<int>(std::lround(*line->progress * 1000)));
      bar->setTextVisible(false);
      bar->setFixedWidth(80);
      bar->setMaximumHeight(8);
      lineRow->addWidget(bar);
    }
    auto* text = label("statusLine." + qs(recents::rawValue(app)), qs(line->text));
    text->setWordWrap(true);
    text->setMaximumHeight(text->fontMetrics().lineSpacing() * 2 + 2);
    setPointSizeDelta(text, -2);
    line->red ? setRed(text) : setSecondary(text);
    lineRow->addWidget(text, 1);
    column->addLayout(lineRow);
  }
  return box;
}

QWidget* MenuBarPanel::rivulaneRow() {
  auto* box = new QWidget;
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(12, 8, 12, 8);
  auto* rivulane = button("rivulaneButton", app::MenuBarViewModel::kRivulane, "chart.line.uptrend.xyaxis");
  rivulane->setMinimumHeight(32);
  connect(rivulane, &QPushButton::clicked, this, [model = model_] { model->openRivulane(); });
  row->addWidget(rivulane);
  return box;
}

QWidget* MenuBarPanel::recentsSection() {
  auto* box = new QWidget;
  box->setObjectName("recentsSection");
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* header = new QWidget;
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(12, 8, 12, 4);
  headerRow->setSpacing(8);
  auto* title = label("recentsHeader", Section::kHeader);
  setSecondary(title);
  setPointSizeDelta(title, -1);
  headerRow->addWidget(title);
  headerRow->addStretch(1);
  std::optional<QuorlinApp> filter = recents_ ? recents_->appFilter() : std::nullopt;
  std::vector<std::optional<QuorlinApp>> chips{std::nullopt, QuorlinApp::gravellion, QuorlinApp::lumtara};
  for (const auto& chip : chips) {
    QString text = chip ? qs(app::MenuBarViewModel::displayName(*chip)) : QString(Section::kAll);
    auto* chipButton = toggleButton(chipName(chip), text);
    chipButton->setFlat(true);
    chipButton->setChecked(Section::chipSelected(filter, chip));
    setPointSizeDelta(chipButton, -2);
    chipButton->setStyleSheet(QString("QPushButton{background:%1;border-radius:8px;padding:2px 6px;}")
                                  .arg(Section::chipSelected(filter, chip) ? paletteWash(QPalette::Highlight, 0.25)
                                                                           : paletteWash(QPalette::WindowText, 0.07)));
    connect(chipButton, &QPushButton::clicked, this, [recents = recents_, chip] {
      if (recents) recents->setAppFilter(Section::filterAfterPressing(recents->appFilter(), chip));
    });
    headerRow->addWidget(chipButton);
  }
  column->addWidget(header);

  if (!recents_) {
    auto* empty = label("recentsEmpty", Section::kSignInToSee);
    empty->setContentsMargins(12, 0, 12, 8);
    setTertiary(empty);
    column->addWidget(empty);
    return box;
  }
  auto content = Section::content(*recents_, actions_.now());
  for (const auto& group : content.groups) {
    auto* heading = label("recentsHeading." + qs(recents::RecentsBucket::rawValue(group.bucket)),
                          qs(Section::heading(group.bucket)));
    heading->setContentsMargins(12, 4, 12, 0);
    setTertiary(heading);
    setPointSizeDelta(heading, -2);
    column->addWidget(heading);
    for (const auto& item : group.items) {
      auto* row = makeRecentRow(item);
      connect(row, &QPushButton::clicked, this, [this, item] {
        if (actions_.openLink) actions_.openLink(Section::openLink(item));
      });
      column->addWidget(row);
    }
  }
  if (content.emptyText) {
    auto* empty = label("recentsEmpty", qs(*content.emptyText));
    empty->setContentsMargins(12, 0, 12, 8);
    setTertiary(empty);
    column->addWidget(empty);
  }
  if (content.showsClear) {
    auto* clearRow = new QHBoxLayout;
    clearRow->setContentsMargins(12, 0, 12, 6);
    clearRow->addStretch(1);
    auto* clear = button("clearRecents", Section::kClear);
    clear->setFlat(true);
    setPointSizeDelta(clear, -1);
    connect(clear, &QPushButton::clicked, this, [this] {
      if (recents_) Section::clearRecents(*recents_, actions_.log);
    });
    clearRow->addWidget(clear);
    column->addLayout(clearRow);
  }
  return box;
}

QWidget* MenuBarPanel::footer() {
  constexpr int kMargin = 12, kSpacing = 4;
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  column->setSpacing(kSpacing);
  auto* settings = button("settingsButton", app::MenuBarViewModel::kSettings);
  settings->setFlat(true);
  settings->setToolTip("Ctrl+,");
  connect(settings, &QPushButton::clicked, this, [this] {
    if (actions_.openSettings) actions_.openSettings();
  });
  auto* quit = button("quitButton", app::MenuBarViewModel::kQuit);
  quit->setFlat(true);
  connect(quit, &QPushButton::clicked, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  QWidget* check = nullptr;
  if (actions_.updateMenuButton) {
    check = actions_.updateMenuButton();
    setPointSizeDelta(check, -1);
  }
  // One row when the three titles fit the panel's width whole; else the update check gets a row of
  // its own above the other two, so that no title is ever cut short.
  int wanted = settings->sizeHint().width() + quit->sizeHint().width() + 2 * kMargin + 2 * kSpacing;
  bool oneRow = !check || wanted + check->sizeHint().width() <= kWidth;
  if (check && !oneRow) {
    auto* checkRow = new QHBoxLayout;
    checkRow->addWidget(check);
    checkRow->addStretch(1);
    column->addLayout(checkRow);
  }
  auto* row = new QHBoxLayout;
  row->setSpacing(kSpacing);
  row->addWidget(settings);
  if (check && oneRow) row->addWidget(check);
  row->addStretch(1);
  row->addWidget(quit);
  column->addLayout(row);
  return box;
}

}  // namespace quorlin::ui
