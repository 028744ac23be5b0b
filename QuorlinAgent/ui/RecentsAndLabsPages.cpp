/*
 * Builds two settings pages from their tab models. The recents page lays out a count picker, two
 * product switches and a clear button. It redraws them from the model whenever the model reports a
 * clear error or a preference change. A press writes to the model first, and the redraw then reads
 * the model back. The labs page is built once from the model's sections, with one stored switch
 * per experiment, and it does not observe the model afterwards.
 */
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {
namespace {

using app::RecentsTabModel;

// The heading uses the label's font, bold and four points larger.
QLabel* pageTitle(const QString& text) {
  auto* title = label("pageTitle", text);
  QFont big = title->font();
  big.setBold(true);
  big.setPointSizeF(big.pointSizeF() + 4);
  title->setFont(big);
  return title;
}

class RecentsPage : public QWidget {
 public:
  RecentsPage(std::shared_ptr<RecentsTabModel> model, const PageContext& context, const ChangeSource& accountChanges)
      : model_(std::move(model)), alerts_(context.alerts) {
    setObjectName("recentsPage");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(pageTitle(RecentsTabModel::kTitle));

    auto* count = new QGroupBox(RecentsTabModel::kCountHeader);
    count->setObjectName("countSection");
    auto* countColumn = new QVBoxLayout(count);
    countColumn->setSpacing(4);
    countText_ = label("countText", "");
    countColumn->addWidget(countText_);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    // One count of several: the segments are announced as radio buttons (a checkable button that
    // is exclusive is one to Qt's accessibility), and the arrow keys move between them.
    group_ = new QButtonGroup(this);
    countError_ = errorLabel("countError");
    for (std::size_t i = 0; i < RecentsTabModel::kCounts.size(); ++i) {
      auto value = RecentsTabModel::kCounts[i];
      // Each segment is named "count.<value>". In the group it is keyed by its index in kCounts,
      // which draw compares against selectedCountIndex.
      auto* segment = button("count." + QString::number(value), QString::number(value));
      setSegment(segment);
      segment->setAutoExclusive(true);
      segment->setAccessibleDescription(RecentsTabModel::kPickerLabel);
      group_->addButton(segment, static_cast<int>(i));
      segments->addWidget(segment);
      // A screen reader's toggle checks the segment without a click: the choice is written as
      // the segment comes on, however it came on.
      connect(segment, &QPushButton::toggled, this, [this, value](bool on) {
        if (!on) return;
        // draw runs whether or not storing the count succeeded, so the segments are set back from
        // what the model reports.
        runShowingFailure(countError_, [&] { model_->setRecentsCount(value); });
        draw();
      });
    }
    segments->addStretch(1);
    countColumn->addLayout(segments);
    countColumn->addWidget(countError_);
    column->addWidget(count);

    auto* include = new QGroupBox(RecentsTabModel::kIncludeHeader);
    include->setObjectName("includeSection");
    auto* includeColumn = new QVBoxLayout(include);
    gravellion_ = new QCheckBox("Gravellion");
    gravellion_->setObjectName("includeGravellion");
    lumtara_ = new QCheckBox("Lumtara");
    lumtara_->setObjectName("includeLumtara");
    auto* gravellionError = errorLabel("includeGravellionError");
    auto* lumtaraError = errorLabel("includeLumtaraError");
    // Each switch is tied to the model through a getter lambda and a setter lambda, each holding
    // its own share of the model, and it has its own error label.
    bindStoredSwitch(
        gravellion_, gravellionError, [model = model_] { return model->includeGravellion(); },
        [model = model_](bool on) { model->setIncludeGravellion(on); });
    bindStoredSwitch(
        lumtara_, lumtaraError, [model = model_] { return model->includeLumtara(); },
        [model = model_](bool on) { model->setIncludeLumtara(on); });
    includeColumn->addWidget(gravellion_);
    includeColumn->addWidget(gravellionError);
    includeColumn->addWidget(lumtara_);
    includeColumn->addWidget(lumtaraError);
    column->addWidget(include);

    auto* clearRow = new QHBoxLayout;
    auto* clear = button("clearRecents", RecentsTabModel::kClear, "trash");
    setRed(clear);
    // Clearing asks for confirmation first. Without an alerts service, a press does nothing at
    // all.
    connect(clear, &QPushButton::clicked, this, [this] {
      if (alerts_ && alerts_->confirm(this, RecentsTabModel::kConfirmTitle, RecentsTabModel::kConfirmMessage,
                                      RecentsTabModel::kConfirmClear, RecentsTabModel::kCancel)) {
        model_->clearAll();
      }
    });
    clearRow->addWidget(clear);
    clearRow->addStretch(1);
    column->addLayout(clearRow);
    // A plain label rather than errorLabel. draw decides its text and whether it shows, from the
    // model's clear error.
    clearError_ = label("clearError", "");
    setRed(clearError_);
    setPointSizeDelta(clearError_, -1);
    column->addWidget(clearError_);
    column->addStretch(1);

    // Either change redraws the whole page: the count text, the segments, both switches and the
    // clear error.
    subscriptions_.push_back(model_->observeClearError([this] { draw(); }));
    subscriptions_.push_back(model_->observePreferences([this] { draw(); }));
    // Account changes go to the model rather than redrawing the page. The callback captures the
    // model, not the page.
    if (accountChanges) subscriptions_.push_back(accountChanges([model = model_] { model->accountChanged(); }));
    // The first draw fills in the count text and checks the stored segment before the page is
    // shown.
    draw();
  }

 private:
  void draw() {
    countText_->setText(qs(model_->countText()));
    countText_->setAccessibleName(countText_->text());
    auto selected = model_->selectedCountIndex();
    // A stored count that is none of the segments selects none, which an exclusive group refuses.
    group_->setExclusive(false);
    for (auto* segment : group_->buttons()) {
      // Signals are blocked for each segment, so checking it here does not run its toggled handler
      // and write the count back to the model.
      QSignalBlocker quiet(segment);
      segment->setChecked(selected && group_->id(segment) == static_cast<int>(*selected));
    }
    group_->setExclusive(true);
    // The switches are also set with their signals blocked, so a redraw never runs their handlers.
    QSignalBlocker blockG(gravellion_), blockL(lumtara_);
    gravellion_->setChecked(model_->includeGravellion());
    lumtara_->setChecked(model_->includeLumtara());
    // When the model has no clear error, the line is hidden and its text and accessible name are
    // emptied.
    clearError_->setVisible(model_->clearError().has_value());
    clearError_->setText(qs(model_->clearError().value_or("")));
    clearError_->setAccessibleName(clearError_->text());
  }

  std::shared_ptr<RecentsTabModel> model_;
  std::shared_ptr<Alerts> alerts_;
  QLabel* countText_;
  // Owned by the page; button ids are indexes into kCounts.
  QButtonGroup* group_;
  QLabel* countError_;
  QCheckBox* gravellion_;
  QCheckBox* lumtara_;
  QLabel* clearError_;
  std::vector<platform::Subscription> subscriptions_;
};

class LabsPage : public QWidget {
 public:
  explicit LabsPage(std::shared_ptr<app::LabsTabModel> model) : model_(std::move(model)) {
    setObjectName("labsPage");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    column->addWidget(pageTitle(app::LabsTabModel::kTitle));
    // Each section gets one group box, named by its title. A section with no experiments shows the
    // model's empty text instead of switches.
    for (const auto& section : model_->sections()) {
      auto* box = new QGroupBox(qs(section.title));
      box->setObjectName("labsSection." + qs(section.title));
      box->setAccessibleName(box->title());
      auto* rows = new QVBoxLayout(box);
      if (section.experiments.empty()) {
        auto* empty = label("labsEmpty", app::LabsTabModel::kEmpty);
        setSecondary(empty);
        rows->addWidget(empty);
      }
      for (const auto& experiment : section.experiments) {
        auto* toggle = new QCheckBox(qs(experiment.title));
        toggle->setObjectName("labs." + qs(experiment.id));
        // The detail appears twice: as the switch's tooltip and as the secondary line under it.
        toggle->setToolTip(qs(experiment.detail));
        auto* error = errorLabel("labsError." + qs(experiment.id));
        // The lambdas copy the experiment, so each switch keeps its own experiment after the loop
        // moves on.
        bindStoredSwitch(
            toggle, error, [model = model_, experiment] { return model->isOn(experiment); },
            [model = model_, experiment](bool on) { model->setOn(experiment, on); });
        rows->addWidget(toggle);
        auto* detail = label("labsDetail." + qs(experiment.id), qs(experiment.detail));
        setSecondary(detail);
        setPointSizeDelta(detail, -1);
        rows->addWidget(detail);
        rows->addWidget(error);
      }
      column->addWidget(box);
    }
    auto* caption = label("labsCaption", app::LabsTabModel::kCaption);
    caption->setWordWrap(true);
    setTertiary(caption);
    setPointSizeDelta(caption, -1);
    column->addWidget(caption);
    column->addStretch(1);
  }

 private:
  std::shared_ptr<app::LabsTabModel> model_;
};

}  // namespace

// Returns a parentless widget; the caller must parent it or delete it.
QWidget* makeRecentsPage(std::shared_ptr<app::RecentsTabModel> model, const PageContext& context,
                         const ChangeSource& accountChanges) {
  return new RecentsPage(std::move(model), context, accountChanges);
}

QWidget* makeLabsPage(std::shared_ptr<app::LabsTabModel> model) { return new LabsPage(std::move(model)); }

}  // namespace quorlin::ui
