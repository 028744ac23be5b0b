/*
 * Exercises ProfileSyncer, which asks a profile endpoint whether the signed-in user has mcpAccess
 * and stores the answer in an AccessGate keyed by that user. A manual sleeper and a gated endpoint
 * let the tests hold each poll wait and each reply until they choose to release them. Waits double
 * from the interval up to the maximum while the flag holds, and start over when it flips. An
 * auth-changed notice revokes access at once and then syncs again. A result is dropped if its user
 * has left, if a later sync overtook it, or if it arrives after stop. Malformed or unavailable
 * replies store false and log a reason.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/ProfileSyncer.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::account::AccessGate;
using quorlin::platform::Defaults;
using quorlin::platform::HttpRequest;
using quorlin::platform::HttpResponse;
using quorlin::platform::NotificationCenter;

namespace {

// The poll loop's clock: records each wait and lets it end only when the test says so.
struct ManualSleeper {
  // Guards waits and released, which are touched from the poll thread and from the test thread.
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<double> waits;
  int released = 0;

  // Records the requested wait and its 1-based position, then blocks until that many releases have
  // happened. For example, the third wait ends after the third release(). The stop_token overload
  // returns the predicate's value, so a stop before release returns false.
  bool operator()(std::chrono::duration<double> seconds, std::stop_token stop) {
    std::unique_lock lock(mutex);
    waits.push_back(seconds.count());
    int mine = static_cast<int>(waits.size());
    // Wakes any waiter that is already blocked so it checks its predicate again.
    changed.notify_all();
    return changed.wait(lock, stop, [&] { return released >= mine; });
  }
  std::size_t count() {
    std::lock_guard guard(mutex);
    return waits.size();
  }
  void release() {
    std::lock_guard guard(mutex);
    ++released;
    changed.notify_all();
  }
};

// The profile endpoint: one scripted reply, a gate, and what it was sent.
struct ProfileEndpoint {
  std::mutex mutex;
  std::condition_variable changed;
  // The front reply is used for each request, and one is popped only while more than one remain,
  // so the last reply answers every later request.
  std::deque<std::function<HttpResponse()>> replies;  // one per request; the last one repeats
  std::vector<HttpRequest> requests;
  bool open = true;

  // The request is recorded before blocking on open, so a test can count requests whose replies
  // are still held.
  HttpResponse operator()(const HttpRequest& request) {
    std::unique_lock lock(mutex);
    requests.push_back(request);
    changed.notify_all();
    auto reply = replies.front();
    if (replies.size() > 1) replies.pop_front();
    // Holds every reply while open is false; a test reopens the endpoint under the mutex and calls
    // notify_all.
    changed.wait(lock, [&] { return open; });
    lock.unlock();
    // The reply runs after unlocking, so a reply that throws leaves without holding the mutex and
    // other requests are not held up.
    return reply();
  }
  // Replaces the whole queue with one reply that then repeats.
  void answer(int status, const std::string& body) {
    std::lock_guard guard(mutex);
    replies = {[=] { return HttpResponse{status, {}, body}; }};
  }
  std::size_t count() {
    std::lock_guard guard(mutex);
    return requests.size();
  }
};

// The gate's defaults live in a file under home, which is declared first so it exists before the
// gate is built.
struct SyncerFixture : ::testing::Test {
  TemporaryHome home;
  std::shared_ptr<AccessGate> gate =
      std::make_shared<AccessGate>(std::make_shared<Defaults>(home / "group.com.quorlin.shared.json"));
  NotificationCenter center;
  std::shared_ptr<ManualSleeper> sleeper = std::make_shared<ManualSleeper>();
  std::shared_ptr<ProfileEndpoint> endpoint = std::make_shared<ProfileEndpoint>();
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  // Read and written from sync threads through the callbacks, so every access takes its mutex.
  struct Shared {
    std::mutex mutex;
    std::optional<std::string> user = "auth0|a";
    std::optional<std::string> token = "token-a";
    std::vector<bool> flips;
    int userReads = 0;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // The sleep callback copies the shared_ptr, so it keeps the sleeper alive for as long as the
  // syncer holds the callback.
  ProfileSyncer syncer{center,
                       [s = sleeper](std::chrono::duration<double> d, std::stop_token t) { return (*s)(d, t); }};

  // By default every request is granted, unless a test replaces the reply.
  SyncerFixture() { endpoint->answer(200, R"({"success":true,"profile":{"mcpAccess":true}})"); }

  // Fields in order: gate, token getter, user getter, URL, interval 300, maximum interval 3600,
  // HTTP call, log, flip callback. Each lambda captures shared_ptr copies rather than this.
  ProfileSyncer::StartArguments arguments() {
    auto s = shared;
    auto e = endpoint;
    return {gate,
            [s] {
              std::lock_guard guard(s->mutex);
              return s->token;
            },
            [s] {
              std::lock_guard guard(s->mutex);
              // Counts user lookups, so a test can see that a sync reads the user again after its
              // reply arrives.
              ++s->userReads;
              return s->user;
            },
            "https://gravellion.example/api/user/profile",
            300,
            3600,
            [e](const HttpRequest& request) { return (*e)(request); },
            log->function(),
            [s](bool value) {
              std::lock_guard guard(s->mutex);
              s->flips.push_back(value);
            }};
  }
  void setUser(std::optional<std::string> user) {
    std::lock_guard guard(shared->mutex);
    shared->user = std::move(user);
  }
  std::vector<bool> flips() {
    std::lock_guard guard(shared->mutex);
    return shared->flips;
  }
  // The callback comes after the result line, on the sync's thread: wait for it.
  bool flipsBecome(const std::vector<bool>& expected) {
    return eventually([&] { return flips() == expected; });
  }
  // Runs one sync through refreshNow and waits for its result line.
  void syncNow(const std::string& expectedLine) {
    // Takes the count first, so an earlier line with the same text cannot satisfy the wait.
    std::size_t before = log->count(expectedLine);
    syncer.refreshNow();
    ASSERT_TRUE(eventually([&] { return log->count(expectedLine) > before; })) << expectedLine;
  }
  // True only if access is granted and owned by this id.
  bool owner(const std::string& id) { return gate->isGranted(id); }
};

const std::string kGranted = "mcp: profile sync — mcpAccess=true";
const std::string kDenied = "mcp: profile sync — mcpAccess=false";

// At start, a flag owned by another account is cleared along with its owner key, while a flag
// owned by the current user is kept. Start sends no request, and the first wait is 300.
TEST_F(SyncerFixture, StartDropsAFlagOfAnotherAccountAndKeepsItsOwn) {
  gate->setGranted(true, "auth0|other");
  syncer.start(arguments());
  EXPECT_FALSE(gate->isGranted());
  EXPECT_EQ(gate->defaults()->stringValue(AccessGate::ownerKey), std::nullopt);
  syncer.stop();

  // The first start's loop may or may not have reached its sleep before the stop.
  const std::size_t sleepsBefore = sleeper->count();
  gate->setGranted(true, "auth0|a");
  syncer.start(arguments());
  EXPECT_TRUE(owner("auth0|a"));
  ASSERT_TRUE(eventually([&] { return sleeper->count() == sleepsBefore + 1; }));
  {
    std::lock_guard guard(sleeper->mutex);
    EXPECT_EQ(sleeper->waits[sleepsBefore], 300);
  }
  EXPECT_EQ(endpoint->count(), 0u);  // no sync during start
  EXPECT_TRUE(flips().empty());
}

TEST_F(SyncerFixture, GrantedProfileSetsTheFlagForTheUserAndCallsBack) {
  syncer.start(arguments());
  syncNow(kGranted);
  EXPECT_TRUE(owner("auth0|a"));
  EXPECT_TRUE(flipsBecome({true})) << ::testing::PrintToString(flips());
  ASSERT_EQ(endpoint->count(), 1u);
  const auto& request = endpoint->requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.url, "https://gravellion.example/api/user/profile");
  EXPECT_EQ(request.headers, (decltype(request.headers){{"Authorization", "Bearer token-a"}}));
  // The profile GET sends the token as a Bearer header and uses a 15-second timeout.
  EXPECT_EQ(request.timeout, std::chrono::seconds(15));

  // The flip callback fires only on a change, so a second grant adds nothing.
  syncNow(kGranted);  // unchanged: no second callback
  EXPECT_EQ(flips(), std::vector<bool>{true});
}

TEST_F(SyncerFixture, EveryOtherReplyStoresFalseWithItsReason) {
  struct Case {
    int status;
    const char* body;
    const char* denial;  // nullptr: none
  } cases[] = {
      {200, R"({"success":false,"profile":{"mcpAccess":true}})", nullptr},
      {200, R"({"profile":{"mcpAccess":false}})", nullptr},
      {200, R"({"success":null,"profile":{"mcpAccess":null}})", nullptr},
      {200, R"({"success":true,"profile":{}})", nullptr},
      {200, R"({"success":true})", "mcp: profile sync denied — invalid response"},
      {200, R"({"success":true,"profile":null})", "mcp: profile sync denied — invalid response"},
      {200, R"({"success":"yes","profile":{"mcpAccess":true}})", "mcp: profile sync denied — invalid response"},
      {200, R"({"profile":{"mcpAccess":"true"}})", "mcp: profile sync denied — invalid response"},
      {200, R"([{"profile":{"mcpAccess":true}}])", "mcp: profile sync denied — invalid response"},
      {204, "", "mcp: profile sync denied — invalid response"},
      {401, R"({"profile":{"mcpAccess":true}})", "mcp: profile sync denied — response unavailable"},
      {302, "", "mcp: profile sync denied — response unavailable"},
  };
  syncer.start(arguments());
  for (const auto& c : cases) {
    // Each case starts from a granted flag, so each reply has to revoke it actively. The log is
    // cleared so only this case's lines are compared.
    gate->setGranted(true, "auth0|a");
    endpoint->answer(c.status, c.body);
    log->clear();
    syncNow(kDenied);
    EXPECT_FALSE(gate->isGranted()) << c.body;
    EXPECT_EQ(gate->defaults()->stringValue(AccessGate::ownerKey), std::nullopt);
    std::vector<std::string> expected;
    if (c.denial) expected.push_back(c.denial);
    expected.push_back(kDenied);
    EXPECT_EQ(log->lines(), expected) << c.status << " " << c.body;
  }
}

TEST_F(SyncerFixture, NoRequestWithoutUserOrToken) {
  syncer.start(arguments());
  gate->setGranted(true, "auth0|a");
  {
    std::lock_guard guard(shared->mutex);
    // An empty token counts as no token: the sync is denied without any request.
    shared->token = "";
  }
  syncNow(kDenied);
  setUser(std::nullopt);
  syncNow(kDenied);
  EXPECT_EQ(endpoint->count(), 0u);
  EXPECT_EQ(log->lines(), (std::vector<std::string>{kDenied, kDenied}));
  // Two denials give a single false flip, because the second one changes nothing.
  EXPECT_TRUE(flipsBecome({false})) << ::testing::PrintToString(flips());
}

TEST_F(SyncerFixture, NetworkFailureDenies) {
  {
    std::lock_guard guard(endpoint->mutex);
    endpoint->replies = {
        []() -> HttpResponse { throw quorlin::platform::Error(quorlin::platform::kHttpErrorDomain, 7, "offline"); }};
  }
  syncer.start(arguments());
  gate->setGranted(true, "auth0|a");
  syncNow(kDenied);
  // A thrown HTTP error logs "network unavailable" before the denial.
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"mcp: profile sync denied — network unavailable", kDenied}));
}

TEST_F(SyncerFixture, SignInChangeRevokesAtOnceThenAsksAgain) {
  syncer.start(arguments());
  syncNow(kGranted);
  ASSERT_TRUE(flipsBecome({true})) << ::testing::PrintToString(flips());

  std::size_t grants = log->count(kGranted);
  {
    std::lock_guard guard(endpoint->mutex);
    // Holding the reply shows that the revocation happens before any new result can arrive.
    endpoint->open = false;  // the new sync's reply waits until the revocation is checked
  }
  center.post(kAuthChangedNotification);
  // The revocation and its false flip happen synchronously inside post, on the test thread.
  EXPECT_FALSE(gate->isGranted());  // revoked on the posting thread, before any reply
  EXPECT_EQ(flips(), (std::vector<bool>{true, false}));
  {
    std::lock_guard guard(endpoint->mutex);
    endpoint->open = true;
    endpoint->changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return log->count(kGranted) > grants; }));
  EXPECT_TRUE(owner("auth0|a"));
  // The sync started by the notice grants access again, giving the flip sequence true, false,
  // true.
  EXPECT_TRUE(flipsBecome({true, false, true})) << ::testing::PrintToString(flips());
}

TEST_F(SyncerFixture, ResultForAUserWhoLeftIsDropped) {
  syncer.start(arguments());
  endpoint->open = false;
  auto userReads = [&] {
    std::lock_guard guard(shared->mutex);
    return shared->userReads;
  };
  int readsBefore = userReads();
  syncer.refreshNow();
  ASSERT_TRUE(eventually([&] { return endpoint->count() == 1; }));
  setUser("auth0|b");
  {
    std::lock_guard guard(endpoint->mutex);
    endpoint->open = true;
    endpoint->changed.notify_all();
  }
  // The sync reads the user again when its reply is in, and finds another one.
  ASSERT_TRUE(eventually([&] { return userReads() == readsBefore + 2; }));
  // A later sync for the new user is applied; the earlier one never was.
  syncNow(kGranted);
  // A count of 1 means only the sync for auth0|b was applied.
  EXPECT_EQ(log->count(kGranted), 1u);
  EXPECT_TRUE(owner("auth0|b"));
}

// Both syncs are blocked inside the endpoint. The first gets a grant and the second a denial, and
// only the second's result may be applied.
TEST_F(SyncerFixture, OfTwoQuickSyncsTheLaterWins) {
  syncer.start(arguments());
  {
    std::lock_guard guard(endpoint->mutex);
    endpoint->open = false;
    endpoint->replies = {[] {
                           return HttpResponse{200, {}, R"({"profile":{"mcpAccess":true}})"};
                         },
                         [] {
                           return HttpResponse{200, {}, R"({"profile":{"mcpAccess":false}})"};
                         }};
  }
  syncer.refreshNow();
  ASSERT_TRUE(eventually([&] { return endpoint->count() == 1; }));
  syncer.refreshNow();
  ASSERT_TRUE(eventually([&] { return endpoint->count() == 2; }));
  {
    std::lock_guard guard(endpoint->mutex);
    endpoint->open = true;
    endpoint->changed.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return log->count(kDenied) == 1; }));
  syncer.stop();  // waits for nothing of the syncs, but no result can land after a stop
  EXPECT_EQ(log->count(kGranted), 0u);
  // The earlier grant was never logged or stored, and the flag stays false after stop.
  EXPECT_FALSE(gate->isGranted());
}

// Neither a refreshNow before start or after stop, nor a notice after stop, reaches the endpoint;
// after restarting, only the explicit sync does.
TEST_F(SyncerFixture, RefreshNowDoesNothingWhenStopped) {
  syncer.refreshNow();
  syncer.start(arguments());
  syncer.stop();
  syncer.refreshNow();
  center.post(kAuthChangedNotification);
  syncer.start(arguments());  // a new run proves the pool has run what was queued before it
  syncNow(kGranted);
  EXPECT_EQ(endpoint->count(), 1u);
}

TEST_F(SyncerFixture, LoopBacksOffWhileTheFlagHoldsAndResetsWhenItFlips) {
  syncer.start(arguments());
  // Each wait doubles, 300, 600, 1200 and 2400, then 4800 is capped at 3600, which repeats while
  // the loop's syncs leave the flag unchanged.
  std::vector<double> expected = {300, 600, 1200, 2400, 3600, 3600};
  for (std::size_t i = 1; i <= expected.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return sleeper->count() == i; }));
    if (i == 1) {
      syncNow(kGranted);  // settle the flag first, so the loop's syncs change nothing
    }
    sleeper->release();
  }
  ASSERT_TRUE(eventually([&] { return sleeper->count() == expected.size() + 1; }));
  {
    std::lock_guard guard(sleeper->mutex);
    EXPECT_EQ(std::vector<double>(sleeper->waits.begin(), sleeper->waits.begin() + 6), expected);
  }
  // The service withdraws access: the loop's next sync flips the flag and the wait starts over.
  endpoint->answer(200, R"({"profile":{"mcpAccess":false}})");
  // This loop sync flips the flag to false, so the next wait goes back to 300.
  sleeper->release();
  ASSERT_TRUE(eventually([&] { return sleeper->count() == expected.size() + 2; }));
  {
    std::lock_guard guard(sleeper->mutex);
    EXPECT_EQ(sleeper->waits.back(), 300);
  }
  EXPECT_EQ(flips(), (std::vector<bool>{true, false}));
  syncer.stop();
}

TEST_F(SyncerFixture, IntervalsMustBeOrdered) {
  auto bad = arguments();
  bad.interval = 0;
  // An interval of 0 is rejected, and so is a maximum of 100, which is below the 300 interval.
  EXPECT_THROW(syncer.start(bad), std::invalid_argument);
  bad = arguments();
  bad.maxInterval = 100;
  EXPECT_THROW(syncer.start(bad), std::invalid_argument);
}

}  // namespace
