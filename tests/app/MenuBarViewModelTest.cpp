/*
 * Tests the menu bar panel's view model against scripted services. Each service call is recorded
 * in calls, background jobs wait in a deque, and the completion of pull-and-reload is held in
 * pendingPull, so a test decides when each stage ends. Work posted to the main thread goes to a
 * PlainMainLoop that is drained by hand. The tests check the order of the refresh steps, that
 * hiding the panel stops the rest of a refresh, the outcomes of signing in and out, how long a
 * sign-in error stays, the product buttons and the admin rows.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "QuorlinAgent/account/SignInFailure.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/app/MenuBarViewModel.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/MainExecutor.h"

using quorlin::app::MenuBarViewModel;
using quorlin::recents::QuorlinApp;

namespace {

// The panel's collaborators as a script: every call is recorded in order; background jobs wait
// until the test runs them.
struct PanelTest : ::testing::Test {
  // Sets the shared main executor before any panel is made, so the panel's main-thread posts queue
  // on loop.
  PanelTest() { quorlin::platform::MainExecutor::setShared(loop); }

  // Each call builds fresh services that read the fixture's fields when called, so a test can
  // change fields after make().
  std::shared_ptr<MenuBarViewModel> make() {
    MenuBarViewModel::Services s;
    s.isSignedIn = [this] { return storeSignedIn; };
    s.isAdminClaim = [this] { return admin; };
    s.refreshInstalled = [this] { calls.push_back("installed"); };
    s.refreshProfileNow = [this] { calls.push_back("profileSync"); };
    // The completion is kept instead of being called, which leaves the refresh stopped until the
    // test calls pendingPull.
    s.pullAndReload = [this](std::function<void()> done) {
      calls.push_back("pullAndReload");
      pendingPull = std::move(done);
    };
    s.checkAllUpdates = [this] { calls.push_back("checkAll"); };
    s.validAccessToken = [this]() -> std::optional<std::string> {
      calls.push_back("validAccessToken");
      return tokenValid ? std::optional<std::string>("at") : std::nullopt;
    };
    s.pushProfile = [this] { calls.push_back("pushProfile"); };
    // Rethrows the scripted failure if one is set; otherwise the store becomes signed in.
    s.signIn = [this] {
      calls.push_back("signIn");
      if (signInFailure) std::rethrow_exception(signInFailure);
      storeSignedIn = true;
    };
    s.signOut = [this] {
      calls.push_back("signOut");
      // A failed token removal reports false and leaves the store signed in.
      if (removeFails) return false;
      storeSignedIn = false;
      return true;
    };
    // operator[] gives a default ProductState for an app with no entry, which is the "no entry
    // yet" case below.
    s.productState = [this](QuorlinApp app) { return products[app]; };
    s.install = [this](QuorlinApp app) { calls.push_back("install " + std::string(quorlin::recents::rawValue(app))); };
    s.openProduct = [this](QuorlinApp app) { calls.push_back("open " + std::string(quorlin::recents::rawValue(app))); };
    s.openURL = [this](const std::string& url) { calls.push_back("openURL " + url); };
    s.rivulaneURL = "https://rivulane.example/";
    s.background = [this](std::function<void()> job) { background.push_back(std::move(job)); };
    s.log = [this](const std::string& line) { log.push_back(line); };
    return MenuBarViewModel::make(std::move(s));
  }
  // Runs the queued background jobs and what they post to the main thread, until none is left.
  void settle() {
    // Runs at most ten rounds. Each round runs every queued job and then drains the loop, since
    // main-thread work may queue more background jobs; it stops once a drain leaves nothing
    // queued.
    for (int round = 0; round < 10; ++round) {
      while (!background.empty()) {
        auto job = std::move(background.front());
        background.pop_front();
        job();
      }
      loop->drain();
      if (background.empty()) return;
    }
  }

  // Declared after the constructor but initialised before its body runs, so setShared receives a
  // live loop.
  std::shared_ptr<quorlin::platform::PlainMainLoop> loop = std::make_shared<quorlin::platform::PlainMainLoop>();
  std::vector<std::string> calls;
  std::vector<std::string> log;
  std::deque<std::function<void()>> background;
  std::function<void()> pendingPull;
  std::map<QuorlinApp, MenuBarViewModel::ProductState> products;
  bool storeSignedIn = false, admin = false, tokenValid = true, removeFails = false;
  std::exception_ptr signInFailure;
};

TEST_F(PanelTest, RefreshRunsItsStepsInOrderOncePerAppearance) {
  auto panel = make();
  EXPECT_FALSE(panel->signedIn());
  panel->appeared();
  // These three steps run straight away on appearance; the rest waits for the reload to finish.
  EXPECT_EQ(calls, (std::vector<std::string>{"installed", "profileSync", "pullAndReload"}));
  pendingPull();  // the recents reloaded: the refresh goes on
  settle();
  EXPECT_EQ(calls, (std::vector<std::string>{"installed", "profileSync", "pullAndReload", "checkAll",
                                             "validAccessToken", "pushProfile"}));
  // The store still says signed out; the panel takes its signed-in state from the valid token.
  EXPECT_TRUE(panel->signedIn());  // a valid token came back
}

TEST_F(PanelTest, HidingThePanelStopsWhatIsLeftOfItsRefresh) {
  auto panel = make();
  struct Case {
    const char* hiddenAt;
    std::vector<std::string> ran;
  } cases[] = {
      {"while the recents load", {"installed", "profileSync", "pullAndReload"}},
      {"while the token is checked", {"installed", "profileSync", "pullAndReload", "checkAll", "validAccessToken"}},
  };
  // One panel serves both cases, so calls is cleared before each appearance.
  for (const auto& c : cases) {
    calls.clear();
    panel->appeared();
    if (std::string(c.hiddenAt) == "while the recents load") {
      // Hidden before the reload finishes: no step after pullAndReload runs.
      panel->disappeared();
      pendingPull();
    } else {
      pendingPull();
      // Draining runs the post-reload step, so checkAll and the token check are under way when the
      // panel hides; pushProfile never runs and signedIn stays false.
      loop->drain();
      panel->disappeared();
    }
    settle();
    EXPECT_EQ(calls, c.ran) << c.hiddenAt;
    EXPECT_FALSE(panel->signedIn()) << c.hiddenAt;
  }
}

TEST_F(PanelTest, SignInAndSignOutFollowTheStore) {
  // A process error here maps to kCouldNotOpenBrowser, while the canceled login error leaves no
  // error shown but logs the cancel.
  auto refused = std::make_exception_ptr(
      quorlin::platform::Error("Process", 2, "cannot start no-such-browser: No such file or directory"));
  auto cancelled = std::make_exception_ptr(quorlin::account::WebAuthenticationSession::canceledLoginError());
  struct Case {
    const char* what;
    bool startSignedIn;
    std::exception_ptr signInFailure;
    bool removeFails;
    bool signedInAfter;
    const char* titleAfter;
    std::optional<std::string> error;
    std::vector<std::string> log;
    // A completed sign-in pulls the recents at once.
    bool pulls = false;
    // The wait ended without the browser: it ran out or was replaced.
    bool stoppedWaiting = false;
  } cases[] = {
      {"sign-in succeeds", false, nullptr, false, true, "Sign out", std::nullopt, {}, true},
      {"sign-in fails",
       false,
       refused,
       false,
       false,
       "Sign in",
       quorlin::account::kCouldNotOpenBrowser,
       {"MenuBar: sign-in failed: cannot start no-such-browser: No such file or directory"}},
      {"sign-in timed out or replaced",
       false,
       cancelled,
       false,
       false,
       "Sign in",
       std::nullopt,
       {"MenuBar: sign-in cancelled"},
       false,
       true},
      {"sign-out", true, nullptr, false, false, "Sign in", std::nullopt, {}},
      {"sign-out whose token removal fails",
       true,
       nullptr,
       true,
       true,
       "Sign out",
       std::nullopt,
       {"MenuBar: sign-out left the tokens stored"}},
  };
  // Each case makes a fresh panel after setting the store state and failure script.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    storeSignedIn = c.startSignedIn;
    signInFailure = c.signInFailure;
    removeFails = c.removeFails;
    log.clear();
    calls.clear();
    auto panel = make();
    EXPECT_EQ(panel->headerButtonTitle(), c.startSignedIn ? "Sign out" : "Sign in");
    panel->toggleSignIn();
    // While sign-in runs, the panel is busy, the header button is disabled and it waits for the
    // browser; a second press is ignored, which the single signIn call at the end confirms.
    if (!c.startSignedIn) {
      EXPECT_TRUE(panel->authBusy());
      EXPECT_FALSE(panel->headerButtonEnabled());
      EXPECT_TRUE(panel->waitsForBrowser());
      panel->toggleSignIn();  // ignored while busy
    }
    settle();
    EXPECT_FALSE(panel->authBusy());
    EXPECT_FALSE(panel->waitsForBrowser());
    // Only a successful sign-in pulls the recents.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "pullAndReload"), c.pulls ? 1 : 0);
    EXPECT_EQ(panel->signedIn(), c.signedInAfter);
    EXPECT_EQ(panel->headerButtonTitle(), c.titleAfter);
    EXPECT_EQ(panel->showsSignInHint(), !c.signedInAfter);
    EXPECT_EQ(panel->signInError(), c.error);
    EXPECT_EQ(panel->stoppedWaiting(), c.stoppedWaiting);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "signIn"), c.startSignedIn ? 0 : 1);
  }
}

TEST_F(PanelTest, ASignInFailureStaysUntilTheNextPressOrASignedInRefresh) {
  auto failedPanel = [this] {
    // An error of a kind not specially handled shows kCouldNotSignIn.
    signInFailure = std::make_exception_ptr(std::runtime_error("refused"));
    auto panel = make();
    panel->toggleSignIn();
    settle();
    EXPECT_EQ(panel->signInError(), quorlin::account::kCouldNotSignIn);
    return panel;
  };
  auto appear = [this](MenuBarViewModel& panel, bool signedInElsewhere) {
    tokenValid = signedInElsewhere;
    panel.appeared();
    pendingPull();
    settle();
  };
  auto panel = failedPanel();
  appear(*panel, false);
  // A refresh that finds no valid token keeps the error.
  EXPECT_EQ(panel->signInError(), quorlin::account::kCouldNotSignIn);  // still signed out: still true
  appear(*panel, true);
  EXPECT_EQ(panel->signInError(), std::nullopt);  // signed in from elsewhere meanwhile

  panel = failedPanel();
  signInFailure = nullptr;
  // A new press clears the error at once, before the attempt settles.
  panel->toggleSignIn();
  EXPECT_EQ(panel->signInError(), std::nullopt);  // the new attempt speaks for itself
  settle();
  EXPECT_TRUE(panel->signedIn());
}

TEST_F(PanelTest, ProductButtonsAndStatusLines) {
  auto panel = make();
  using State = MenuBarViewModel::ProductState;
  struct Case {
    const char* what;
    QuorlinApp app;
    State state;
    MenuBarViewModel::ProductButton button;
    std::optional<MenuBarViewModel::StatusLine> line;
  } cases[] = {
      {"no entry yet", QuorlinApp::gravellion, State{}, {"Install Gravellion", "arrow.down.circle", true, false}, {}},
      {"installed", QuorlinApp::gravellion, State{true}, {"Gravellion", "checklist", true, true}, {}},
      {"installed", QuorlinApp::lumtara, State{true}, {"Lumtara", "film.stack", true, true}, {}},
      {"downloading",
       QuorlinApp::lumtara,
       State{false, true, "Downloading\u2026 42%", 0.426, false},
       {"Install Lumtara", "arrow.down.circle", false, false},
       MenuBarViewModel::StatusLine{"Lumtara: Downloading\u2026 42%", 0.426, false}},
      {"copying",
       QuorlinApp::lumtara,
       State{false, true, "Copying\u2026", std::nullopt, false},
       {"Install Lumtara", "arrow.down.circle", false, false},
       MenuBarViewModel::StatusLine{"Lumtara: Copying\u2026", std::nullopt, false}},
      {"failed",
       QuorlinApp::gravellion,
       State{false, false, "Install failed: disk full", std::nullopt, true},
       {"Install Gravellion", "arrow.down.circle", true, false},
       MenuBarViewModel::StatusLine{"Gravellion: Install failed: disk full", std::nullopt, true}},
  };
  for (const auto& c : cases) {
    // Only the case's app has an entry, so earlier states do not carry over.
    products = {{c.app, c.state}};
    EXPECT_EQ(panel->productButton(c.app), c.button) << c.what;
    EXPECT_EQ(panel->statusLine(c.app), c.line) << c.what;
  }
  products = {{QuorlinApp::gravellion, State{true}}};
  calls.clear();
  // The call log shows open for gravellion with true and install for lumtara with false.
  panel->openOrInstall(QuorlinApp::gravellion, true);
  panel->openOrInstall(QuorlinApp::lumtara, false);
  EXPECT_EQ(calls, (std::vector<std::string>{"open gravellion", "install lumtara"}));
}

TEST_F(PanelTest, AdminRowsNeedTheSignedInStateAndTheClaim) {
  struct Case {
    bool signedIn, admin, shows;
  } cases[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const auto& c : cases) {
    storeSignedIn = c.signedIn;
    admin = c.admin;
    EXPECT_EQ(make()->showsAdminRows(), c.shows) << c.signedIn << c.admin;
  }
  calls.clear();
  // Opening Rivulane opens the configured URL exactly as given.
  make()->openRivulane();
  EXPECT_EQ(calls, (std::vector<std::string>{"openURL https://rivulane.example/"}));
}

}  // namespace
