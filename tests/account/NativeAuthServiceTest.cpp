/*
 * Drives NativeAuthService sign-in and account sync through an in-memory secret store, a scripted
 * token endpoint and a browser opener that answers from a detached thread. A successful sign-in
 * clears the force-chooser flag, records the sign-in method, saves the tokens, posts one
 * auth-changed notice and then POSTs the profile to the sync endpoint. A cancelled sign-in leaves
 * all of that untouched. A refused save throws after the defaults have already been written, with
 * no notice and no sync. Sync outcomes, including HTTP failures and thrown errors, only produce
 * log lines and never throw.
 */
#include <gtest/gtest.h>

#include <thread>

#include "QuorlinAgent/account/AuthError.h"
#include "QuorlinAgent/account/NativeAuthService.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "TestSupport.h"
#include "support/Patience.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::Defaults;
using quorlin::platform::HttpRequest;
using quorlin::platform::HttpResponse;
using quorlin::platform::Json;
using quorlin::platform::NotificationCenter;

namespace {

// Members initialise in declaration order, so each one here comes after what it needs:
// crossProcess needs home, epoch needs crossProcess and center, and store needs memory and epoch.
struct ServiceFixture : ::testing::Test {
  TemporaryHome home;
  NotificationCenter center;
  CrossProcessNotifications crossProcess{home.runtimeDir()};
  AuthAccountEpoch epoch{crossProcess, center};
  std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
  AuthTokenStore store{memory, epoch, {}};
  std::shared_ptr<Defaults> defaults = std::make_shared<Defaults>(home / "standard.json");
  LogCapture log;
  int authChangedPosts = 0;

  // The identity side: the page the browser was sent to, and how the browser answers.
  std::vector<std::string> opened;
  // Chooses how the browser thread ends the flow: by cancelling the interactive sign-in, or by
  // delivering a callback.
  bool cancelPage = false;
  // Read when the token endpoint replies, so a test can change these claims before signIn and the
  // id_token is built from the new values.
  Json idClaims = {
      {"sub", "google-oauth2|42"}, {"email", "Ada@Example.com"}, {"name", "Ada"}, {"picture", "https://p"}};
  // The account sync side.
  std::vector<HttpRequest> syncRequests;
  // Called once per sync request; tests replace it to return another status or to throw.
  std::function<HttpResponse()> syncReply = [] { return HttpResponse{200, {}, R"({"success":true})"}; };
  // What the service's bearer getter returns; resetting it exercises the path where the sync has
  // no token.
  std::optional<std::string> bearerToken = "access-1";

  std::shared_ptr<WebAuthenticationSlot> slot = std::make_shared<WebAuthenticationSlot>();
  std::unique_ptr<NativeAuthService> service;

  // The service is built here rather than in a member initialiser because the callbacks capture
  // this and reach service and slot later.
  void SetUp() override {
    auto interactive = std::make_shared<InteractiveSignIn>(
        InteractiveSignIn::Configuration{"https://id.example", "CLIENT", "https://api.example"},
        [this](const HttpRequest&) {
          Json reply = {{"access_token", "access-1"}, {"refresh_token", "refresh-1"}, {"id_token", makeJWT(idClaims)}};
          return HttpResponse{200, {}, reply.dump()};
        },
        slot,
        [this](const std::string& url) {
          opened.push_back(url);
          // Takes the state value out of the opened URL: find "&state=", skip its 7 characters,
          // and stop at the next '&'. For "...&state=abc&prompt=login" this gives "abc". If state
          // is the last parameter, find returns npos and the rest is kept.
          std::string state = url.substr(url.find("&state=") + 7);
          state = state.substr(0, state.find('&'));
          std::string callback = "quorlin://callback?code=c&state=" + state;
          // Detached, so the callback or cancel arrives from another thread after the opener has
          // returned, while signIn is still waiting.
          std::thread([this, callback] {
            // A closed page comes back as nothing at all; the test's own cancel stands in for it.
            if (cancelPage) service->interactive().cancel();
            else slot->deliverCallback(callback);
          }).detach();
        },
        quorlin::testing::kPatience);
    // The base URL ends in a slash, yet the request below goes to ".example/api/...", so joining
    // it with the path does not produce a double slash.
    service = std::make_unique<NativeAuthService>(NativeAuthService::Collaborators{
        interactive,
        defaults,
        &store,
        [this] { return bearerToken; },
        [this](const HttpRequest& request) {
          syncRequests.push_back(request);
          return syncReply();
        },
        "https://gravellion.example/",
        log.function(),
        [this] { ++authChangedPosts; },
    });
  }
};

// The flag forces prompt=login on this sign-in only; the method, the tokens, a single notice and a
// single sync must all follow.
TEST_F(ServiceFixture, SignInAfterSignOutForcesTheChooserAndStoresAnnouncesAndSyncs) {
  defaults->set(kForceChooserKey, true);
  AuthTokens tokens = service->signIn();

  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].ends_with("&prompt=login"));
  EXPECT_EQ(defaults->value(kForceChooserKey), std::nullopt);
  EXPECT_EQ(defaults->stringValue(kLastSignInMethodKey), "google");
  EXPECT_EQ(store.load(), tokens);
  EXPECT_EQ(authChangedPosts, 1);

  ASSERT_EQ(syncRequests.size(), 1u);
  const auto& request = syncRequests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://gravellion.example/api/auth/auth0-sync");
  // The sync request uses a 60-second timeout and sends the access token as a Bearer header.
  EXPECT_EQ(request.timeout, std::chrono::seconds(60));
  EXPECT_EQ(request.headers,
            (decltype(request.headers){{"Content-Type", "application/json"}, {"Authorization", "Bearer access-1"}}));
  EXPECT_EQ(
      Json::parse(request.body),
      (Json{{"user",
             {{"sub", "google-oauth2|42"}, {"email", "Ada@Example.com"}, {"name", "Ada"}, {"picture", "https://p"}}}}));
  // Format of the result line is "auth0-sync -> <status> <body>".
  EXPECT_EQ(log.lines(), std::vector<std::string>{R"(auth0-sync -> 200 {"success":true})"});

  // The first sign-in cleared the flag, so the second opened page has no prompt=login.
  service->signIn();  // the flag is gone: no prompt this time
  EXPECT_FALSE(opened[1].ends_with("&prompt=login"));
}

// A cancel must not consume the force-chooser flag, so the next sign-in still forces the chooser.
TEST_F(ServiceFixture, ACancelledSignInChangesNothing) {
  defaults->set(kForceChooserKey, true);
  cancelPage = true;
  try {
    service->signIn();
    FAIL() << "signed in";
  } catch (const std::exception& error) {
    EXPECT_TRUE(WebAuthenticationSession::isCanceledLogin(error));
  }
  EXPECT_TRUE(defaults->boolValue(kForceChooserKey));
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_EQ(authChangedPosts, 0);
  EXPECT_TRUE(syncRequests.empty());
}

// Without an email claim the profile is unusable. The earlier method "apple" stays and no sync is
// sent, but the tokens are still saved.
TEST_F(ServiceFixture, AnIdentityTokenWithoutEmailKeepsTheMethodAndSkipsTheSync) {
  defaults->set(kLastSignInMethodKey, "apple");
  idClaims = {{"sub", "auth0|7"}, {"name", 12}};
  service->signIn();
  EXPECT_EQ(defaults->stringValue(kLastSignInMethodKey), "apple");
  EXPECT_TRUE(store.load());
  EXPECT_TRUE(syncRequests.empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"auth0-sync skipped: no usable token / id_token profile"});
}

// The failing secret write makes the save fail. By then the flag has been cleared and the method
// recorded, so those stay changed, while the notice and the sync, which come after the save, never
// happen.
TEST_F(ServiceFixture, ARefusedSaveFailsAfterTheDefaultsAreDone) {
  defaults->set(kForceChooserKey, true);
  memory->failWrites = 28;
  try {
    service->signIn();
    FAIL() << "signed in";
  } catch (const AuthError& error) {
    EXPECT_EQ(error.kind(), AuthError::Case::keychain);
  }
  EXPECT_EQ(defaults->value(kForceChooserKey), std::nullopt);
  EXPECT_EQ(defaults->stringValue(kLastSignInMethodKey), "google");
  EXPECT_EQ(authChangedPosts, 0);
  EXPECT_TRUE(syncRequests.empty());
}

// Walks pushProfile through no bearer, a bearer with no saved token set, a 500 reply and a thrown
// HTTP error, and checks the log line each one leaves.
TEST_F(ServiceFixture, AccountSyncOutcomesAreLogLinesOnly) {
  bearerToken.reset();
  service->pushProfile();
  EXPECT_TRUE(syncRequests.empty());

  bearerToken = "access-1";
  service->pushProfile();  // a token but no stored set
  EXPECT_TRUE(syncRequests.empty());

  idClaims["name"] = 12;  // a name that is not text is left out
  store.save({"access-1", makeJWT(idClaims), "refresh-1", inSeconds(3600), "Bearer"});
  // A 300-character body checks truncation: the log line keeps only the first 160 characters.
  std::string body = std::string(300, 'e');
  syncReply = [body] { return HttpResponse{500, {}, body}; };
  service->pushProfile();
  ASSERT_EQ(syncRequests.size(), 1u);
  // A "user" object of size 3 holds sub, email and picture; the name 12 is dropped because it is
  // not text.
  EXPECT_EQ(Json::parse(syncRequests[0].body)["user"].size(), 3u);

  syncReply = []() -> HttpResponse {
    // A thrown HTTP error is logged as "auth0-sync error: <message>", and pushProfile still
    // returns normally.
    throw quorlin::platform::Error(quorlin::platform::kHttpErrorDomain, 7, "Couldn't connect to server");
  };
  service->pushProfile();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "auth0-sync skipped: no usable token / id_token profile",
                             "auth0-sync skipped: no usable token / id_token profile",
                             "auth0-sync -> 500 " + body.substr(0, 160),
                             "auth0-sync error: Couldn't connect to server",
                         }));
}

// profileClaims keeps only string values. Both sub and email are required; picture 1 is dropped
// without failing the whole profile.
TEST(ProfileClaimsTest, NeedsSubjectAndEmailAsText) {
  EXPECT_EQ(NativeAuthService::profileClaims(makeJWT({{"sub", "a"}, {"email", "e"}, {"picture", 1}})),
            (std::map<std::string, std::string>{{"sub", "a"}, {"email", "e"}}));
  EXPECT_EQ(NativeAuthService::profileClaims(makeJWT({{"sub", 1}, {"email", "e"}})), std::nullopt);
  EXPECT_EQ(NativeAuthService::profileClaims(makeJWT({{"sub", "a"}})), std::nullopt);
  EXPECT_EQ(NativeAuthService::profileClaims("opaque"), std::nullopt);
}

}  // namespace
