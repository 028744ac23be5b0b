#include "QuorlinAgent/account/AccountServices.h"

#include <gtest/gtest.h>

#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "TestSupport.h"

namespace quorlin::account_test {
namespace {

using account::AccountServices;

// Every reader the root hands out reads the one token store: what the Account tab, the panel,
// the MCP surface and the pushes see of the sign-in moves together.
TEST(AccountServicesTest, EveryReaderSeesTheOneTokenStoreSignInAndSignOut) {
  TemporaryHome home;
  quorlin::platform::MainExecutor::setShared(std::make_shared<quorlin::platform::PlainMainLoop>());
  platform::NotificationCenter center;
  platform::CrossProcessNotifications crossProcess{home.runtimeDir()};
  LogCapture log;
  auto secrets = std::make_shared<MemorySecretStore>();
  AccountServices::Settings settings;
  settings.identityBase = "http://127.0.0.1:9";
  settings.gravellionBase = "http://127.0.0.1:9";
  settings.adminClaimNamespace = "https://claims.test";
  settings.adminEmails = {"admin@example.com"};
  AccountServices account(settings, {secrets, &crossProcess, &center, platform::Defaults::standard(),
                                     [](const platform::HttpRequest&) -> platform::HttpResponse {
                                       throw std::runtime_error("no network in this test");
                                     },
                                     log.function()});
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

  EXPECT_TRUE(tab.signOut());
  EXPECT_FALSE(account.isSignedIn());
  EXPECT_EQ(account.currentUserID(), std::nullopt);
  EXPECT_FALSE(account.isAdminClaim());
  EXPECT_TRUE(platform::Defaults::standard()->boolValue(account::kForceChooserKey));
}

}  // namespace
}  // namespace quorlin::account_test
