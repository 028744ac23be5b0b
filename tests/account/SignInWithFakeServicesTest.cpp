// The sign-in, the refresh and the profile sync against the fake services, over real HTTP,
// with a browser stand-in that follows the authorize redirect and hands the callback back
// through the single-instance hand-off.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "QuorlinAgent/account/AuthError.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/CurrentUser.h"
#include "QuorlinAgent/account/NativeAuthService.h"
#include "QuorlinAgent/account/ProfileSyncer.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/platform/Config.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/SingleInstance.h"
#include "QuorlinAgent/platform/Tasks.h"
#include "TestSupport.h"
#include "support/Patience.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::account::AccessGate;
namespace Config = quorlin::platform::Config;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::Defaults;
using quorlin::platform::Json;
using quorlin::platform::NotificationCenter;

namespace {

// The browser stand-in's last step, run in a process of its own by browser-stand-in.sh.
TEST(BrowserHandOff, HandsTheCallbackToTheAgent) {
  const char* url = std::getenv("QUORLIN_TEST_HANDOFF_URL");
  if (!url) GTEST_SKIP() << "runs only as the browser stand-in of a sign-in test";
  // Delivers the URL to the process holding the single instance, the fixture's agent, whose
  // callback puts it into the waiting slot.
  EXPECT_TRUE(quorlin::platform::SingleInstance::handOff(url));
}

// Members are destroyed in reverse order, so session and service go before the store, epoch and
// notification centres they reference.
struct FakeServicesFixture : ::testing::Test {
  TemporaryHome home;
  FakeServices fake;
  NotificationCenter center;
  // Built in SetUp, after configure and the setEnvironment calls, rather than as member
  // initialisers.
  std::unique_ptr<CrossProcessNotifications> crossProcess;
  std::unique_ptr<AuthAccountEpoch> epoch;
  std::unique_ptr<AuthTokenStore> store;
  SubjectMemo subjects;
  // Where the sign-in's page waits; the single-instance hand-off delivers to it.
  std::shared_ptr<WebAuthenticationSlot> slot = std::make_shared<WebAuthenticationSlot>();
  std::unique_ptr<AuthSession> session;
  std::unique_ptr<NativeAuthService> service;
  std::unique_ptr<quorlin::platform::SingleInstance> agent;
  LogCapture log;
  // Counts calls of the service's change callback; one sign-in should make exactly one.
  std::atomic<int> authChangedPosts{0};
  // The defaults the service writes its last sign-in method to; the profile test builds its gate
  // over them too.
  std::shared_ptr<Defaults> standard;

  void SetUp() override {
    standard = std::make_shared<Defaults>(Defaults::standardFile());
    // Comes first, so the environment it sets is in place before any Config value below is read.
    fake.configure(home);
    home.setEnvironment("QUORLIN_BROWSER", std::string(QUORLIN_SOURCE_DIR) + "/tests/account/browser-stand-in.sh");
    home.setEnvironment("QUORLIN_TEST_FAKE_SERVICES",
                        std::string(QUORLIN_BINARY_DIR) + "/tools/fake-services/fake-services");
    home.setEnvironment("QUORLIN_TEST_SELF", std::filesystem::read_symlink("/proc/self/exe").string());

    // What the agent's start-up wires, over this home and the fake.
    agent = quorlin::platform::SingleInstance::acquire(
        [slot = slot](const std::string& url) { slot->deliverCallback(url); });
    // A null result means no instance was acquired, and the test stops before anything uses agent.
    ASSERT_TRUE(agent);
    crossProcess = std::make_unique<CrossProcessNotifications>(home.runtimeDir());
    // The epoch moves on each change of account owner: the tests expect 1 after a sign-in and 2
    // after the sign-out that follows.
    epoch = std::make_unique<AuthAccountEpoch>(*crossProcess, center);
    store = std::make_unique<AuthTokenStore>(quorlin::platform::makeSecretStore(Config::secretStoreMode()), *epoch,
                                             log.function());
    // The session touches tokens only through these four functions: load, save, clear and the
    // current epoch, which it reads to drop a refresh that raced a change of account.
    session = std::make_unique<AuthSession>(
        AuthRefreshClient(Config::identityBase(), Config::oauthClientID(), quorlin::platform::makeCurlSend()),
        AuthSession::Collaborators{[this] { return store->load(); },
                                   [this](const AuthTokens& tokens) { store->save(tokens); },
                                   [this] { store->clear(); }, [this] { return epoch->current(); }},
        center, log.function());
    service = std::make_unique<NativeAuthService>(NativeAuthService::Collaborators{
        std::make_shared<InteractiveSignIn>(signInConfiguration(), quorlin::platform::makeCurlSend(), slot,
                                            WebAuthenticationSession::browserOpener(slot, Config::browser()),
                                            std::chrono::seconds(60)),
        standard,
        store.get(),
        session->bearer(),
        quorlin::platform::makeCurlSend(),
        Config::gravellionBase(),
        log.function(),
        [this] { ++authChangedPosts; },
    });
  }

  // Shared by the service's sign-in and by the InteractiveSignIn that the code-exchange test
  // builds by hand.
  static InteractiveSignIn::Configuration signInConfiguration() {
    return {Config::identityBase(), Config::oauthClientID(), Config::oauthAudience()};
  }

  // Reads the signed-in user from the store at the present time, through the subjects memo;
  // nullopt once the store is empty.
  std::optional<std::string> user() { return currentUserID(*store, quorlin::platform::systemNow(), subjects); }

  // Signs in, lets the sign-in's change of account settle (a refresh racing the epoch's move
  // is dropped on purpose), then brings the stored access token within 30 s of its expiry.
  AuthTokens signInNearExpiry() {
    service->signIn();
    EXPECT_TRUE(eventually([&] { return epoch->current() == 1; }));
    flushNotifications(*crossProcess);
    // Unchecked dereference: the sign-in has just saved a set.
    AuthTokens tokens = *store->load();
    // 30 s from now is near enough to expiry that the next validAccessToken refreshes; every test
    // calling this relies on it.
    tokens.expiresAt = inSeconds(30);
    store->save(tokens);
    return tokens;
  }
};

TEST_F(FakeServicesFixture, SignInEndToEnd) {
  AuthTokens tokens = service->signIn();

  // The returned set is exactly what was stored.
  EXPECT_EQ(store->load(), tokens);
  EXPECT_EQ(user(), "auth0|fake-user-1");
  EXPECT_EQ(standard->stringValue(kLastSignInMethodKey), "password");
  // Read right after signIn returns: the change callback has run once by then.
  EXPECT_EQ(authChangedPosts.load(), 1);
  EXPECT_TRUE(eventually([&] { return epoch->current() == 1; }));
  // The stored item is the file store's, private to the user.
  EXPECT_TRUE(std::filesystem::exists(home.secretsRoot() / "com.quorlin.auth" / "auth0-tokens"));

  // The fake's JSON record of request counts and of the last requests it saw.
  Json state = fake.state();
  EXPECT_EQ(state["counts"]["/authorize"], 1);
  EXPECT_EQ(state["counts"]["/oauth/token:authorization_code"], 1);  // and its PKCE check passed
  EXPECT_EQ(state["lastAuthorizeQuery"]["code_challenge_method"], "S256");
  EXPECT_EQ(state["lastAuthorizeQuery"]["scope"], "openid profile email offline_access");
  // One profile sync was sent, with authorization, carrying the user's sub, email and name.
  ASSERT_EQ(state["syncBodies"].size(), 1u);
  EXPECT_EQ(state["syncBodies"][0]["authorized"], true);
  EXPECT_EQ(Json::parse(state["syncBodies"][0]["body"].get<std::string>()),
            (Json{{"user", {{"sub", "auth0|fake-user-1"}, {"email", "user@example.com"}, {"name", "Fake User"}}}}));
  EXPECT_TRUE(log.contains(R"(auth0-sync -> 200 {"success":true})"));
}

TEST_F(FakeServicesFixture, TheCodeExchangeNeedsTheVerifierOfTheChallenge) {
  // The browser opener does nothing; codeFor drives the authorize page itself through
  // fake-services --follow.
  InteractiveSignIn signIn(signInConfiguration(), quorlin::platform::makeCurlSend(), slot, [](const std::string&) {});
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  auto codeFor = [&] {
    std::string page = signIn.authorizeURL(InteractiveSignIn::codeChallenge(verifier), "st", false);
    auto result = quorlin::platform::runProcess(
        {std::string(QUORLIN_BINARY_DIR) + "/tools/fake-services/fake-services", "--follow", page},
        quorlin::testing::kPatience);
    // The first line of the follower's output is the callback URL.
    std::string callback = result.out.substr(0, result.out.find('\n'));
    // Given the same state "st" used to build the authorize URL.
    return InteractiveSignIn::codeFromCallback(callback, "st");
  };
  // The order matters: the code is form[2] and the verifier form[3], and both are replaced in
  // place below.
  FormFields form = {{"grant_type", "authorization_code"},
                     {"client_id", Config::oauthClientID()},
                     {"code", codeFor()},
                     {"code_verifier", "wrong-verifier-wrong-verifier-wrong-verifie"},
                     {"redirect_uri", "quorlin://callback"}};
  try {
    signIn.exchangeCode(form);
    // Reached only if exchangeCode did not throw.
    FAIL() << "exchanged";
  } catch (const AuthError& error) {
    EXPECT_EQ(error.kind(), AuthError::Case::tokenExchangeFailed);
    EXPECT_NE(error.text().find("invalid_grant"), std::string::npos) << error.text();
  }
  // A newly issued code, not the one the failed attempt used.
  form[2].second = codeFor();
  form[3].second = verifier;
  EXPECT_FALSE(signIn.exchangeCode(form).accessToken.empty());
}

TEST_F(FakeServicesFixture, AnAuthorizeErrorComesBackAsItsDescription) {
  // The fake answers the authorize request with this error instead of a code.
  fake.control("authorize-error", {{"error", "access_denied"}, {"error_description", "User did not consent"}});
  try {
    service->signIn();
    FAIL() << "signed in";
  } catch (const AuthError& error) {
    EXPECT_EQ(error.kind(), AuthError::Case::authorizeFailed);
    EXPECT_EQ(error.text(), "User did not consent");
  }
  // A failed sign-in leaves nothing stored.
  EXPECT_EQ(store->load(), std::nullopt);
}

TEST_F(FakeServicesFixture, ConcurrentCallersNearExpiryShareOneRefreshRequest) {
  AuthTokens first = signInNearExpiry();
  // Holds each token request open for 300 ms, so all 24 callers overlap while the one refresh is
  // pending.
  fake.control("delay", {{"path", "/oauth/token"}, {"ms", 300}});

  constexpr int kCallers = 24;
  std::vector<std::optional<std::string>> tokens(kCallers);
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  // Each thread writes only its own slot of tokens, so the vector needs no lock.
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { tokens[i] = session->validAccessToken(); });
  for (auto& caller : callers) caller.join();

  // 24 callers, one refresh request: the rest waited for it and received its result.
  EXPECT_EQ(fake.count("/oauth/token:refresh_token"), 1);
  ASSERT_TRUE(tokens[0]);
  EXPECT_NE(*tokens[0], first.accessToken);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens[0]);
  auto stored = store->load();
  EXPECT_EQ(stored->accessToken, *tokens[0]);
  EXPECT_EQ(stored->refreshToken, first.refreshToken);  // the reply left it out; it is kept
  EXPECT_EQ(user(), "auth0|fake-user-1");
  // The logged expiry is the stored one, in the log's date format.
  EXPECT_TRUE(log.contains("AuthSession: refreshed OK, expires " + formatLogDate(stored->expiresAt)));

  EXPECT_EQ(session->validAccessToken(), tokens[0]);  // now far from expiry: no request
  EXPECT_EQ(fake.count("/oauth/token:refresh_token"), 1);
}

TEST_F(FakeServicesFixture, ARefusedRefreshSignsOut) {
  signInNearExpiry();
  // The fake answers the refresh with 403 and invalid_grant.
  fake.control("refuse-refresh", {{"status", 403}, {"error", "invalid_grant"}});
  // A refusal clears the store, so no token comes back and no user remains.
  EXPECT_EQ(session->validAccessToken(), std::nullopt);
  EXPECT_EQ(store->load(), std::nullopt);
  EXPECT_EQ(user(), std::nullopt);
  EXPECT_FALSE(AuthSession::isSignedIn(*store, quorlin::platform::systemNow()));
  EXPECT_TRUE(log.contains(
      R"(AuthSession: SIGNED OUT — auth0 403 invalid_grant: {"error":"invalid_grant","error_description":"refused"})"));
  EXPECT_TRUE(eventually([&] { return epoch->current() == 2; }));  // signed in, then out
}

TEST_F(FakeServicesFixture, ATransientFailureKeepsTheSetForTheNextAttempt) {
  AuthTokens signedIn = signInNearExpiry();
  // Fails the next token request with 503 and this body.
  fake.control("fail", {{"path", "/oauth/token"}, {"status", 503}, {"body", "down for maintenance"}});
  EXPECT_EQ(session->validAccessToken(), std::nullopt);
  // A transient failure keeps the near-expiry set unchanged, so the next call can still refresh.
  EXPECT_EQ(store->load(), signedIn);
  EXPECT_TRUE(log.contains("AuthSession: refresh deferred — auth0 503: down for maintenance"));

  auto next = session->validAccessToken();  // the failure was for one request only
  ASSERT_TRUE(next);
  EXPECT_NE(*next, signedIn.accessToken);
}

TEST_F(FakeServicesFixture, ProfileSyncFollowsTheServicesDecision) {
  service->signIn();
  auto gate = std::make_shared<AccessGate>(AccessGate::sharedAppGroupDefaults(standard));
  // flips is guarded by a lock because the flip callback and the final check may run on different
  // threads.
  std::mutex mutex;
  std::vector<bool> flips;
  // The sleeper waits 24 h or until stopped, so syncs come only from refreshNow and change
  // notices.
  ProfileSyncer syncer(center, [](std::chrono::duration<double>, std::stop_token stop) {
    return quorlin::platform::sleepFor(std::chrono::hours(24), stop);  // the loop stays out of the way
  });
  syncer.start({gate, session->bearer(), [this] { return user(); }, Config::gravellionBase() + "/api/user/profile", 300,
                3600, quorlin::platform::makeCurlSend(), log.function(),
                [&](bool value) {
                  std::lock_guard guard(mutex);
                  flips.push_back(value);
                }});
  // The sign-in's own change notice may still reach the syncer and sync once more with the same
  // answer; what counts is that the sync asked for here logs the expected line.
  auto syncedTo = [&](const std::string& line) {
    // The count before the request, so a line that was already logged does not pass the check.
    std::size_t before = log.count(line);
    syncer.refreshNow();
    return eventually([&] { return log.count(line) > before; });
  };

  fake.control("mcp-access", {{"granted", true}});
  ASSERT_TRUE(syncedTo("mcp: profile sync — mcpAccess=true"));
  // The grant is recorded for the signed-in user.
  EXPECT_TRUE(gate->isGranted(std::string("auth0|fake-user-1")));

  fake.control("mcp-access", {{"granted", false}});
  ASSERT_TRUE(syncedTo("mcp: profile sync — mcpAccess=false"));
  EXPECT_FALSE(gate->isGranted());

  fake.control("mcp-access", {{"granted", true}});
  // The grant is on again, but the profile request now fails with 500, so the sync logs
  // mcpAccess=false and the denial.
  fake.control("fail", {{"path", "/api/user/profile"}, {"status", 500}});
  ASSERT_TRUE(syncedTo("mcp: profile sync — mcpAccess=false"));
  EXPECT_TRUE(log.contains("mcp: profile sync denied — response unavailable"));
  syncer.stop();
  std::lock_guard guard(mutex);
  // Only changes are reported: true, then false. The failed sync's false repeats the last value
  // and adds no entry.
  EXPECT_EQ(flips, (std::vector<bool>{true, false}));
  Json state = fake.state();
  // The first profile request carried the stored access token as its bearer.
  EXPECT_EQ(state["profileAuthorizations"][0], "Bearer " + store->load()->accessToken);
}

}  // namespace
