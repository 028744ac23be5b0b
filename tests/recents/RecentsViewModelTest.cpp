/*
 * Tests RecentsViewModel against a real recents store, with sign-in and store channels that the
 * test fires by hand. FakeChannels keeps one handler per observed store notification name plus one
 * auth handler, and the Subscriptions it returns remove them on release, so the map shows what the
 * model is observing. Reloads queued by those handlers run on a PlainMainLoop set as the shared
 * main executor, so tests drain it before checking items. The hydrator counts lookups and can be
 * made to throw, which shows whether a reload read anything and how a failed reload behaves.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>

#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/recents/RecentsViewModel.h"
#include "recents/RecentsStoreFixture.h"

using namespace quorlin::recents;
using namespace quorlin::recents::testing;
using quorlin::platform::Subscription;
using quorlin::store::StoreScope;

namespace {

// Channels the test drives: the store channels observed now, and the sign-in observers.
struct FakeChannels {
  // Keyed by notification name, so a second subscription to the same channel replaces the first
  // handler.
  std::map<std::string, std::function<void()>> store;
  std::function<void()> auth;

  RecentsViewModel::Channels channels() {
    RecentsViewModel::Channels channels;
    channels.observeStore = [this](const StoreScope& scope, std::function<void()> handler) {
      auto name = scope.notificationName();
      store[name] = std::move(handler);
      // Releasing the subscription erases its entry, so an empty map means the model observes no
      // store channel.
      return Subscription([this, name] { store.erase(name); });
    };
    channels.observeAuthChanges = [this](std::function<void()> handler) {
      auth = std::move(handler);
      // Release clears the handler, so a test can see that the model stopped observing sign-in.
      return Subscription([this] { auth = nullptr; });
    };
    return channels;
  }
  std::vector<std::string> observed() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : store) names.push_back(name);
    return names;
  }
};

class RecentsViewModelTest : public RecentsStoreFixture {
 protected:
  RecentsViewModelTest() { quorlin::platform::MainExecutor::setShared(loop); }

  std::shared_ptr<RecentsViewModel> model() {
    RecentsHydrator hydrator(
        [this](const std::string& id) -> std::optional<RecentsHydrator::ProductRow> {
          // Every lookup is counted, so a zero count shows no reload read an item; failLookups
          // makes this lookup throw in place of a read error.
          ++lookups;
          if (failLookups) throw std::runtime_error("disk I/O error");
          return std::nullopt;
        },
        [this](const std::string&) -> std::optional<RecentsHydrator::ProductRow> {
          ++lookups;
          return std::nullopt;
        },
        [](quorlin::platform::Date) { return "ago"; });
    // The model reads user through the getter each time, so tests set the field and then fire the
    // auth handler.
    return RecentsViewModel::make(
        recents, hydrator, [this] { return user; }, fake.channels(),
        [this](const std::string& line) { log.push_back(line); });
  }
  std::vector<std::string> ids(const RecentsViewModel& m) {
    std::vector<std::string> found;
    for (const auto& item : m.items()) found.push_back(item.id);
    return found;
  }
  void signInAs(std::optional<std::string> who) {
    user = std::move(who);
    // The model's response may be queued on the main loop, so draining applies it before the test
    // looks.
    fake.auth();
    loop->drain();
  }

  std::shared_ptr<quorlin::platform::PlainMainLoop> loop = std::make_shared<quorlin::platform::PlainMainLoop>();
  FakeChannels fake;
  std::optional<std::string> user;
  std::vector<std::string> log;
  int lookups = 0;
  bool failLookups = false;
};

TEST_F(RecentsViewModelTest, SignedOutObservesNoChannelAndReadsNothing) {
  recents.touch("u1", "gravellion", "s", storeDate("2025-01-01 00:00:00.000"));
  auto m = model();
  EXPECT_FALSE(m->currentUserID().has_value());
  // With no user, no store channel is observed, and a reload neither reads rows nor logs.
  EXPECT_FALSE(m->isObservingStore());
  m->reload();
  EXPECT_TRUE(m->items().empty());
  EXPECT_EQ(lookups, 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(RecentsViewModelTest, SignInAndOutResubscribeAndReload) {
  recents.touch("u1", "gravellion", "mine", storeDate("2025-01-02 00:00:00.000"));
  recents.touch("u2", "lumtara", "theirs", storeDate("2025-01-03 00:00:00.000"));
  user = "u1";
  auto m = model();
  m->reload();
  EXPECT_EQ(ids(*m), std::vector<std::string>{"mine"});
  // The model observes only its own user's channel; u2's row stays out of the list.
  EXPECT_EQ(fake.observed(), std::vector<std::string>{channel("u1")});

  int userChanges = 0;
  auto watch = m->observe(RecentsViewModel::kCurrentUserID, [&] { ++userChanges; });
  // Switching users moves the store subscription and reloads, so u1's row is replaced by u2's.
  signInAs("u2");
  EXPECT_EQ(m->currentUserID(), "u2");
  EXPECT_EQ(fake.observed(), std::vector<std::string>{channel("u2")});
  EXPECT_EQ(ids(*m), std::vector<std::string>{"theirs"});

  // The same user again: observers of the user are not told, the channel is taken anew.
  signInAs("u2");
  // Still one change because the user did not differ, while the channel was dropped and taken
  // again.
  EXPECT_EQ(userChanges, 1);
  EXPECT_EQ(fake.observed(), std::vector<std::string>{channel("u2")});

  signInAs(std::nullopt);
  EXPECT_FALSE(m->currentUserID().has_value());
  EXPECT_TRUE(fake.observed().empty());
  EXPECT_TRUE(m->items().empty());
  // Signing out drops the channel, empties the items and counts as a second user change.
  EXPECT_EQ(userChanges, 2);
}

TEST_F(RecentsViewModelTest, OnlyTheCurrentUsersChannelReloadsAndQueuedReloadsMerge) {
  user = "u1";
  auto m = model();
  m->reload();
  recents.touch("u1", "gravellion", "a", storeDate("2025-01-02 00:00:00.000"));
  recents.touch("u1", "gravellion", "b", storeDate("2025-01-03 00:00:00.000"));
  int itemChanges = 0;
  auto watch = m->observe(RecentsViewModel::kItems, [&] { ++itemChanges; });
  fake.store.at(channel("u1"))();
  // Two notifications before the loop runs merge into one reload, as the single items change
  // confirms.
  fake.store.at(channel("u1"))();
  EXPECT_TRUE(m->items().empty());  // the reload runs as a main-thread job
  loop->drain();
  // Newest first: b is a day later than a.
  EXPECT_EQ(ids(*m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(itemChanges, 1);
  EXPECT_EQ(fake.store.count(channel("u2")), 0u);  // another user's writes never reach it
}

TEST_F(RecentsViewModelTest, FilterAndGroups) {
  user = "u1";
  recents.touch("u1", "gravellion", "s", storeDate("2025-01-02 00:00:00.000"));
  recents.touch("u1", "lumtara", "p", storeDate("2025-01-03 00:00:00.000"));
  auto m = model();
  m->reload();
  int filterChanges = 0;
  auto watch = m->observe(RecentsViewModel::kAppFilter, [&] { ++filterChanges; });
  auto now = storeDate("2025-01-04 00:00:00.000");
  ASSERT_EQ(m->groups(now).size(), 1u);
  // At this now both items fall into one group.
  EXPECT_EQ(m->groups(now)[0].items.size(), 2u);
  m->setAppFilter(QuorlinApp::lumtara);
  // Setting the same filter again neither changes anything nor notifies observers.
  m->setAppFilter(QuorlinApp::lumtara);
  EXPECT_EQ(filterChanges, 1);
  ASSERT_EQ(m->groups(now).size(), 1u);
  ASSERT_EQ(m->groups(now)[0].items.size(), 1u);
  EXPECT_EQ(m->groups(now)[0].items[0].id, "p");
  m->setAppFilter(std::nullopt);
  EXPECT_EQ(m->groups(now)[0].items.size(), 2u);
}

TEST_F(RecentsViewModelTest, AFailedReloadLogsOneLineAndShowsNothing) {
  user = "u1";
  recents.touch("u1", "gravellion", "s", storeDate("2025-01-02 00:00:00.000"));
  auto m = model();
  m->reload();
  ASSERT_EQ(m->items().size(), 1u);
  failLookups = true;
  // The lookup for the gravellion row throws, so the reload shows no items rather than a partial
  // list, logs the message once and keeps the store subscription for later reloads.
  m->reload();
  EXPECT_TRUE(m->items().empty());
  EXPECT_EQ(log, std::vector<std::string>{"RecentsViewModel.reload failed: disk I/O error"});
  EXPECT_TRUE(m->isObservingStore());
  failLookups = false;
  // Once lookups work again, the next reload shows the row.
  m->reload();
  EXPECT_EQ(m->items().size(), 1u);
}

TEST_F(RecentsViewModelTest, AReleasedModelIgnoresLateNotifications) {
  user = "u1";
  auto m = model();
  // The handlers are copied out first so they can still be called after the model is gone.
  auto storeHandler = fake.store.at(channel("u1"));
  auto authHandler = fake.auth;
  std::weak_ptr<RecentsViewModel> weak = m;
  m.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(fake.store.empty());  // its registrations ended with it
  EXPECT_FALSE(fake.auth);
  // Late calls to the copied handlers, even after draining the loop, cause no lookup, so no reload
  // reaches the released model.
  storeHandler();
  authHandler();
  loop->drain();
  EXPECT_EQ(lookups, 0);
}

}  // namespace
