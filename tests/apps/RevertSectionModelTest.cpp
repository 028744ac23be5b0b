/*
 * Tests how the revert section model turns appcast feed responses into revert options, and how it
 * loads them. `feed` builds minimal RSS text and `versions` reduces items to their short version
 * strings, so results compare as plain strings. The first test checks which feed items become
 * options, and the title texts built from them. The second test gives the model fake installed
 * apps, a transport and a queue that holds background jobs. It runs the one queued job by hand,
 * then drains the main loop before checking the options and the change count.
 */
#include <gtest/gtest.h>

#include <deque>

#include "QuorlinAgent/apps/RevertSectionModel.h"
#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::apps {
namespace {

// Builds one `<item>` per pair, in the given order; for example {{30, "3.0"}} gives a single item
// with version 30 and short version 3.0. The version text is pasted in unescaped.
std::string feed(const std::vector<std::pair<int, std::string>>& items) {
  std::string xml = "<rss><channel>";
  for (const auto& [build, version] : items) {
    xml += "<item><quorlin:version>" + std::to_string(build) + "</quorlin:version><quorlin:shortVersionString>" +
           version + "</quorlin:shortVersionString></item>";
  }
  return xml + "</channel></rss>";
}

// Keeps only `shortVersion`, so a failing EXPECT_EQ prints readable strings.
std::vector<std::string> versions(const std::vector<AppcastItem>& items) {
  std::vector<std::string> result;
  result.reserve(items.size());
  for (const auto& item : items) result.push_back(item.shortVersion);
  return result;
}

// Only the second and third items are offered: one item gives none, and of four items the fourth
// is dropped. A 404 or a body that is not a feed gives none, while a missing status (a file read)
// counts as success.
TEST(RevertSectionModelTest, OptionsAreTheFeedsSecondAndThirdItems) {
  struct Case {
    const char* what;
    FeedResponse response;
    std::vector<std::string> offered;
  } cases[] = {
      {"one item", {feed({{30, "3.0"}}), 200}, {}},
      {"four items", {feed({{30, "3.0"}, {20, "2.0"}, {10, "1.0"}, {5, "0.5"}}), 200}, {"2.0", "1.0"}},
      {"not found", {feed({{30, "3.0"}, {20, "2.0"}}), 404}, {}},
      {"not a feed", {"<html>", 200}, {}},
      {"a file read without status", {feed({{30, "3.0"}, {20, "2.0"}}), std::nullopt}, {"2.0"}},
  };
  // `c.what` names the failing case.
  for (const auto& c : cases) EXPECT_EQ(versions(RevertSectionModel::optionsFrom(c.response)), c.offered) << c.what;
  AppcastItem item{20, "2.0"};
  EXPECT_EQ(RevertSectionModel::optionTitle(item), "Revert to 2.0");
  EXPECT_EQ(RevertSectionModel::confirmTitle(UpdatableApp::agent, item), "Revert Quorlin to 2.0?");
  EXPECT_EQ(RevertSectionModel::confirmTitle(UpdatableApp::lumtara, item), "Revert Lumtara to 2.0?");
}

TEST(RevertSectionModelTest, LoadShowsTheRowsAtOnceAndTheOptionsAfterEveryFeed) {
  // The shared executor is set before the model is made, so the work the model posts to the main
  // thread lands in this loop and runs only at `drain`.
  auto loop = std::make_shared<platform::PlainMainLoop>();
  platform::MainExecutor::setShared(loop);
  // Jobs are queued here rather than run, so the test decides when the feeds are fetched.
  std::deque<std::function<void()>> background;
  std::vector<std::string> asked;
  RevertSectionModel::Dependencies dependencies;
  UpdateHub::Dependencies hub;
  hub.defaults = std::make_shared<platform::Defaults>(platform::Defaults::standardFile());
  hub.feedURL = [](UpdatableApp app) { return std::string(rawValue(app)); };
  auto defaults = hub.defaults;
  dependencies.manager = RevertManager::make(UpdateHub::make(std::move(hub)), defaults, UpdateConfiguration{});
  dependencies.installed = [] {
    return std::vector<InstalledAppInfo>{{UpdatableApp::agent, 30, "3.0", AppDistribution::direct},
                                         {UpdatableApp::gravellion, 7, "0.7", AppDistribution::direct}};
  };
  dependencies.transport = [&](const std::string& url) -> FeedResponse {
    asked.push_back(url);
    // A throwing feed must leave only that app without options; the other app's options still
    // arrive.
    if (url == "gravellion") throw std::runtime_error("unreachable");
    return {feed({{30, "3.0"}, {20, "2.0"}, {10, "1.0"}}), 200};
  };
  dependencies.feedURL = [](UpdatableApp app) { return std::string(rawValue(app)); };
  dependencies.background = [&](std::function<void()> job) { background.push_back(std::move(job)); };
  auto model = RevertSectionModel::make(std::move(dependencies));
  int changes = 0;
  auto subscription = model->observe([&] { ++changes; });
  model->load();
  // Right after `load`, the installed rows are already there, no option is, and exactly one
  // background job fetches every feed.
  EXPECT_EQ(model->installed().size(), 2u);
  EXPECT_TRUE(model->options(UpdatableApp::agent).empty());
  ASSERT_EQ(background.size(), 1u);
  // The job runs on the test thread; its results reach the model only once the loop is drained.
  background.front()();
  loop->drain();
  EXPECT_EQ(asked, (std::vector<std::string>{"agent", "gravellion"}));
  EXPECT_EQ(versions(model->options(UpdatableApp::agent)), (std::vector<std::string>{"2.0", "1.0"}));
  EXPECT_TRUE(model->options(UpdatableApp::gravellion).empty());
  EXPECT_EQ(changes, 2);  // the rows, then every option at once
}

}  // namespace
}  // namespace quorlin::apps
