#include <QMenu>
#include <QRegularExpression>
#include <QToolButton>
#include <mutex>

#include "QuorlinAgent/apps/UpdateHub.h"
#include "QuorlinAgent/ui/UpdatesSection.h"
#include "support/Eventually.h"
#include "support/TemporaryFolder.h"
#include "ui/UITestSupport.h"

using namespace quorlin::apps;
using namespace quorlin::ui_test;

namespace {

TEST(UpdatesSectionTest, RowsFollowTheHubAndSkipTurnsARowUpToDate) {
  quorlin::testing::TemporaryFolder folder;
  std::map<std::string, std::string> feeds{
      {"agent",
       "<rss><channel><item><quorlin:version>231</quorlin:version>"
       "<quorlin:shortVersionString>2.3.1</quorlin:shortVersionString></item></channel></rss>"}};
  UpdateHub::Dependencies dependencies{
      AppcastFeed([&](const std::string& url) -> FeedResponse {
        auto found = feeds.find(url);
        if (found == feeds.end()) throw std::runtime_error("unreachable");
        return FeedResponse{found->second, 200};
      }),
      [] {
        return std::vector<InstalledAppInfo>{{UpdatableApp::agent, 230, "2.3.0", AppDistribution::direct},
                                             {UpdatableApp::lumtara, 100, "1.0", AppDistribution::direct}};
      },
      [](UpdatableApp, const AppcastItem&) {}, std::make_shared<quorlin::platform::Defaults>(folder / "d.json")};
  dependencies.feedURL = [](UpdatableApp app) { return std::string(rawValue(app)); };
  auto hub = UpdateHub::make(std::move(dependencies));
  std::vector<UpdatableApp> opened;
  quorlin::ui::UpdateActions actions{hub, nullptr, [&](UpdatableApp app) { opened.push_back(app); }, {}};

  std::unique_ptr<QWidget> before(quorlin::ui::makeUpdatesSection(actions));
  EXPECT_EQ(textOf(before.get(), "updatesHeader"), "Updates");
  EXPECT_EQ(before->findChildren<QLabel*>(QRegularExpression("^updateName\\.")).size(), 0);
  std::unique_ptr<QWidget> idle(quorlin::ui::makeUpdateMenuButton(actions));
  EXPECT_EQ(qobject_cast<QPushButton*>(idle.get())->text().toStdString(), "Check for Updates\u2026");

  bool finished = false;
  hub->checkAll([&] { finished = true; });
  std::unique_ptr<QWidget> checking(quorlin::ui::makeUpdateMenuButton(actions));
  EXPECT_EQ(qobject_cast<QPushButton*>(checking.get())->text().toStdString(), "Checking\u2026");
  EXPECT_FALSE(checking->isEnabled());
  ASSERT_TRUE(quorlin::testing::eventually([&] {
    processEvents();
    return finished;
  }));

  std::unique_ptr<QWidget> section(quorlin::ui::makeUpdatesSection(actions));
  EXPECT_EQ(textOf(section.get(), "updateName.agent"), "Quorlin");
  EXPECT_EQ(textOf(section.get(), "updateVersion.agent"), "2.3.0");
  EXPECT_EQ(textOf(section.get(), "updateButton.agent"), "Update\u2026");
  EXPECT_EQ(textOf(section.get(), "updateStatus.lumtara"), "\u2014");
  EXPECT_EQ(section->findChild<QWidget*>("updateWhatsNew.agent"), nullptr);
  screenshot(section.get(), "panel-updates");

  auto* menu = child<QToolButton>(section.get(), "updateMenu.agent")->menu();
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Skip 2.3.1");
  menu->actions()[0]->trigger();
  processEvents();
  std::unique_ptr<QWidget> skipped(quorlin::ui::makeUpdatesSection(actions));
  EXPECT_EQ(textOf(skipped.get(), "updateStatus.agent"), "Up to date");
}

}  // namespace
