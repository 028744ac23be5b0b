#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <map>
#include <optional>
#include <utility>

#include "QuorlinAgent/localai/LocalAIProviders.h"
#include "QuorlinAgent/ui/AccessibleTexts.h"
#include "QuorlinAgent/ui/MenuButtonAccessible.h"
#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {
namespace {

using app::LocalAITabViewModel;
using localai::LocalAIProviderInfo;
using localai::LocalAITask;

// The status line above the detected providers; empty when none is shown.
std::string statusLine(const localai::LocalAIProvidersSnapshot& snapshot) {
  if (snapshot.ollamaRunning) return "Ollama is running on this Mac.";
  if (snapshot.probedAt == localai::kDistantPast) return "";
  if (snapshot.providers.empty()) return "No local providers detected. Open Ollama, then press Refresh.";
  return "Ollama isn't running. Open it, then press Refresh.";
}

std::string captionLine(const LocalAIProviderInfo& row) {
  std::string caption = row.source;
  auto add = [&](std::string_view part) {
    caption += " \u00B7 ";
    caption += part;
  };
  if (row.embeddingOnly) {
    add("Embeddings only, not used for these tasks");
  } else {
    for (LocalAITask task : localai::kAllLocalAITasks)
      if (row.pickIDs.count(task)) add(localai::title(task));
  }
  if (row.needsInternet) add("needs internet");
  return caption;
}

// The "Local AI" tab: per-task picks, the cloud fallback switch and what was detected. It keeps
// no state of its own and is redrawn whenever the model or the preferences change. It scrolls:
// many pulled models, or a large font, make it taller than the window, and its rows keep their
// height rather than be squeezed into each other.
class LocalAIPage : public QScrollArea {
 public:
  LocalAIPage(std::shared_ptr<LocalAITabViewModel> model, std::shared_ptr<app::AgentPreferences> preferences)
      : model_(std::move(model)), preferences_(std::move(preferences)) {
    setObjectName("localAIPage");
    // The page's first stop for the keyboard: a screen reader names it.
    setAccessibleName("Local AI");
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* title = label("pageTitle", "Local AI");
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() + 4);
    title->setFont(big);
    column->addWidget(title);

    auto* assignment = new QGroupBox("Per-task assignment");
    assignment->setObjectName("assignmentSection");
    auto* assignmentColumn = new QVBoxLayout(assignment);
    tasks_ = new QVBoxLayout;
    assignmentColumn->addLayout(tasks_);
    pickError_ = errorLabel("pickError");
    assignmentColumn->addWidget(pickError_);
    column->addWidget(assignment);

    auto* fallback = new QGroupBox("Fallback");
    fallback->setObjectName("fallbackSection");
    auto* fallbackColumn = new QVBoxLayout(fallback);
    switch_ = new QCheckBox("Use cloud when local unavailable");
    switch_->setObjectName("cloudFallback");
    auto* switchError = errorLabel("cloudFallbackError");
    bindStoredSwitch(
        switch_, switchError, [preferences = preferences_] { return preferences->snapshot().cloudFallbackForLocalAI; },
        [model = model_, preferences = preferences_](bool on) {
          if (on != preferences->snapshot().cloudFallbackForLocalAI) model->setCloudFallback(on);
        });
    fallbackColumn->addWidget(switch_);
    auto* footer =
        label("fallbackFooter", "When a model chosen above isn't running, the task runs in the cloud instead.");
    footer->setWordWrap(true);
    setSecondary(footer);
    setPointSizeDelta(footer, -1);
    fallbackColumn->addWidget(footer);
    fallbackColumn->addWidget(switchError);
    column->addWidget(fallback);

    auto* detected = new QGroupBox;
    detected->setObjectName("detectedSection");
    auto* detectedColumn = new QVBoxLayout(detected);
    auto* header = new QHBoxLayout;
    header->addWidget(label("detectedHeader", "Detected providers"));
    header->addStretch(1);
    spinner_ = new QProgressBar;
    spinner_->setObjectName("loadingIndicator");
    spinner_->setRange(0, 0);
    spinner_->setMaximumWidth(60);
    header->addWidget(spinner_);
    refresh_ = button("refresh", "Refresh");
    connect(refresh_, &QPushButton::clicked, this, [this] { model_->load(); });
    header->addWidget(refresh_);
    detectedColumn->addLayout(header);
    status_ = label("providerStatus", "");
    status_->setWordWrap(true);
    setSecondary(status_);
    detectedColumn->addWidget(status_);
    providers_ = new QVBoxLayout;
    detectedColumn->addLayout(providers_);
    column->addWidget(detected);
    column->addStretch(1);
    setWidget(content);

    subscriptions_.push_back(model_->observe(LocalAITabViewModel::kSnapshot, [this] { draw(); }));
    subscriptions_.push_back(model_->observe(LocalAITabViewModel::kIsLoading, [this] { draw(); }));
    subscriptions_.push_back(preferences_->observe([this] { draw(); }));
    draw();
    // Each showing loads afresh; the previous rows stay until the new snapshot arrives.
    model_->load();
  }

 private:
  void draw() {
    const auto& snapshot = model_->snapshot();
    std::vector<QWidget*> stops;
    drawTasks(snapshot, stops);
    // The pickers are made anew at each redraw, after the controls below them: Tab would reach
    // them last. The page is read top to bottom.
    stops.insert(stops.end(), {switch_, refresh_});
    for (std::size_t i = 1; i < stops.size(); ++i) setTabOrder(stops[i - 1], stops[i]);

    {
      QSignalBlocker blocker(switch_);
      switch_->setChecked(preferences_->snapshot().cloudFallbackForLocalAI);
    }
    spinner_->setVisible(model_->isLoading());
    setRefreshEnabled(!model_->isLoading());
    const std::string status = statusLine(snapshot);
    status_->setVisible(!status.empty());
    status_->setText(qs(status));
    status_->setAccessibleName(status_->text());

    clearLayout(providers_);
    for (const auto& row : snapshot.providers) {
      auto* entry = new QVBoxLayout;
      entry->setSpacing(2);
      auto* name = label(qs("provider." + row.id), qs(row.displayName));
      name->setAccessibleName(name->text());
      entry->addWidget(name);
      auto* caption = label(qs("provider." + row.id + ".caption"), qs(captionLine(row)));
      caption->setAccessibleName(caption->text());
      setSecondary(caption);
      setPointSizeDelta(caption, -1);
      entry->addWidget(caption);
      providers_->addLayout(entry);
    }
  }

  // Refresh is disabled while a load runs, and a disabled button hands its focus on to the next
  // stop, which lies beyond this page (the settings window's sidebar): each refresh by the
  // keyboard would throw its user out of the page. The page itself keeps the focus meanwhile and
  // hands it back when the load ends, unless the user moved it since: where they put it, even back
  // on the page, is where it stays. The page may have scrolled meanwhile (the page's own keys, a
  // large font's taller rows): Refresh is brought into view with the focus, so that the next Space
  // never reloads unseen.
  void setRefreshEnabled(bool enabled) {
    if (!enabled && window()->focusWidget() == refresh_) {
      setFocus(Qt::OtherFocusReason);
      refreshLentFocus_ = true;
    }
    refresh_->setEnabled(enabled);
    if (enabled && std::exchange(refreshLentFocus_, false) && window()->focusWidget() == this) {
      refresh_->setFocus(Qt::OtherFocusReason);
      ensureWidgetVisible(refresh_);
    }
  }

  // Only a move within the window ends the loan: the window losing its activation leaves the focus
  // where the load put it.
  void focusOutEvent(QFocusEvent* event) override {
    QScrollArea::focusOutEvent(event);
    if (window()->focusWidget() != this) refreshLentFocus_ = false;
  }

  // The rows of the tasks, made anew; their pickers are added to `stops`. A picker that had the
  // focus (a choice from its menu redraws the page) hands it to its successor before it goes:
  // hidden with the focus, it would pass the focus on to the switch below, and the keyboard's
  // user would have to find the way back.
  void drawTasks(const localai::LocalAIProvidersSnapshot& snapshot, std::vector<QWidget*>& stops) {
    std::optional<LocalAITask> focused;
    for (const auto& [task, pick] : picks_)
      if (window()->focusWidget() == pick) focused = task;
    const int previous = tasks_->count();
    picks_.clear();
    for (LocalAITask task : snapshot.supportedTasks) tasks_->addLayout(taskRow(task, snapshot, stops));
    if (focused && picks_.count(*focused)) {
      QToolButton* successor = picks_.at(*focused);
      successor->setVisible(true);
      successor->setFocus(Qt::OtherFocusReason);
    }
    for (int i = 0; i < previous; ++i) {
      QLayoutItem* row = tasks_->takeAt(0);
      if (auto* inner = row->layout()) clearLayout(inner);
      delete row;
    }
  }

  // The row of a task; its picker is added to `stops` and `picks_`.
  QHBoxLayout* taskRow(LocalAITask task, const localai::LocalAIProvidersSnapshot& snapshot,
                       std::vector<QWidget*>& stops) {
    auto* row = new QHBoxLayout;
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    const std::string key = std::string(localai::rawValue(task));
    auto* title = label(qs("task." + key + ".title"), qs(localai::title(task)));
    text->addWidget(title);
    auto* subtitle = label(qs("task." + key + ".subtitle"), qs(localai::subtitle(task)));
    setSecondary(subtitle);
    setPointSizeDelta(subtitle, -1);
    text->addWidget(subtitle);
    row->addLayout(text);
    row->addStretch(1);

    // It shows only the pick: its name says which task it picks for.
    const QString pickLabel = qs(model_->pickLabel(task));
    auto* pick =
        menuButton(qs("task." + key + ".pick"), QString(AccessibleTexts::kLocalAIPicker).arg(title->text(), pickLabel));
    pick->setText(pickLabel);
    pick->setAccessibleDescription(subtitle->text());
    title->setBuddy(pick);
    stops.push_back(pick);
    picks_[task] = pick;
    pick->setAutoRaise(true);
    auto* menu = new QMenu(pick);
    menu->setObjectName(qs("task." + key + ".menu"));
    QObject::connect(menu->addAction(LocalAITabViewModel::cloudLabel), &QAction::triggered, this,
                     [this, task] { runShowingFailure(pickError_, [&] { model_->setPick(task, std::nullopt); }); });
    const auto rows = snapshot.providersFor(task);
    if (!rows.empty()) menu->addSeparator();
    for (const auto& provider : rows) {
      const std::string id = provider.pickIDs.at(task);
      QObject::connect(menu->addAction(qs(provider.menuTitle())), &QAction::triggered, this,
                       [this, task, id] { runShowingFailure(pickError_, [&] { model_->setPick(task, id); }); });
    }
    pick->setMenu(menu);
    row->addWidget(pick);
    return row;
  }

  std::shared_ptr<LocalAITabViewModel> model_;
  std::shared_ptr<app::AgentPreferences> preferences_;
  QVBoxLayout* tasks_;
  std::map<LocalAITask, QToolButton*> picks_;
  QLabel* pickError_;
  QCheckBox* switch_;
  QProgressBar* spinner_;
  QPushButton* refresh_;
  // Refresh had the focus when a load disabled it, and the page has held it since.
  bool refreshLentFocus_ = false;
  QLabel* status_;
  QVBoxLayout* providers_;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace

QWidget* makeLocalAIPage(std::shared_ptr<app::LocalAITabViewModel> model,
                         std::shared_ptr<app::AgentPreferences> preferences) {
  return new LocalAIPage(std::move(model), std::move(preferences));
}

}  // namespace quorlin::ui
