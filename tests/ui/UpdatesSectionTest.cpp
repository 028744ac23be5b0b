/*
 * Tests of the updates section and the update menu button, built against a hub whose fake feed
 * answers for one application and throws for another. Each widget reads the hub's state when it is
 * made, so the tests build a fresh section or button after every change (check started, check
 * finished, updater checking, reset, skip) and inspect it by object name. The second test lays two
 * offered updates out at the panel's width, once at the ordinary font and once at a larger one,
 * and checks button widths, wrapping and accessible names.
 */
#include <QMenu>
#include <QRegularExpression>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>
#include <mutex>

#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/apps/UpdaterController.h"
#include "QuorlinAgent/ui/MenuBarPanel.h"
#include "QuorlinAgent/ui/UpdatesSection.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include "ui/UITestSupport.h"
#include "ui/fixtures/UpdateOffers.h"

using namespace quorlin::apps;
using namespace quorlin::ui_test;

namespace {

TEST(UpdatesSectionTest, RowsFollowTheHubAndSkipTurnsARowUpToDate) {
  quorlin::testing::TemporaryFolder folder;
  // Only "agent" has a feed, so Lumtara's lookup fails and the check ends partly failed.
  std::map<std::string, std::string> feeds{
      {"agent",
       "<rss><channel><item><quorlin:version>231</quorlin:version>"
       "<quorlin:shortVersionString>2.3.1</quorlin:shortVersionString>"
       "<enclosure url=\"https://quorlin.example/QuorlinAgent-2.3.1.dmg\" length=\"1\"/></item></channel></rss>"}};
  UpdateHub::Dependencies dependencies{
      AppcastFeed([&](const std::string& url) -> FeedResponse {
        auto found = feeds.find(url);
        // This message reaches Lumtara's status tooltip as "Couldn’t read the update feed:
        // unreachable".
        if (found == feeds.end()) throw std::runtime_error("unreachable");
        return FeedResponse{found->second, 200};
      }),
      [] {
        // Installed build 230 is below the feed's 231, so the agent is offered 2.3.1; Lumtara has
        // no feed entry at all.
        return std::vector<InstalledAppInfo>{{UpdatableApp::agent, 230, "2.3.0", AppDistribution::direct},
                                             {UpdatableApp::lumtara, 100, "1.0", AppDistribution::direct}};
      },
      [](UpdatableApp, const AppcastItem&) {}, std::make_shared<quorlin::platform::Defaults>(folder / "d.json")};
  // Each app's feed URL is its raw value, so the map's keys match the apps directly.
  dependencies.feedURL = [](UpdatableApp app) { return std::string(rawValue(app)); };
  auto hub = UpdateHub::make(std::move(dependencies));
  std::vector<UpdatableApp> opened;
  // No updater controller yet; opening an app only records it in `opened`.
  quorlin::ui::UpdateActions actions{hub, nullptr, [&](UpdatableApp app) { opened.push_back(app); }, {}};

  // Made before any check: the header is shown but no product rows.
  std::unique_ptr<QWidget> before(quorlin::ui::makeUpdatesSection(actions));
  EXPECT_EQ(textOf(before.get(), "updatesHeader"), "Updates");
  EXPECT_EQ(before->findChildren<QLabel*>(QRegularExpression("^updateName\\.")).size(), 0);
  std::unique_ptr<QWidget> idle(quorlin::ui::makeUpdateMenuButton(actions));
  EXPECT_EQ(qobject_cast<QPushButton*>(idle.get())->text().toStdString(), "Check for Updates\u2026");

  EXPECT_FALSE(before->findChild<QWidget*>("updatesCheckResult")) << "nothing was asked yet";
  // Clicking starts the hub's check; the idle button is not redrawn, so a new one is built to see
  // the checking state.
  qobject_cast<QPushButton*>(idle.get())->click();
  ASSERT_TRUE(hub->isChecking());
  std::unique_ptr<QWidget> checking(quorlin::ui::makeUpdateMenuButton(actions));
  auto* checkingButton = qobject_cast<QPushButton*>(checking.get());
  EXPECT_EQ(checkingButton->text().toStdString(), "Checking\u2026");
  EXPECT_FALSE(checking->isEnabled());
  // The turning icon: a frame drawn now and a timer that keeps drawing.
  EXPECT_FALSE(checkingButton->icon().isNull());
  EXPECT_TRUE(child<QTimer>(checking.get(), "checkingSpinner")->isActive());
  std::unique_ptr<QWidget> checkingSection(quorlin::ui::makeUpdatesSection(actions));
  EXPECT_TRUE(child<QWidget>(checkingSection.get(), "updatesChecking"));
  // Polls while pumping events so the hub's finished check is delivered before the section is
  // rebuilt.
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    processEvents();
    return !hub->isChecking();
  }));

  std::unique_ptr<QWidget> section(quorlin::ui::makeUpdatesSection(actions));
  // One update (the agent) plus the failed Lumtara feed give this combined summary.
  EXPECT_EQ(textOf(section.get(), "updatesCheckResult"), "1 update found; couldn\u2019t check Lumtara");
  EXPECT_EQ(child<QLabel>(section.get(), "updateStatus.lumtara")->toolTip().toStdString(),
            "Couldn\u2019t read the update feed: unreachable");
  EXPECT_EQ(textOf(section.get(), "updateName.agent"), "Quorlin");
  // The row names the version it offers; the installed one is in its tooltip.
  EXPECT_EQ(textOf(section.get(), "updateVersion.agent"), "2.3.1");
  EXPECT_EQ(child<QLabel>(section.get(), "updateVersion.agent")->toolTip().toStdString(), "Installed: 2.3.0");
  EXPECT_EQ(textOf(section.get(), "updateButton.agent"), "Update\u2026");
  // A row whose feed failed shows a dash instead of a status.
  EXPECT_EQ(textOf(section.get(), "updateStatus.lumtara"), "\u2014");
  // The agent's feed item has no release notes, so its row offers no What's New button.
  EXPECT_EQ(section->findChild<QWidget*>("updateWhatsNew.agent"), nullptr);
  screenshot(section.get(), "panel-updates");

  // "Update…" turns while the agent's own check runs, and is pressable again after it.
  UpdaterController::Dependencies updater;
  updater.bundle = folder / "QuorlinAgent.app";
  BundleInfo info;
  info.updateFeedURL = "http://127.0.0.1:9/appcast/agent.xml";
  updater.info = info;
  // Read by the updater's own tasks, which may outlive this test's scope.
  auto feedReads = std::make_shared<std::atomic<int>>(0);
  updater.makeUpdater = [&](const std::string& feedURL) {
    SelfUpdater::Dependencies self;
    self.feedURL = feedURL;
    self.defaults = std::make_shared<quorlin::platform::Defaults>(folder / "self.json");
    // The feed URL given to the updater is never fetched; every read throws "offline".
    self.feed = AppcastFeed([feedReads](const std::string&) -> FeedResponse {
      ++*feedReads;
      throw std::runtime_error("offline");
    });
    // Ignores the requested delay and waits an hour unless stopped, so no second automatic check
    // starts during the test.
    self.sleep = [](std::chrono::steady_clock::duration, std::stop_token stop) {
      return quorlin::platform::sleepFor(std::chrono::hours(1), stop);
    };
    return SelfUpdater::make(std::move(self));
  };
  std::vector<std::function<void()>> resets;
  // Delayed jobs are collected instead of run, letting the test choose when the controller's
  // checking state ends.
  updater.after = [&](std::chrono::milliseconds, std::function<void()> job) { resets.push_back(std::move(job)); };
  actions.updater = UpdaterController::make(std::move(updater));
  // The started updater checks once on its own first; the button is for the user's check after it.
  ASSERT_TRUE(quorlin::testing::eventually(
      [&] { return *feedReads >= 1 && actions.updater->updater()->canCheckForUpdates(); }));
  std::unique_ptr<QWidget> withUpdater(quorlin::ui::makeUpdatesSection(actions));
  // With a controller present, the agent row's button starts the controller's check.
  child<QPushButton>(withUpdater.get(), "updateButton.agent")->click();
  ASSERT_TRUE(actions.updater->isChecking());
  std::unique_ptr<QWidget> updating(quorlin::ui::makeUpdatesSection(actions));
  EXPECT_FALSE(child<QPushButton>(updating.get(), "updateButton.agent")->isEnabled());
  EXPECT_TRUE(child<QTimer>(updating.get(), "updateChecking.agent")->isActive());
  // The click queues exactly one delayed job; running it clears the checking state.
  ASSERT_EQ(resets.size(), 1u);
  resets[0]();
  std::unique_ptr<QWidget> updated(quorlin::ui::makeUpdatesSection(actions));
  EXPECT_TRUE(child<QPushButton>(updated.get(), "updateButton.agent")->isEnabled());

  // The row's menu button shows its circled dots alone: no menu arrow in its corner (which made it
  // read as a magnifier), so every inked pixel lies within the symbol's square at the centre.
  auto* more = child<QToolButton>(section.get(), "updateMenu.agent");
  // The grabbed image's top-left pixel is taken as the background colour.
  QImage drawn = more->grab().toImage();
  QColor background = drawn.pixelColor(0, 0);
  // For example, a 16×16 icon in a 28×28 grab centres at (13,13), giving (6,6)–(21,21), widened by
  // one pixel to (5,5)–(22,22) for edge smoothing.
  QRect symbol(QPoint(0, 0), more->iconSize());
  symbol.moveCenter(QRect(QPoint(0, 0), drawn.size()).center());
  symbol.adjust(-1, -1, 1, 1);
  int strayInk = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) {
      if (!symbol.contains(x, y) && drawn.pixelColor(x, y) != background) ++strayInk;
    }
  }
  EXPECT_EQ(strayInk, 0);
  auto* menu = more->menu();
  // A row offering an update has only the skip action in its menu.
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Skip 2.3.1");
  // Skipping 2.3.1 makes the agent up to date, so the rebuilt summary reports only Lumtara's
  // failure.
  menu->actions()[0]->trigger();
  processEvents();
  std::unique_ptr<QWidget> skipped(quorlin::ui::makeUpdatesSection(actions));
  EXPECT_EQ(textOf(skipped.get(), "updateStatus.agent"), "Up to date");
  EXPECT_EQ(textOf(skipped.get(), "updatesCheckResult"), "Couldn\u2019t check Lumtara");
}

// Two products offering updates with release notes, in the panel's width: every button of their
// rows gets the width its text needs, none is cut, and each is named for the application it acts
// on; the "⋯" opens its menu for a screen reader's action, as for Space. At the desktop's ordinary
// font a row is one line; at a large one the buttons go below the name rather than be cut.
TEST(UpdatesSectionTest, ProductRowsOfferingUpdatesFitThePanelAndNameTheirApplication) {
  quorlin::testing::TemporaryFolder folder;
  // A hub from the fixtures offering Lumtara 2.0 and Gravellion 5.0 with release notes.
  auto hub = hubOfferingTwoUpdates(folder.path());
  // Without an updater, each update button is named "Open … to Update".
  quorlin::ui::UpdateActions actions{hub, nullptr, [](UpdatableApp) {}, {}};

  struct Control {
    const char* objectName;
    const char* accessibleName;
  } controls[] = {{"updateWhatsNew.lumtara", "What's New in Lumtara 2.0"},
                  {"updateButton.lumtara", "Open Lumtara to Update"},
                  {"updateMenu.lumtara", "More update options for Lumtara"},
                  {"updateWhatsNew.gravellion", "What's New in Gravellion 5.0"},
                  {"updateButton.gravellion", "Open Gravellion to Update"},
                  {"updateMenu.gravellion", "More update options for Gravellion"}};
  // Kept so the application font can be restored after each case is laid out.
  const QFont ordinary = QApplication::font();
  struct Case {
    const char* name;
    double pointSizeDelta;
    bool oneLine;
  } cases[] = {{"ordinary", 0, true}, {"large", 6, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QFont font = ordinary;
    font.setPointSizeF(ordinary.pointSizeF() + c.pointSizeDelta);
    QApplication::setFont(font);
    QWidget panel;
    // The panel's content width: its outer width less a border on each side.
    panel.setFixedWidth(quorlin::ui::MenuBarPanel::kWidth - 2 * quorlin::ui::MenuBarPanel::kBorder);
    auto* column = new QVBoxLayout(&panel);
    column->setContentsMargins(0, 0, 0, 0);
    auto* section = quorlin::ui::makeUpdatesSection(actions);
    column->addWidget(section);
    panel.show();
    processEvents();
    screenshot(&panel, std::string("panel-updates-offered-") + c.name, false);
    // Restored once the row has been laid out and captured, so the next case starts from the
    // ordinary font.
    QApplication::setFont(ordinary);

    for (const auto& control : controls) {
      SCOPED_TRACE(control.objectName);
      auto* button = child<QAbstractButton>(section, control.objectName);
      ASSERT_NE(button, nullptr);
      EXPECT_EQ(button->accessibleName().toStdString(), control.accessibleName);
      // A button narrower than its size hint would have its text cut.
      EXPECT_GE(button->width(), button->sizeHint().width());
      EXPECT_LE(button->mapTo(&panel, QPoint(button->width(), 0)).x(), panel.width());
      // The row's name label shares the suffix after the first dot, e.g. "updateMenu.gravellion"
      // gives "updateName.gravellion".
      auto* name = child<QLabel>(section, "updateName." + QString(control.objectName).section('.', 1));
      QRect nameBox(name->mapTo(&panel, QPoint(0, 0)), name->size());
      QRect buttonBox(button->mapTo(&panel, QPoint(0, 0)), button->size());
      // A button whose top is above the name's bottom sits on the name's line; at the large font
      // it must wrap below.
      EXPECT_EQ(buttonBox.top() < nameBox.bottom(), c.oneLine);
    }
    // The menu button's description carries its single action, the skip of the offered version.
    EXPECT_EQ(child<QAbstractButton>(section, "updateMenu.lumtara")->accessibleDescription().toStdString(), "Skip 2.0");
    for (const char* menu : {"updateMenu.lumtara", "updateMenu.gravellion"})
      EXPECT_TRUE(accessibleActionOpensMenu(child<QToolButton>(section, menu))) << menu;
  }
}

}  // namespace
