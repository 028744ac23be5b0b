#include "QuorlinAgent/account/AccountServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "TestSupport.h"

namespace quorlin::account_test {
namespace {

using account::AccountServices;

// The account of one root over a memory secret store, with no network.
struct AccountFixture {
  TemporaryHome home;
  std::shared_ptr<quorlin::platform::PlainMainLoop> loop = std::make_shared<quorlin::platform::PlainMainLoop>();
  std::shared_ptr<platform::NotificationCenter> center = std::make_shared<platform::NotificationCenter>();
  LogCapture log;
  std::shared_ptr<platform::Defaults> standard;

  std::shared_ptr<AccountServices> make() {
    quorlin::platform::MainExecutor::setShared(loop);
    AccountServices::Settings settings;
    settings.identityBase = "http://127.0.0.1:9";
    settings.gravellionBase = "http://127.0.0.1:9";
    settings.adminClaimNamespace = "https://claims.test";
    settings.adminEmails = {"admin@example.com"};
    standard = std::make_shared<platform::Defaults>(platform::Defaults::standardFile());
    return AccountServices::make(
        settings, {std::make_shared<MemorySecretStore>(),
                   std::make_shared<platform::CrossProcessNotifications>(home.runtimeDir()), center, standard,
                   [](const platform::HttpRequest&) -> platform::HttpResponse {
                     throw std::runtime_error("no network in this test");
                   },
                   log.function(), std::make_shared<account::WebAuthenticationSlot>()});
  }
};

// Every reader the root hands out reads the one token store: what the Account tab, the panel,
// the MCP surface and the pushes see of the sign-in moves together.
TEST(AccountServicesTest, EveryReaderSeesTheOneTokenStoreSignInAndSignOut) {
  AccountFixture fixture;
  auto services = fixture.make();
  auto& account = *services;
  auto& loop = fixture.loop;
  auto& center = *fixture.center;
  auto& standard = fixture.standard;
  auto tab = account.accountTabEnvironment();

  EXPECT_FALSE(account.isSignedIn());
  EXPECT_FALSE(tab.isSignedIn());
  EXPECT_EQ(account.currentUserID(), std::nullopt);

  auto tokens = tokensFor("auth0|u1", inSeconds(3600));
  tokens.idToken = makeJWT({{"sub", "auth0|u1"}, {"email", "Admin@Example.com"}});
  account.tokenStore().save(tokens);
  EXPECT_TRUE(account.isSignedIn());
  EXPECT_TRUE(tab.isSignedIn());
  EXPECT_EQ(tab.loadTokens(), tokens);
  EXPECT_EQ(account.currentUserID(), "auth0|u1");
  EXPECT_TRUE(account.isAdminClaim()) << "the configured administrator list is the one read";
  EXPECT_EQ(account.session().validAccessToken(), tokens.accessToken);

  // The sign-out is announced from the main thread on the centre the services were given; the
  // epoch's own announcements come from the cross-process centre's thread.
  std::atomic<bool> announcedOnMain{false};
  auto announcements = center.observe(account::kAuthChangedNotification, [&] {
    if (loop->isMainThread()) announcedOnMain = true;
  });
  EXPECT_TRUE(tab.signOut());
  EXPECT_TRUE(quorlin::testing::eventually([&] {
    loop->drain(std::chrono::milliseconds(20));
    return announcedOnMain.load();
  }));
  EXPECT_FALSE(account.isSignedIn());
  EXPECT_EQ(account.currentUserID(), std::nullopt);
  EXPECT_FALSE(account.isAdminClaim());
  EXPECT_TRUE(standard->boolValue(account::kForceChooserKey));
}

// A push pass or a sign-in that outlived its wait at the stop may still call what the account
// handed out after the root let go of it: it finds no account, never a destroyed one.
TEST(AccountServicesTest, WhatItHandedOutFindsNoAccountOnceItIsGone) {
  AccountFixture fixture;
  auto account = fixture.make();
  account->tokenStore().save(tokensFor("auth0|u1", inSeconds(3600)));
  auto bearer = account->bearer();
  auto tab = account->accountTabEnvironment();
  ASSERT_TRUE(bearer().has_value());
  ASSERT_TRUE(tab.isSignedIn());

  std::weak_ptr<AccountServices> gone = account;
  account.reset();
  ASSERT_TRUE(gone.expired()) << "nothing handed out keeps the account alive";
  EXPECT_EQ(bearer(), std::nullopt);
  EXPECT_FALSE(tab.isSignedIn());
  EXPECT_EQ(tab.loadTokens(), std::nullopt);
  EXPECT_FALSE(tab.signOut());
  try {
    tab.signIn();
    ADD_FAILURE() << "signed in without an account";
  } catch (const std::exception& error) {
    EXPECT_TRUE(account::WebAuthenticationSession::isCanceledLogin(error));
  }
}

}  // namespace
}  // namespace quorlin::account_test
