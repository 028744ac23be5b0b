/*
 * Drives AccountTabModel through an Environment of callbacks the fixture writes over an
 * AuthTokenStore on a MemorySecretStore, so the page reads the same tokens the tests save and
 * clear. Jobs the model hands to background are only queued: settle runs them and then drains the
 * main loop, so a test can look at the page while a sign-in waits and again after it ends. Changes
 * made elsewhere reach the page as kAuthChangedNotification on the shared NotificationCenter and
 * are applied on the main loop. The last test checks signInMethod and lastSignInHint on their own.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "QuorlinAgent/account/AccountTabModel.h"
#include "QuorlinAgent/account/AuthError.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/NativeAuthService.h"
#include "QuorlinAgent/account/SignInFailure.h"
#include "QuorlinAgent/account/SignInHint.h"
#include "QuorlinAgent/account/SignInMethod.h"
#include "QuorlinAgent/account/SignOut.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "TestSupport.h"

using namespace quorlin::account;
using namespace quorlin::account_test;
using quorlin::platform::CrossProcessNotifications;
using quorlin::platform::Defaults;
using quorlin::platform::NotificationCenter;

namespace {

struct AccountTabTest : ::testing::Test {
  // Member initialisers run before this body, so the loop already exists here; the shared
  // MainExecutor points at it before any make(), and work the model posts to the main thread waits
  // in it until a drain.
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
  // Filled by e.background and emptied only by settle, so after a press the model stays busy until
  // the test settles.
  std::deque<std::function<void()>> background;
  int authChanged = 0;
  // When set, e.signIn rethrows it; when empty, e.signIn saves *signInGives, which must then hold
  // a value.
  std::exception_ptr signInFailure;
  std::optional<AuthTokens> signInGives;

  std::shared_ptr<AccountTabModel> make() {
    AccountTabModel::Environment e;
    e.loadTokens = [this] { return store.load(); };
    // Uses AuthSession::isSignedIn with the wall clock, so a set with 30 seconds left and no
    // refresh token counts as signed out and the button reads Sign in, while its claims still
    // show.
    e.isSignedIn = [this] { return AuthSession::isSignedIn(store, quorlin::platform::systemNow()); };
    e.signIn = [this] {
      if (signInFailure) std::rethrow_exception(signInFailure);
      store.save(*signInGives);
    };
    e.signOut = [this] {
      // The callback counts announcements in authChanged; the tests expect it to run, and
      // kForceChooserKey to be set, even when clearing the store fails.
      return signOut(
          *standard, store, [this] { ++authChanged; }, log.function());
    };
    e.standardDefaults = standard;
    e.background = [this](std::function<void()> job) { background.push_back(std::move(job)); };
    e.log = log.function();
    e.observeAuthChanges = [this](std::function<void()> handler) {
      return center.observe(kAuthChangedNotification, std::move(handler));
    };
    auto model = AccountTabModel::make(std::move(e));
    // A new page reads the store once here, so each case shows what was saved before make().
    model->refresh();
    return model;
  }
  // Runs jobs oldest first and keeps going while new ones arrive, then drains the loop so results
  // posted back to the main thread are applied.
  void settle() {
    while (!background.empty()) {
      auto job = std::move(background.front());
      background.pop_front();
      job();
    }
    loop->drain();
  }
  // The set comes from tokensFor with subject auth0|u1, but its ID token is replaced by one
  // carrying only the given claims, and those claims are what the page shows.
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
  // With a numeric name claim the name falls back to Signed out, while the email and the Sign out
  // button still follow the signed-in set.
  for (const auto& c : cases) {
    // Each case saves or clears first so the previous case's tokens do not carry over.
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
  // Makes removals from the memory store fail, so clear fails and the tokens remain; signing out
  // still sets the chooser flag and announces once.
  memory->failRemoves = 13;
  auto page = make();
  page->signInOrOut();
  EXPECT_EQ(page->buttonTitle(), "Sign out");  // the tokens stayed
  auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("AuthTokenStore.clear failed: ", 0) == 0; }));
  EXPECT_TRUE(standard->boolValue(kForceChooserKey));
  EXPECT_EQ(authChanged, 1);

  // With removals working again, the second press clears the store and announces a second time.
  memory->failRemoves.reset();
  page->signInOrOut();
  EXPECT_EQ(page->buttonTitle(), "Sign in");
  EXPECT_EQ(page->name(), "Signed out");
  EXPECT_FALSE(store.load());
  EXPECT_EQ(authChanged, 2);
}

TEST_F(AccountTabTest, SignInRunsInTheBackgroundAndAFailureIsShownAndLogged) {
  struct Case {
    const char* what;
    std::exception_ptr failure;
    std::optional<std::string> error;
    std::string logLine;
  } cases[] = {
      {"browser that cannot start",
       std::make_exception_ptr(quorlin::platform::Error("Process", 2, "cannot start no-such-browser: No such file")),
       kCouldNotOpenBrowser, "AccountTab: sign-in failed: cannot start no-such-browser: No such file"},
      {"browser that gives up on the page",
       std::make_exception_ptr(WebAuthenticationSession::browserFailedError("/bin/false", 1)), kCouldNotOpenBrowser,
       "AccountTab: sign-in failed: /bin/false could not open the sign-in page (exit status 1)"},
      {"identity service refusal", std::make_exception_ptr(AuthError::authorizeFailed("access_denied")),
       kCouldNotSignIn,
       "AccountTab: sign-in failed: " + std::string(AuthError::authorizeFailed("access_denied").what())},
      {"cancelled by the user", std::make_exception_ptr(WebAuthenticationSession::canceledLoginError()), std::nullopt,
       "AccountTab: sign-in cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = make();
    // Counted before the press so the check below finds exactly one new log line per case.
    auto lines = log.lines().size();
    signInFailure = c.failure;
    page->signInOrOut();
    // Busy right after the press because the sign-in job is only queued until settle.
    EXPECT_TRUE(page->busy());
    page->signInOrOut();  // ignored while the first waits
    // A single queued job shows the second press added nothing.
    EXPECT_EQ(background.size(), 1u);
    settle();
    EXPECT_FALSE(page->busy());
    EXPECT_EQ(page->buttonTitle(), "Sign in");
    // A cancellation shows no error, though it is still logged.
    EXPECT_EQ(page->signInError(), c.error);
    ASSERT_EQ(log.lines().size(), lines + 1);
    EXPECT_EQ(log.lines().back(), c.logLine);
    EXPECT_FALSE(store.load());
  }

  // The next press takes the message away; a success shows the account.
  auto page = make();
  signInFailure = std::make_exception_ptr(std::runtime_error("refused"));
  page->signInOrOut();
  settle();
  ASSERT_TRUE(page->signInError());
  signInFailure = nullptr;
  signInGives = tokens({{"sub", "google-oauth2|9"}, {"name", "Bo"}, {"email", "bo@example.com"}}, 3600, "r");
  page->signInOrOut();
  // The old error is cleared at the press, before the queued job has run.
  EXPECT_EQ(page->signInError(), std::nullopt);
  settle();
  EXPECT_EQ(page->buttonTitle(), "Sign out");
  EXPECT_EQ(page->name(), "Bo");
}

TEST_F(AccountTabTest, FollowsSignInsAndSignOutsMadeElsewhere) {
  auto page = make();
  signInFailure = std::make_exception_ptr(std::runtime_error("refused"));
  page->signInOrOut();
  settle();
  int redraws = 0;
  auto subscription = page->observe([&] { ++redraws; });

  // The panel signs in: the store changes and the change is announced.
  store.save(tokens({{"sub", "auth0|u1"}, {"name", "Ada"}, {"email", "ada@example.com"}}, 3600, "r"));
  center.post(kAuthChangedNotification);
  EXPECT_EQ(page->name(), "Signed out");  // drawn on the main thread, not the announcer's
  loop->drain();
  EXPECT_EQ(page->name(), "Ada");
  EXPECT_EQ(page->buttonTitle(), "Sign out");
  EXPECT_EQ(page->signInError(), std::nullopt);  // the account is signed in after all
  EXPECT_EQ(redraws, 1);

  // Another program signs out.
  store.clear();
  center.post(kAuthChangedNotification);
  loop->drain();
  EXPECT_EQ(page->name(), "Signed out");
  EXPECT_EQ(page->buttonTitle(), "Sign in");

  // A page that is gone is not drawn: its announcement finds no model.
  std::weak_ptr<AccountTabModel> gone = page;
  page.reset();
  center.post(kAuthChangedNotification);
  loop->drain();
  // The page expired, so the auth-change subscription did not keep it alive.
  EXPECT_TRUE(gone.expired());
}

TEST(SignInHintTest, MethodsAndTheirHintLines) {
  struct Case {
    const char* subject;
    const char* method;
  } subjects[] = {{"google-oauth2|1", "google"}, {"auth0|1", "password"},      {"apple|1", "apple"},
                  {"github|1", "other"},         {"Google-OAuth2|1", "other"}, {"", "other"},
                  {"auth0", "password"},         {"|auth0", "password"},       {"|", "other"}};
  // Matching is case sensitive: Google-OAuth2 gives other. A subject without a bar, or with the
  // bar first, still maps auth0 to password, while an empty subject or a lone bar gives other.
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
  // No stored method and a stored other both give no hint line.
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
