/*
 * Checks how the signed-in user's subject and the administrator flag are read from the stored
 * token set. Each test saves sets through a real AuthTokenStore over an in-memory secret store,
 * building the access and identity tokens with makeJWT. It then asks currentUserID or isAdminClaim
 * at the system's current time. A set counts only while its access token is unexpired or a refresh
 * token is present.
 */
#include <gtest/gtest.h>

#include "QuorlinAgent/account/CurrentUser.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::NotificationCenter;

namespace {

struct CurrentUserFixture : ::testing::Test {
  TemporaryHome home;
  NotificationCenter center;
  CrossProcessNotifications crossProcess{home.runtimeDir()};
  AuthAccountEpoch epoch{crossProcess, center};
  AuthTokenStore store{std::make_shared<MemorySecretStore>(), epoch, {}};
  const std::string kNamespace = "https://lumtara.example";
  const std::vector<std::string> kAdmins = {"boss@example.com"};

  // Saves a set whose access token carries accessClaims and expires secondsLeft from now; a
  // negative value stores an already expired set.
  void save(const std::string& accessClaims, std::optional<std::string> idToken, double secondsLeft = 3600,
            std::optional<std::string> refresh = "r") {
    store.save({makeJWT(quorlin::platform::Json::parse(accessClaims)), std::move(idToken), std::move(refresh),
                inSeconds(secondsLeft), "Bearer"});
  }
  // Both queries read through the store, so each save is seen by the next call.
  bool admin() { return isAdminClaim(store, quorlin::platform::systemNow(), kNamespace, kAdmins); }
  SubjectMemo subjects;
  std::optional<std::string> user() { return currentUserID(store, quorlin::platform::systemNow(), subjects); }
};

TEST_F(CurrentUserFixture, TheUserIsTheSubjectOfTheIdentityTokenWhileSignedIn) {
  EXPECT_EQ(user(), std::nullopt);
  save("{}", makeJWT({{"sub", "auth0|a"}}));
  EXPECT_EQ(user(), "auth0|a");
  save("{}", std::nullopt);
  EXPECT_EQ(user(), std::nullopt);
  save("{}", makeJWT({{"sub", "auth0|a"}}), -10, std::nullopt);  // expired, nothing to refresh with
  EXPECT_EQ(user(), std::nullopt);
  save("{}", makeJWT({{"sub", "auth0|a"}}), -10, "r");  // expired but refreshable
  EXPECT_EQ(user(), "auth0|a");
}

TEST_F(CurrentUserFixture, AdministratorByClaimOrListedEmail) {
  struct Case {
    const char* access;
    quorlin::platform::Json id;
    bool admin;
  } cases[] = {
      {R"({"https://lumtara.example/isAdmin":true})", {{"sub", "a"}}, true},
      {R"({"https://lumtara.example/isAdmin":"true"})", {{"sub", "a"}}, false},
      {R"({"https://lumtara.example/isAdmin":false})", {{"sub", "a"}}, false},
      {"{}", {{"sub", "a"}, {"https://lumtara.example/isAdmin", true}}, true},
      {"{}", {{"sub", "a"}, {"email", "Boss@Example.COM"}}, true},
      {"{}", {{"sub", "a"}, {"email", "other@example.com"}}, false},
      {R"({"email":"boss@example.com"})", {{"sub", "a"}}, true},
  };
  EXPECT_FALSE(admin());
  // The isAdmin claim under the namespace counts only as the boolean true, from either token. A
  // listed email matches regardless of letter case and is found in the access token too.
  for (const auto& c : cases) {
    save(c.access, makeJWT(c.id));
    EXPECT_EQ(admin(), c.admin) << c.access << " " << c.id.dump();
  }
  save(R"({"https://lumtara.example/isAdmin":true})", std::nullopt, -10, std::nullopt);  // signed out
  EXPECT_FALSE(admin());
}

}  // namespace
