/*
 * Checks AuthSession::validAccessToken: it hands out the stored access token while more than 60
 * seconds are left, and otherwise refreshes through an AuthRefreshClient whose HTTP function is
 * TokenEndpoint. Concurrent callers share one request, an outcome is dropped when the epoch moves
 * or another set is stored meanwhile, a transient failure keeps the set and a rejection clears it.
 * The collaborators are lambdas over an AuthTokenStore and AuthAccountEpoch, both clocks are fixed
 * at kNow, and authChangedPosts counts what reaches the centre.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>

#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/platform/Error.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::Date;
using quorlin::platform::HttpRequest;
using quorlin::platform::HttpResponse;
using quorlin::platform::NotificationCenter;

namespace {

const Date kNow = Date(std::chrono::seconds(1'800'000'000));  // 2027-01-15 08:00:00 UTC

// The token endpoint as the session sees it: scripted replies, a count, and a gate that holds
// requests until the test opens it.
struct TokenEndpoint {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int requests = 0;
  std::function<HttpResponse()> reply = [] {
    return HttpResponse{200, {}, R"({"access_token":"fresh","expires_in":3600})"};
  };
  std::function<void()> duringRequest;

  // Counts the request, then waits under the lock until the gate opens; duringRequest and reply
  // are copied under the lock and called after unlocking, so a slow reply or an epoch bump does
  // not hold up setOpen or count.
  HttpResponse operator()(const HttpRequest&) {
    std::unique_lock lock(mutex);
    ++requests;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    auto during = duringRequest;
    auto answer = reply;
    lock.unlock();
    if (during) during();
    return answer();
  }
  void setOpen(bool value) {
    std::lock_guard guard(mutex);
    open = value;
    changed.notify_all();
  }
  int count() {
    std::lock_guard guard(mutex);
    return requests;
  }
};

struct SessionFixture : ::testing::Test {
  TemporaryHome home;
  NotificationCenter center;
  CrossProcessNotifications crossProcess{home.runtimeDir()};
  AuthAccountEpoch epoch{crossProcess, center};
  std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
  AuthTokenStore store{memory, epoch, {}};
  // Shared so the HTTP lambda holds its own reference to the endpoint.
  std::shared_ptr<TokenEndpoint> endpoint = std::make_shared<TokenEndpoint>();
  // Counts store reads through the load collaborator; the concurrency test waits on it.
  std::atomic<int> loads{0};
  std::atomic<int> authChangedPosts{0};
  quorlin::platform::Subscription changedSubscription =
      center.observe(kAuthChangedNotification, [this] { ++authChangedPosts; });
  LogCapture log;
  std::unique_ptr<AuthSession> session;

  void SetUp() override {
    auto endpointRef = endpoint;
    // Collaborators in order: load, save, clear and the current epoch.
    session = std::make_unique<AuthSession>(
        AuthRefreshClient(
            "https://id.example", "CLIENT", [endpointRef](const HttpRequest& r) { return (*endpointRef)(r); },
            [] { return kNow; }),
        AuthSession::Collaborators{
            [this] {
              ++loads;
              return store.load();
            },
            [this](const AuthTokens& tokens) { store.save(tokens); },
            [this] { store.clear(); },
            [this] { return epoch.current(); },
        },
        center, log.function(), [] { return kNow; });
  }

  // Saves a set expiring secondsLeft after kNow (10 gives kNow + 10000 ms), flushes the save's own
  // announcements, then zeroes authChangedPosts so tests count only the posts that follow.
  AuthTokens stored(double secondsLeft, std::optional<std::string> refresh = "refresh-1",
                    const std::string& sub = "auth0|a") {
    auto tokens = tokensFor(sub, kNow + std::chrono::milliseconds(static_cast<long long>(secondsLeft * 1000)),
                            std::move(refresh));
    store.save(tokens);
    flushNotifications(crossProcess);
    authChangedPosts = 0;
    return tokens;
  }
};

TEST_F(SessionFixture, HandsOutTheStoredTokenUntilSixtySecondsBeforeExpiry) {
  EXPECT_EQ(session->validAccessToken(), std::nullopt);  // nobody signed in

  auto longLived = stored(61);
  EXPECT_EQ(session->validAccessToken(), longLived.accessToken);
  EXPECT_EQ(endpoint->count(), 0);

  // Exactly 60 seconds left is not enough: the call refreshes, and expires_in 3600 puts the new
  // expiry one hour after kNow, as the log line shows.
  stored(60);
  EXPECT_EQ(session->validAccessToken(), "fresh");
  EXPECT_EQ(endpoint->count(), 1);
  EXPECT_EQ(store.load()->accessToken, "fresh");
  EXPECT_EQ(store.load()->refreshToken, "refresh-1");  // kept: the reply left it out
  // One post, from the session: the refresh keeps the owner, so the epoch does not move.
  EXPECT_EQ(authChangedPosts.load(), 1);
  EXPECT_TRUE(log.contains("AuthSession: refreshed OK, expires 2027-01-15 09:00:00 +0000"));
}

TEST_F(SessionFixture, ManyConcurrentCallersShareOneRefresh) {
  stored(10);
  // With the gate closed the refresh request blocks, so every caller arrives while it waits.
  endpoint->setOpen(false);
  constexpr int kCallers = 16;
  std::vector<std::optional<std::string>> results(kCallers);
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { results[i] = session->validAccessToken(); });
  // Every caller has read the stored set (and the refresh its first check) before the reply.
  ASSERT_TRUE(eventually([&] { return loads.load() >= kCallers + 1 && endpoint->count() >= 1; }));
  endpoint->setOpen(true);
  for (auto& caller : callers) caller.join();

  // Sixteen callers, one request and one post, and every caller gets the refreshed token.
  EXPECT_EQ(endpoint->count(), 1);
  for (const auto& result : results) EXPECT_EQ(result, "fresh");
  EXPECT_EQ(authChangedPosts.load(), 1);
}

TEST_F(SessionFixture, ARefreshOfAnotherSetTurnsCallersAwayAndIsDropped) {
  stored(10, "refresh-1", "auth0|a");
  endpoint->setOpen(false);
  std::optional<std::string> first = "unset";
  std::thread starter([&] { first = session->validAccessToken(); });
  ASSERT_TRUE(eventually([&] { return endpoint->count() == 1; }));

  // Saving b's set while a's refresh is held makes the stored set differ from the one being
  // refreshed; a new caller gets nothing and starts no request.
  auto other = stored(10, "refresh-2", "auth0|b");  // another account signs in meanwhile
  EXPECT_EQ(session->validAccessToken(), std::nullopt);
  EXPECT_EQ(endpoint->count(), 1);

  endpoint->setOpen(true);
  starter.join();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(store.load(), other);  // the old set's refresh stored nothing
  // stored() zeroed the count after b's save, and the dropped refresh posts nothing.
  EXPECT_EQ(authChangedPosts.load(), 0);
  EXPECT_FALSE(log.contains("AuthSession: refreshed OK, expires 2027-01-15 09:00:00 +0000"));
}

TEST_F(SessionFixture, AnEpochMoveDuringTheRequestDropsTheOutcome) {
  auto before = stored(10);
  // Runs while the request is in flight, outside the endpoint's lock.
  endpoint->duringRequest = [this] { epoch.bump(); };
  int postsBefore = authChangedPosts.load();  // bump itself posts; count the session's own
  EXPECT_EQ(session->validAccessToken(), std::nullopt);
  EXPECT_EQ(store.load(), before);
  EXPECT_EQ(authChangedPosts.load(), postsBefore + 1);  // the epoch's post only
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(SessionFixture, TransientFailureKeepsTheSetAndTriesAgainNextTime) {
  auto before = stored(10);
  endpoint->reply = [] { return HttpResponse{503, {}, "busy"}; };
  EXPECT_EQ(session->validAccessToken(), std::nullopt);
  EXPECT_EQ(store.load(), before);
  EXPECT_EQ(authChangedPosts.load(), 0);
  EXPECT_TRUE(log.contains("AuthSession: refresh deferred — auth0 503: busy"));
  // Still signed in, since the set keeps its refresh token.
  EXPECT_TRUE(AuthSession::isSignedIn(store, kNow));

  EXPECT_EQ(session->validAccessToken(), std::nullopt);
  // The next call sends a second request straight away.
  EXPECT_EQ(endpoint->count(), 2);
}

TEST_F(SessionFixture, RejectionSignsOut) {
  stored(10);
  endpoint->reply = [] { return HttpResponse{400, {}, R"({"error":"invalid_grant"})"}; };
  EXPECT_EQ(session->validAccessToken(), std::nullopt);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(log.contains(R"(AuthSession: SIGNED OUT — auth0 400 invalid_grant: {"error":"invalid_grant"})"));
  EXPECT_FALSE(AuthSession::isSignedIn(store, kNow));
  flushNotifications(crossProcess);  // the sign-out also moves the epoch, which posts once more
  EXPECT_EQ(authChangedPosts.load(), 2);
}

TEST_F(SessionFixture, ASetWithoutRefreshTokenIsRemovedAtItsFirstRefresh) {
  stored(10, std::nullopt);
  EXPECT_EQ(session->validAccessToken(), std::nullopt);
  // No request is made: a missing refresh token is a rejection by itself.
  EXPECT_EQ(endpoint->count(), 0);
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_TRUE(log.contains("AuthSession: SIGNED OUT — no refresh token stored (signed in before offline_access?)"));
}

TEST_F(SessionFixture, AStoreThatRefusesTheNewSetHandsOutNothing) {
  auto before = stored(10);
  // Makes writes to the memory store fail, so the refreshed set cannot be saved.
  memory->failWrites = 28;
  EXPECT_EQ(session->validAccessToken(), std::nullopt);
  memory->failWrites.reset();
  EXPECT_EQ(store.load(), before);
  EXPECT_EQ(authChangedPosts.load(), 0);
  EXPECT_FALSE(log.contains("AuthSession: refreshed OK, expires 2027-01-15 09:00:00 +0000"));
}

TEST_F(SessionFixture, RefreshFailsWithTheOutcomesCase) {
  auto basis = stored(10);
  endpoint->reply = [] { return HttpResponse{503, {}, "busy"}; };
  try {
    // Called directly with the set to refresh, a transient outcome surfaces as an AuthSessionError
    // carrying refreshUnavailable and the outcome's reason.
    session->refresh(basis);
    FAIL() << "refreshed";
  } catch (const AuthSessionError& error) {
    EXPECT_EQ(error.kind(), AuthSessionError::Case::refreshUnavailable);
    EXPECT_EQ(error.reason(), "auth0 503: busy");
  }
}

TEST_F(SessionFixture, SignedInWhileTheTokenLivesOrARefreshTokenIsHeld) {
  struct Case {
    double secondsLeft;
    std::optional<std::string> refresh;
    bool signedIn;
  } cases[] = {
      {61, std::nullopt, true}, {60, "r", true}, {-10, "r", true}, {-10, "", false}, {60, std::nullopt, false},
  };
  EXPECT_FALSE(AuthSession::isSignedIn(store, kNow));
  // Signed in when more than 60 seconds remain or a non-empty refresh token is held: 61 s without
  // one counts and 60 s without one does not, while an expired set counts with r but not with an
  // empty token.
  for (const auto& c : cases) {
    stored(c.secondsLeft, c.refresh);
    EXPECT_EQ(AuthSession::isSignedIn(store, kNow), c.signedIn) << c.secondsLeft;
  }
}

}  // namespace
