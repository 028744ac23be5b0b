#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "QuorlinAgent/account/AccountTabModel.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/NativeAuthService.h"
#include "QuorlinAgent/account/SignInHint.h"
#include "QuorlinAgent/account/SignInMethod.h"
#include "QuorlinAgent/account/SignOut.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::Defaults;
using quorlin::platform::NotificationCenter;

namespace {

struct AccountTabTest : ::testing::Test {
  AccountTabTest() { quorlin::platform::MainExecutor::setShared(loop); }

  TemporaryHome home;
  NotificationCenter center;
  CrossProcessNotifications crossProcess{home.runtimeDir()};
  AuthAccountEpoch epoch{crossProcess, center};
  LogCapture log;
  std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
  AuthTokenStore store{memory, epoch, log.function()};
  std::shared_ptr<Defaults> standard = std::make_shared<Defaults>(home.root() / "standard.json");
  std::shared_ptr<quorlin::platform::PlainMainLoop> loop = std::make_shared<quorlin::platform::PlainMainLoop>();
  std::deque<std::function<void()>> background;
  int authChanged = 0;
  bool signInFails = false;
  std::optional<AuthTokens> signInGives;

  std::shared_ptr<AccountTabModel> make() {
    AccountTabModel::Environment e;
    e.loadTokens = [this] { return store.load(); };
    e.isSignedIn = [this] { return AuthSession::isSignedIn(store, quorlin::platform::systemNow()); };
    e.signIn = [this] {
      if (signInFails) throw std::runtime_error("cancelled");
      store.save(*signInGives);
    };
    e.signOut = [this] {
      return signOut(
          *standard, store, [this] { ++authChanged; }, log.function());
    };
    e.standardDefaults = standard;
    e.background = [this](std::function<void()> job) { background.push_back(std::move(job)); };
    e.log = log.function();
    auto model = AccountTabModel::make(std::move(e));
    model->refresh();
    return model;
  }
  void settle() {
    while (!background.empty()) {
      auto job = std::move(background.front());
      background.pop_front();
      job();
    }
    loop->drain();
  }
  AuthTokens tokens(const Json& claims, double expiresIn, std::optional<std::string> refresh) {
    auto set = tokensFor("auth0|u1", inSeconds(expiresIn), std::move(refresh));
    set.idToken = makeJWT(claims);
    return set;
  }
};

TEST_F(AccountTabTest, PageShowsTheStoredClaimsAndTheSignedInTest) {
  struct Case {
    const char* what;
    std::optional<AuthTokens> stored;
    const char *name, *email, *button;
    bool hint;
  } cases[] = {
      {"nothing stored", std::nullopt, "Signed out", "\u2014", "Sign in", true},
      {"signed in", tokens({{"sub", "auth0|u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}, 3600, "r"), "Ada",
       "ada@example.com", "Sign out", false},
      {"expiring without refresh token", tokens({{"name", "Ada"}, {"email", "ada@example.com"}}, 30, std::nullopt),
       "Ada", "ada@example.com", "Sign in", true},
      {"name that is a number", tokens({{"name", 42}, {"email", "ada@example.com"}}, 3600, "r"), "Signed out",
       "ada@example.com", "Sign out", false},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      store.save(*c.stored);
    } else {
      store.clear();
    }
    auto page = make();
    EXPECT_EQ(page->name(), c.name) << c.what;
    EXPECT_EQ(page->email(), c.email) << c.what;
    EXPECT_EQ(page->buttonTitle(), c.button) << c.what;
    EXPECT_EQ(page->showsHint(), c.hint) << c.what;
  }
}

TEST_F(AccountTabTest, SignOutShowsWhatTheStoreHolds) {
  store.save(tokens({{"sub", "auth0|u1"}, {"name", "Ada"}}, 3600, "r"));
  memory->failRemoves = 13;
  auto page = make();
  page->signInOrOut();
  EXPECT_EQ(page->buttonTitle(), "Sign out");  // the tokens stayed
  auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("AuthTokenStore.clear failed: ", 0) == 0; }));
  EXPECT_TRUE(standard->boolValue(kForceChooserKey));
  EXPECT_EQ(authChanged, 1);

  memory->failRemoves.reset();
  page->signInOrOut();
  EXPECT_EQ(page->buttonTitle(), "Sign in");
  EXPECT_EQ(page->name(), "Signed out");
  EXPECT_FALSE(store.load());
  EXPECT_EQ(authChanged, 2);
}

TEST_F(AccountTabTest, SignInRunsInTheBackgroundAndAFailureChangesNothing) {
  auto page = make();
  signInFails = true;
  page->signInOrOut();
  EXPECT_TRUE(page->busy());
  page->signInOrOut();  // ignored while the first waits
  EXPECT_EQ(background.size(), 1u);
  settle();
  EXPECT_FALSE(page->busy());
  EXPECT_EQ(page->buttonTitle(), "Sign in");

  signInFails = false;
  signInGives = tokens({{"sub", "google-oauth2|9"}, {"name", "Bo"}, {"email", "bo@example.com"}}, 3600, "r");
  page->signInOrOut();
  settle();
  EXPECT_EQ(page->buttonTitle(), "Sign out");
  EXPECT_EQ(page->name(), "Bo");
}

TEST(SignInHintTest, MethodsAndTheirHintLines) {
  struct Case {
    const char* subject;
    const char* method;
  } subjects[] = {{"google-oauth2|1", "google"}, {"auth0|1", "password"},      {"apple|1", "apple"},
                  {"github|1", "other"},         {"Google-OAuth2|1", "other"}, {"", "other"},
                  {"auth0", "password"},         {"|auth0", "password"},       {"|", "other"}};
  for (const auto& c : subjects) EXPECT_EQ(signInMethod(c.subject), c.method) << c.subject;

  TemporaryHome home;
  Defaults defaults(home.root() / "standard.json");
  struct Hint {
    std::optional<const char*> stored;
    std::optional<std::string> line;
  } hints[] = {{std::nullopt, std::nullopt},
               {"other", std::nullopt},
               {"google", "Last time you used Google."},
               {"password", "Last time you used email and password."},
               {"apple", "Last time you used Apple."}};
  for (const auto& h : hints) {
    if (h.stored) {
      defaults.set(kLastSignInMethodKey, *h.stored);
    } else {
      defaults.remove(kLastSignInMethodKey);
    }
    EXPECT_EQ(lastSignInHint(defaults), h.line) << h.stored.value_or("(none)");
  }
}

}  // namespace
