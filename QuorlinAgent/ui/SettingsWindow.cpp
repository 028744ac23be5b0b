#include "QuorlinAgent/ui/SettingsWindow.h"

#include <QHBoxLayout>
#include <QListWidget>
#include <QShortcut>
#include <QShowEvent>
#include <QVBoxLayout>

#include "QuorlinAgent/ui/AccessibleRoles.h"
#include "QuorlinAgent/ui/FocusRing.h"
#include "QuorlinAgent/ui/Symbols.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

using app::SettingsTab;
using app::SettingsWindowModel;

SettingsWindow::SettingsWindow(std::shared_ptr<SettingsWindowModel> model, PageFactory pages, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(std::move(model)), pages_(std::move(pages)) {
  installAccessibleRoles();
  drawFocusRings(this);
  setObjectName("settingsWindow");
  setWindowTitle("Quorlin Settings");
  setMinimumSize(SettingsWindowModel::kMinimumWidth, SettingsWindowModel::kMinimumHeight);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  sidebar_ = new QListWidget;
  sidebar_->setObjectName("sidebar");
  sidebar_->setAccessibleName("Settings");
  sidebar_->setMinimumWidth(SettingsWindowModel::kSidebarMinimumWidth);
  sidebar_->setMaximumWidth(SettingsWindowModel::kSidebarMaximumWidth);
  sidebar_->setFixedWidth(SettingsWindowModel::kSidebarIdealWidth);
  sidebar_->setIconSize(QSize(18, 18));
  for (SettingsTab tab : app::kAllSettingsTabs) {
    auto* item = new QListWidgetItem(symbolIcon(app::symbolName(tab)), qs(app::title(tab)));
    item->setData(Qt::UserRole, static_cast<int>(tab));
    sidebar_->addItem(item);
  }
  row->addWidget(sidebar_);

  auto* pageArea = new QWidget;
  pageArea->setObjectName("pageArea");
  auto* areaColumn = new QVBoxLayout(pageArea);
  areaColumn->setContentsMargins(0, 0, 0, 0);
  pageLayout_ = new QVBoxLayout;
  areaColumn->addLayout(pageLayout_, 1);
  selectionError_ = errorLabel("selectionError");
  selectionError_->setContentsMargins(20, 0, 20, 12);
  areaColumn->addWidget(selectionError_);
  row->addWidget(pageArea, 1);

  // The selection, not the current row: assistive technologies select an item without moving
  // the current one.
  connect(sidebar_, &QListWidget::itemSelectionChanged, this, [this] {
    // A toggled item may sit beside the shown one for a moment: the other one is the choice.
    for (auto* item : sidebar_->selectedItems()) {
      auto tab = static_cast<SettingsTab>(item->data(Qt::UserRole).toInt());
      if (tab != shownTab_) {
        if (runShowingFailure(selectionError_, [&] { model_->select(tab); })) return;
        break;
      }
    }
    // A cleared selection, or one that could not be stored, keeps the stored tab.
    QSignalBlocker block(sidebar_);
    sidebar_->setCurrentRow(static_cast<int>(shownTab_));
  });
  // Any change of the record redraws the page of the stored tab, as the window shows it.
  subscription_ = model_->observe([this] {
    if (model_->selectedTab() != shownTab_ || !page_) showPage(model_->selectedTab());
  });
  showPage(model_->selectedTab());

  auto shortcut = [this](const QKeySequence& keys, auto action) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, this, action);
  };
  shortcut(QKeySequence(Qt::Key_Escape), [this] { close(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_W), [this] { close(); });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), [this] {
    if (quit_) quit_();
  });
  shortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { present(); });
  resize(SettingsWindowModel::kMinimumWidth + 80, SettingsWindowModel::kMinimumHeight + 60);
}

void SettingsWindow::showPage(SettingsTab tab) {
  shownTab_ = tab;
  {
    QSignalBlocker block(sidebar_);
    sidebar_->setCurrentRow(static_cast<int>(tab));
  }
  if (page_) {
    pageLayout_->removeWidget(page_);
    page_->hide();
    page_->deleteLater();
  }
  page_ = pages_ ? pages_(tab) : new QWidget;
  page_->setParent(this);
  pageLayout_->addWidget(page_);
  page_->show();
}

void SettingsWindow::showEvent(QShowEvent* event) {
  if (pageOutdated_) {
    pageOutdated_ = false;
    showPage(model_->selectedTab());
  }
  QWidget::showEvent(event);
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  // A minimised window comes back as it was left; a closed one opens on the present.
  if (!event->spontaneous()) pageOutdated_ = true;
  QWidget::hideEvent(event);
}

void SettingsWindow::present() {
  show();
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  raise();
  activateWindow();
}

}  // namespace quorlin::ui
