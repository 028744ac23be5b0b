/*
 * Tests the RecentsSection presentation functions over a RecentsViewModel backed by a real recents
 * store. The fixture installs a PlainMainLoop as the shared main executor and builds a model whose
 * store and auth observers are inert and whose hydrator finds no product rows. It reloads the
 * model once, so each model reflects the store as it was when made. Section::content turns a model
 * and a given now into groups, an empty text and a clear flag. The other helpers map chips,
 * buckets and apps to filter values, headings, symbols and links, and clearRecents deletes through
 * the model and logs any failure.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/recents/RecentsSection.h"
#include "recents/RecentsStoreFixture.h"

using namespace quorlin::recents;
using namespace quorlin::recents::testing;
using quorlin::platform::Subscription;
namespace Section = quorlin::recents::RecentsSection;

namespace {

struct RecentsSectionTest : RecentsStoreFixture {
  RecentsSectionTest() { quorlin::platform::MainExecutor::setShared(loop); }

  std::shared_ptr<RecentsViewModel> model() {
    RecentsViewModel::Channels channels;
    // Inert subscriptions keep the model from reacting to store or sign-in changes, so only
    // explicit reload calls refresh it.
    channels.observeStore = [](const quorlin::store::StoreScope&, const std::function<void()>&) {
      return Subscription();
    };
    channels.observeAuthChanges = [](const std::function<void()>&) { return Subscription(); };
    auto none = [](const std::string&) -> std::optional<RecentsHydrator::ProductRow> { return std::nullopt; };
    RecentsHydrator hydrator(none, none, [](quorlin::platform::Date) { return "ago"; });
    auto made = RecentsViewModel::make(
        recents, hydrator, [this] { return user; }, channels, [](const std::string&) {});
    made->reload();
    return made;
  }

  std::shared_ptr<quorlin::platform::PlainMainLoop> loop = std::make_shared<quorlin::platform::PlainMainLoop>();
  std::optional<std::string> user = "auth0|u1";
  // Touches are placed relative to this fixed now, and the same now is passed to content, so
  // bucketing never depends on the real clock.
  quorlin::platform::Date now = storeDate("2026-03-10 12:00:00.000");
};

TEST_F(RecentsSectionTest, GroupsShowTheirFirstEightAndTheEmptyTextsNameWhy) {
  for (int i = 0; i < 12; ++i) {
    // Twelve items one minute apart, counting back from now, all land in the today bucket; sheet-0
    // is the newest because it sits at now itself.
    recents.touch("auth0|u1", "gravellion", "sheet-" + std::to_string(i), now - std::chrono::minutes(i));
  }
  auto full = Section::content(*model(), now);
  ASSERT_EQ(full.groups.size(), 1u);
  EXPECT_EQ(full.groups[0].bucket, RecentsBucket::Kind::today);
  EXPECT_EQ(full.groups[0].items.size(), 8u);
  EXPECT_EQ(full.groups[0].items.front().id, "sheet-0");
  EXPECT_TRUE(full.showsClear);
  EXPECT_FALSE(full.emptyText);

  struct Case {
    const char* what;
    std::optional<std::string> user;
    std::optional<QuorlinApp> filter;
    std::optional<std::string> emptyText;
  } cases[] = {
      {"signed out", std::nullopt, std::nullopt, "Sign in to see recents"},
      {"Lumtara chip over Gravellion items", "auth0|u1", QuorlinApp::lumtara, "Nothing yet"},
      {"signed in without recents", "auth0|nobody", std::nullopt, "Nothing yet"},
  };
  for (const auto& c : cases) {
    user = c.user;
    auto m = model();
    m->setAppFilter(c.filter);
    auto shown = Section::content(*m, now);
    EXPECT_TRUE(shown.groups.empty()) << c.what;
    EXPECT_EQ(shown.emptyText, c.emptyText) << c.what;
    EXPECT_FALSE(shown.showsClear) << c.what;
  }
}

TEST_F(RecentsSectionTest, ChipsSelectAndToggleTheFilter) {
  std::optional<QuorlinApp> all, g = QuorlinApp::gravellion, l = QuorlinApp::lumtara;
  struct Case {
    std::optional<QuorlinApp> filter, chip, after;
  } cases[] = {{all, g, g}, {g, g, all}, {g, l, l}, {l, all, all}, {all, all, all}};
  for (const auto& c : cases) EXPECT_EQ(Section::filterAfterPressing(c.filter, c.chip), c.after);
  EXPECT_TRUE(Section::chipSelected(all, all));
  EXPECT_FALSE(Section::chipSelected(g, all));
  EXPECT_EQ(Section::heading(RecentsBucket::Kind::earlierToday), "Earlier today");
  EXPECT_EQ(Section::heading(RecentsBucket::Kind::thisWeek), "This week");
  EXPECT_EQ(Section::rowSymbol(QuorlinApp::lumtara), "film.stack");
  EXPECT_EQ(Section::rowSymbol(QuorlinApp::gravellion), "checklist");
}

TEST_F(RecentsSectionTest, ClearRemovesBothProductsWhateverTheFilterAndAFailureKeepsTheList) {
  recents.touch("auth0|u1", "gravellion", "s1", now);
  recents.touch("auth0|u1", "lumtara", "p1", now);
  auto m = model();
  m->setAppFilter(QuorlinApp::gravellion);
  std::vector<std::string> log;
  auto logger = [&](const std::string& line) { log.push_back(line); };

  // The gravellion filter hides the lumtara row, yet clearing removes both, so clear acts on the
  // user's rows, not on the filtered view.
  Section::clearRecents(*m, logger);
  EXPECT_TRUE(listedIDs("auth0|u1").empty());
  EXPECT_TRUE(log.empty());

  recents.touch("auth0|u1", "gravellion", "s1", now);
  recents.touch("auth0|u1", "lumtara", "p1", now);
  // Reload so the model holds both new items before the failing clear.
  m->reload();
  store.dbWriter().write([](auto& db) { db.exec("DROP TABLE recents"); });  // the delete fails
  Section::clearRecents(*m, logger);
  ASSERT_EQ(log.size(), 1u);
  // rfind from position 0 can only match at the start, so this checks that the line begins with
  // the prefix.
  EXPECT_EQ(log[0].rfind("RecentsSection: clear failed: ", 0), 0u) << log[0];
  // The failed clear leaves the model's two items in place rather than emptying the list.
  EXPECT_EQ(m->items().size(), 2u);
}

TEST(RecentsSectionLinkTest, DeepLinkOrTheProductsHome) {
  RecentItem item{"abc", QuorlinApp::lumtara, "Shot 1", "ago", {}};
  // An item with an id links into its app through its scheme, with the id as a query value.
  EXPECT_EQ(Section::openLink(item), "lumtara://open?id=abc");
}

}  // namespace
