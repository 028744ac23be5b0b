/*
 * Builds the rendering settings page: a cache switch tied to the model, a caption, a clear button,
 * and lines for the cache size and any clear error. The page observes the model and redraws only
 * the size line and the error line. It asks the model to measure the size once, when the page is
 * built.
 */
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {
namespace {

using app::RenderingTabModel;

class RenderingPage : public QWidget {
 public:
  explicit RenderingPage(std::shared_ptr<RenderingTabModel> model) : model_(std::move(model)) {
    setObjectName("renderingPage");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* title = label("pageTitle", RenderingTabModel::kTitle);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() + 4);
    title->setFont(big);
    column->addWidget(title);

    auto* cache = new QGroupBox(RenderingTabModel::kCacheHeader);
    cache->setObjectName("cacheSection");
    auto* cacheColumn = new QVBoxLayout(cache);
    toggle_ = new QCheckBox(RenderingTabModel::kSwitch);
    toggle_->setObjectName("cacheEnabled");
    auto* toggleError = errorLabel("cacheEnabledError");
    bindStoredSwitch(
        toggle_, toggleError, [model = model_] { return model->cacheEnabled(); },
        [model = model_](bool on) { model->setCacheEnabled(on); });
    cacheColumn->addWidget(toggle_);
    // The caption is read once, at construction, and is not redrawn with the size.
    auto* caption = label("cacheCaption", qs(model_->caption()));
    caption->setWordWrap(true);
    setSecondary(caption);
    setPointSizeDelta(caption, -1);
    cacheColumn->addWidget(caption);
    cacheColumn->addWidget(toggleError);
    column->addWidget(cache);

    auto* clearRow = new QHBoxLayout;
    auto* clear = button("clearCache", RenderingTabModel::kClear, "trash");
    setRed(clear);
    // Unlike the recents page's clear, this one asks for no confirmation.
    connect(clear, &QPushButton::clicked, this, [this] { model_->clearCache(); });
    clearRow->addWidget(clear);
    clearRow->addStretch(1);
    column->addLayout(clearRow);
    size_ = label("cacheSize", "");
    setSecondary(size_);
    setPointSizeDelta(size_, -1);
    column->addWidget(size_);
    error_ = label("cacheClearError", "");
    error_->setWordWrap(true);
    setRed(error_);
    setPointSizeDelta(error_, -1);
    column->addWidget(error_);
    column->addStretch(1);

    // The observer is set up before refreshSize, so any change that refreshSize reports is caught.
    // The draw after it covers the case where it reports none.
    subscription_ = model_->observe([this] { draw(); });
    model_->refreshSize();
    draw();
  }

 private:
  void draw() {
    size_->setText(qs(model_->sizeText()));
    size_->setAccessibleName(size_->text());
    // When there is no error, the line is hidden and its text emptied, so its accessible name goes
    // blank too.
    error_->setVisible(model_->clearError().has_value());
    error_->setText(qs(model_->clearError().value_or("")));
    error_->setAccessibleName(error_->text());
  }

  std::shared_ptr<RenderingTabModel> model_;
  QCheckBox* toggle_;
  QLabel* size_;
  QLabel* error_;
  platform::Subscription subscription_;
};

}  // namespace

QWidget* makeRenderingPage(std::shared_ptr<app::RenderingTabModel> model) {
  return new RenderingPage(std::move(model));
}

}  // namespace quorlin::ui
