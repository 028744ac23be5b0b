/*
 * Builds the Apps tab in three sections: apps connected over MCP, the agent's automatic update
 * switch, and a revert menu per installed application. Each section has its own draw method that
 * clears its layout and rebuilds it from the inputs, called at construction and again whenever the
 * MCP status, the access changes or the revert model notify. Every input may be missing: a missing
 * reader reads as off, a missing registry shows the MCP notice, a missing revert model leaves its
 * section empty.
 */
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "QuorlinAgent/app/AppsTabModel.h"
#include "QuorlinAgent/ui/AccessibleTexts.h"
#include "QuorlinAgent/ui/MenuButtonAccessible.h"
#include "QuorlinAgent/ui/SettingsPages.h"
#include "QuorlinAgent/ui/StatusPollWhileShown.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {
namespace {

namespace Apps = app::AppsTabModel;
using apps::RevertSectionModel;

class AppsPage : public QScrollArea {
 public:
  // The context is copied; its now() and alerts are used at each redraw and confirmation.
  AppsPage(AppsPageInputs inputs, const PageContext& context) : inputs_(std::move(inputs)), context_(context) {
    setObjectName("appsPage");
    // The page's first stop for the keyboard: a screen reader names it.
    setAccessibleName(Apps::kTitle);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* title = label("pageTitle", Apps::kTitle);
    QFont big = title->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() + 4);
    title->setFont(big);
    column->addWidget(title);

    connected_ = new QWidget;
    connectedLayout_ = new QVBoxLayout(connected_);
    connectedLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(connected_);

    auto* updates = new QGroupBox(Apps::kUpdatesHeader);
    updates->setObjectName("agentUpdates");
    auto* updatesColumn = new QVBoxLayout(updates);
    automatic_ = new QCheckBox(Apps::kAutoUpdateSwitch);
    automatic_->setObjectName("autoUpdate");
    auto* automaticError = errorLabel("autoUpdateError");
    // A missing reader reads as off and a missing writer ignores the toggle, so the switch works
    // with either left unset.
    bindStoredSwitch(
        automatic_, automaticError, [read = inputs_.readAutomatic] { return read && read(); },
        [write = inputs_.writeAutomatic](bool on) {
          if (write) write(on);
        });
    updatesColumn->addWidget(automatic_);
    caption_ = label("autoUpdateCaption", "");
    caption_->setWordWrap(true);
    setSecondary(caption_);
    setPointSizeDelta(caption_, -1);
    updatesColumn->addWidget(caption_);
    // After the write, or after a failed one put the switch back: the caption says what is stored.
    connect(automatic_, &QCheckBox::toggled, this, [this] { drawAutomatic(); });
    drawAutomatic();
    updatesColumn->addWidget(automaticError);
    column->addWidget(updates);

    revert_ = new QGroupBox(RevertSectionModel::kTitle);
    revert_->setObjectName("revertSection");
    revertLayout_ = new QVBoxLayout(revert_);
    column->addWidget(revert_);
    column->addStretch(1);
    setWidget(content);

    // Connected rows depend on both the MCP status and the access state, so either change rebuilds
    // them.
    subscriptions_.push_back(inputs_.mcp->observe(app::MCPTabViewModel::kStatus, [this] { drawConnected(); }));
    if (inputs_.accessChanges) subscriptions_.push_back(inputs_.accessChanges([this] { drawConnected(); }));
    if (inputs_.revert) subscriptions_.push_back(inputs_.revert->observe([this] { drawRevert(); }));
    drawConnected();
    // load() runs after the revert subscription, so what it reports arrives through drawRevert();
    // the call after it draws whatever is already there.
    if (inputs_.revert) inputs_.revert->load();
    drawRevert();
    new StatusPollWhileShown(this, inputs_.mcp);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QScrollArea::showEvent(event);
    // The consent, or another window, may have changed the setting since the page was drawn.
    bool stored = inputs_.readAutomatic && inputs_.readAutomatic();
    // Blocking signals keeps this correction from running any toggled handler, this page's
    // drawAutomatic() included, so it is called directly below.
    if (automatic_->isChecked() != stored) {
      QSignalBlocker quiet(automatic_);
      automatic_->setChecked(stored);
    }
    drawAutomatic();
  }

 private:
  void drawAutomatic() {
    // With no canUpdateItself callback the agent counts as able to update itself.
    bool canUpdate = !inputs_.canUpdateItself || inputs_.canUpdateItself();
    bool stored = inputs_.readAutomatic && inputs_.readAutomatic();
    // Disabled, the switch still shows the stored value, and the caption is derived from both
    // flags.
    automatic_->setEnabled(canUpdate);
    caption_->setText(qs(Apps::autoUpdateCaption(stored, canUpdate)));
    caption_->setAccessibleName(caption_->text());
  }

  void drawConnected() {
    clearLayout(connectedLayout_);
    // No registry, or no registry function, shows the MCP notice in place of the list.
    auto registry = inputs_.registry ? inputs_.registry() : nullptr;
    if (!registry) {
      auto* notice = makeMCPNotice();
      connectedLayout_->addWidget(notice);
      return;
    }
    auto* box = new QGroupBox(Apps::kConnectedHeader);
    box->setObjectName("connectedApps");
    auto* rows = new QVBoxLayout(box);
    // Object names carry each row's namespace, so the labels of rows side by side have different
    // names.
    for (const auto& row : Apps::rows(*registry, inputs_.mcp->status())) {
      auto* line = new QHBoxLayout;
      auto* texts = new QVBoxLayout;
      texts->setSpacing(2);
      auto* name = label("appTitle." + qs(row.ns), qs(Apps::title(row.ns)));
      QFont medium = name->font();
      medium.setWeight(QFont::Medium);
      name->setFont(medium);
      auto* count = label("appTools." + qs(row.ns), qs(Apps::countText(row.toolCount)));
      setSecondary(count);
      setPointSizeDelta(count, -1);
      texts->addWidget(name);
      texts->addWidget(count);
      line->addLayout(texts);
      line->addStretch(1);
      // The time is relative to now() at this draw and stays as drawn until the next rebuild.
      auto* lastUse = label("appLastUse." + qs(row.ns), qs(Apps::lastUseText(row.lastSeen, context_.now())));
      setSecondary(lastUse);
      setPointSizeDelta(lastUse, -1);
      line->addWidget(lastUse);
      rows->addLayout(line);
    }
    connectedLayout_->addWidget(box);
  }

  // Rebuilt whole on each notification of the revert model, so status lines and options are always
  // the model's latest.
  void drawRevert() {
    clearLayout(revertLayout_);
    if (!inputs_.revert) return;
    for (const auto& info : inputs_.revert->installed()) {
      QString key = qs(apps::rawValue(info.app));
      auto* line = new QHBoxLayout;
      auto* texts = new QVBoxLayout;
      texts->setSpacing(2);
      auto* nameRow = new QHBoxLayout;
      nameRow->addWidget(label("revertName." + key, qs(apps::displayName(info.app))));
      auto* version = label("revertVersion." + key, qs(info.shortVersion));
      setSecondary(version);
      setPointSizeDelta(version, -1);
      nameRow->addWidget(version);
      nameRow->addStretch(1);
      texts->addLayout(nameRow);
      // A status line shows only while the model has one for that application.
      if (auto status = inputs_.revert->statusLine(info.app)) {
        auto* statusLabel = label("revertStatus." + key, qs(*status));
        setSecondary(statusLabel);
        setPointSizeDelta(statusLabel, -2);
        texts->addWidget(statusLabel);
      }
      // The stretch factor lets the texts take the spare width, pushing the button to the row's
      // end.
      line->addLayout(texts, 1);
      // The rows' buttons stand side by side: each is named for the application it reverts.
      auto* revert =
          menuButton("revertMenu." + key, QString(AccessibleTexts::kRevertMenu).arg(qs(apps::displayName(info.app))));
      revert->setText(RevertSectionModel::kMenu);
      auto* menu = new QMenu(revert);
      auto options = inputs_.revert->options(info.app);
      // With no older releases the menu holds one disabled item, so it never opens empty.
      if (options.empty()) menu->addAction(RevertSectionModel::kNoOptions)->setEnabled(false);
      for (const auto& item : options) {
        auto* action = menu->addAction(qs(RevertSectionModel::optionTitle(item)));
        action->setObjectName("revertTo." + QString::number(item.build));
        // app and item are captured by value, so the action stays valid after this loop's
        // variables are gone.
        connect(action, &QAction::triggered, this, [this, app = info.app, item] { confirmRevert(app, item); });
      }
      revert->setMenu(menu);
      line->addWidget(revert);
      revertLayout_->addLayout(line);
    }
  }

  // Without an Alerts object nothing is reverted; a cancelled dialog also returns here.
  void confirmRevert(apps::UpdatableApp app, const apps::AppcastItem& item) {
    if (!context_.alerts || !context_.alerts->confirm(this, qs(RevertSectionModel::confirmTitle(app, item)),
                                                      RevertSectionModel::kConfirmMessage, RevertSectionModel::kConfirm,
                                                      RevertSectionModel::kCancel)) {
      return;
    }
    // inputs_.revert is non-null here: the actions that call this are built only when it is set.
    inputs_.revert->revertConfirmed(app, item);
  }

  AppsPageInputs inputs_;
  PageContext context_;
  QCheckBox* automatic_;
  QLabel* caption_;
  QWidget* connected_;
  QVBoxLayout* connectedLayout_;
  QGroupBox* revert_;
  QVBoxLayout* revertLayout_;
  std::vector<platform::Subscription> subscriptions_;
};

}  // namespace

// The page is made without a parent; the caller takes ownership.
QWidget* makeAppsPage(AppsPageInputs inputs, const PageContext& context) {
  return new AppsPage(std::move(inputs), context);
}

}  // namespace quorlin::ui
