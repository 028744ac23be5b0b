#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/platform/Background.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/PropertyObservers.h"
#include "QuorlinAgent/recents/QuorlinApp.h"

namespace quorlin::app {

// The model of the tray panel apart from its recents and updates sections: the header's
// signed-in state and its sign-in or sign-out, the two product buttons with their install
// status lines, whether the administrator rows show, and the refresh that runs each time the
// panel comes on screen.
//
// Threading: main thread only. Every call that may wait (token refresh, pulls, the profile push,
// the interactive sign-in that waits for the browser) runs on `background` and comes back through
// MainExecutor, holding the model weakly.
//
//   auto panel = MenuBarViewModel::make(services);
//   panel->appeared();      // the refresh, in order
//   panel->disappeared();   // what is left of it does not run
class MenuBarViewModel : public std::enable_shared_from_this<MenuBarViewModel> {
 public:
  static constexpr const char* kChanged = "changed";
  static constexpr const char* kTitle = "Quorlin";
  static constexpr const char* kSignIn = "Sign in";
  static constexpr const char* kSignOut = "Sign out";
  static constexpr const char* kSettings = "Settings\u2026";
  static constexpr const char* kQuit = "Quit Quorlin";
  static constexpr const char* kRivulane = "Rivulane";

  // One product as the install side sees it now.
  struct ProductState {
    bool installed = false;
    // Its install runs: the button is disabled.
    bool busy = false;
    // The phase's progress text; nothing when idle or done.
    std::optional<std::string> statusText;
    // The download fraction, only while downloading.
    std::optional<double> progress;
    bool failed = false;
  };

  struct Services {
    // The signed-in test at creation (no network).
    std::function<bool()> isSignedIn;
    std::function<bool()> isAdminClaim;
    // Refresh, step 1: re-read which products are installed.
    std::function<void()> refreshInstalled;
    // Step 2: start one profile sync without waiting.
    std::function<void()> refreshProfileNow;
    // Step 3: pull both products' recents, reload the list, then call `done` on the main thread.
    std::function<void(std::function<void()> done)> pullAndReload;
    // Step 4: start one check of every update feed; not waited for.
    std::function<void()> checkAllUpdates;
    // Step 5, blocking: a usable access token or nothing (may refresh the tokens).
    std::function<std::optional<std::string>()> validAccessToken;
    // Step 6, blocking: the signed-in user's profile to the web service.
    std::function<void()> pushProfile;
    // Blocking interactive sign-in; throws when cancelled or failed.
    std::function<void()> signIn;
    // The sign-out steps; false when the token set could not be removed.
    std::function<bool()> signOut;
    std::function<ProductState(recents::QuorlinApp)> productState;
    std::function<void(recents::QuorlinApp)> install;
    // Opens an installed product at its home link.
    std::function<void(recents::QuorlinApp)> openProduct;
    // Opens a web address in the user's browser.
    std::function<void(const std::string&)> openURL;
    // The Rivulane product's web site (its root page).
    std::string rivulaneURL;
    platform::Background background = platform::poolBackground();
    platform::LogFunction log;
  };

  static std::shared_ptr<MenuBarViewModel> make(Services services);

  bool signedIn() const { return signedIn_; }
  bool authBusy() const { return authBusy_; }
  std::string headerButtonTitle() const { return signedIn_ ? kSignOut : kSignIn; }
  bool headerButtonEnabled() const { return !authBusy_; }
  bool showsSignInHint() const { return !signedIn_; }
  // Why the last sign-in from the panel failed, in the user's words ("Couldn't open your browser
  // to sign in. …"); nothing after a cancelled one, once the next press starts and once the panel
  // shows a signed-in account.
  const std::optional<std::string>& signInError() const { return signInError_; }
  // A sign-in from the panel waits for the browser to come back: the header says so, and where
  // the wait can be ended.
  bool waitsForBrowser() const { return authBusy_ && !signedIn_; }
  // The last sign-in from the panel stopped waiting without the browser coming back (the wait
  // ran out, or a newer sign-in replaced it): the header says so until the next press and once
  // the panel shows a signed-in account.
  bool stoppedWaiting() const { return stoppedWaiting_; }
  // The Rivulane button and the Player row: signed in with the administrator claim, read now.
  bool showsAdminRows() const;

  struct ProductButton {
    std::string title;
    std::string symbol;
    bool enabled = true;
    bool installed = false;
    bool operator==(const ProductButton&) const = default;
  };
  // "Gravellion"/"checklist", "Lumtara"/"film.stack", or "Install <name>"/"arrow.down.circle".
  ProductButton productButton(recents::QuorlinApp app) const;

  struct StatusLine {
    std::string text;  // "<name>: <status text>"
    std::optional<double> progress;
    bool red = false;
    bool operator==(const StatusLine&) const = default;
  };
  std::optional<StatusLine> statusLine(recents::QuorlinApp app) const;

  // "Gravellion", "Lumtara".
  static std::string displayName(recents::QuorlinApp app);

  // The refresh of one appearance, in order: installed products, profile sync, recents pull
  // and reload (awaited), update check (not awaited), signed-in state from a valid token,
  // profile push. disappeared() stops what has not run yet.
  void appeared();
  void disappeared();
  // The header button. Sign-out shows what the store holds afterwards: a token set that could not
  // be removed keeps "Sign out". A failed or cancelled sign-in leaves "Sign in" and is logged; a
  // failure is also shown in signInError().
  void toggleSignIn();
  // A sign-in completed, here or in the Account tab: both products' recents are pulled and the
  // list reloaded at once, so it fills without waiting for the next showing of the panel or the
  // next pass of the pull loop.
  void signInCompleted();
  // The product button, with the installed flag read when it was drawn.
  void openOrInstall(recents::QuorlinApp app, bool installed);
  void openRivulane();
  // The install side's state changed: the product rows are drawn again.
  void productsChanged() { changed(); }

  [[nodiscard]] platform::Subscription observe(std::function<void()> handler) {
    return observers_.observe(kChanged, std::move(handler));
  }

 private:
  explicit MenuBarViewModel(Services services);
  void changed() { observers_.changed(kChanged); }
  void setSignedIn(bool signedIn);
  // Continues the refresh of `generation` on the main thread when it is still the current one.
  std::function<void()> continuation(std::uint64_t generation, std::function<void(MenuBarViewModel&)> next);
  // Refresh step 5's outcome: the signed-in state, then step 6.
  std::function<void(bool hasToken)> continuationWithValue(std::uint64_t generation);

  Services services_;
  bool signedIn_ = false;
  bool authBusy_ = false;
  std::optional<std::string> signInError_;
  bool stoppedWaiting_ = false;
  std::uint64_t appearance_ = 0;
  bool onScreen_ = false;
  platform::PropertyObservers observers_;
};

}  // namespace quorlin::app
