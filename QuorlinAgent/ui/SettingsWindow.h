#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "QuorlinAgent/app/SettingsWindowModel.h"
#include "QuorlinAgent/platform/Subscription.h"

class QLabel;
class QListWidget;
class QVBoxLayout;

namespace quorlin::ui {

// The settings window: a sidebar of the seven tabs (160–220 px) and the page of the selected one,
// built anew at each selection and each time the window comes back after it was closed, so it
// never opens on what an earlier opening saw. The selection is stored in the preferences, so the window opens
// on the tab chosen last; a selection that cannot be stored shows the error under the page and
// the stored tab stays. At least 720×480. Escape and Ctrl+W close it, Ctrl+Q quits the agent,
// Ctrl+, brings it forward as from any other window of the agent. Main thread only.
class SettingsWindow : public QWidget {
  // Its class name finds the accessible interface that announces it as a window.
  Q_OBJECT

 public:
  // Builds the page of a tab; the window owns what it returns.
  using PageFactory = std::function<QWidget*(app::SettingsTab)>;

  SettingsWindow(std::shared_ptr<app::SettingsWindowModel> model, PageFactory pages, QWidget* parent = nullptr);

  // Shows the window, raised and focused (Ctrl+, and a second start call it).
  void present();
  // What Ctrl+Q does; nothing until set.
  void setQuit(std::function<void()> quit) { quit_ = std::move(quit); }
  QWidget* page() const { return page_; }
  app::SettingsTab shownTab() const { return shownTab_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void showPage(app::SettingsTab tab);

  std::shared_ptr<app::SettingsWindowModel> model_;
  PageFactory pages_;
  std::function<void()> quit_;
  QListWidget* sidebar_;
  QVBoxLayout* pageLayout_;
  QLabel* selectionError_;
  QWidget* page_ = nullptr;
  app::SettingsTab shownTab_ = app::SettingsTab::account;
  // Closed since the page was built: the next showing builds it again.
  bool pageOutdated_ = false;
  platform::Subscription subscription_;
};

}  // namespace quorlin::ui
