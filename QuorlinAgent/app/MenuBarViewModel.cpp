/*
 * Drives the tray panel: it caches the signed-in state, builds product buttons and status lines
 * from the install services, and runs the refresh that happens each time the panel appears. Each
 * appearance and disappearance bumps a generation counter, and asynchronous steps come back to the
 * main thread through continuation helpers that drop their work when the model is gone, off screen
 * or the counter has moved. Sign-in runs on `background` and reports back through the main
 * executor, with authBusy_ turning away a second press until it finishes.
 */
#include "QuorlinAgent/app/MenuBarViewModel.h"

#include <cmath>

#include "QuorlinAgent/account/SignInFailure.h"
#include "QuorlinAgent/platform/MainExecutor.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::app {

using recents::QuorlinApp;

std::shared_ptr<MenuBarViewModel> MenuBarViewModel::make(Services services) {
  return std::shared_ptr<MenuBarViewModel>(new MenuBarViewModel(std::move(services)));
}

MenuBarViewModel::MenuBarViewModel(Services services) : services_(std::move(services)) {
  // A missing isSignedIn service counts as signed out.
  signedIn_ = services_.isSignedIn && services_.isSignedIn();
}

bool MenuBarViewModel::showsAdminRows() const {
  // Admin rows need both the cached signed-in state and a true admin claim; a missing isAdminClaim
  // service hides them.
  return signedIn_ && services_.isAdminClaim && services_.isAdminClaim();
}

std::string MenuBarViewModel::displayName(QuorlinApp app) {
  return app == QuorlinApp::lumtara ? "Lumtara" : "Gravellion";
}

MenuBarViewModel::ProductButton MenuBarViewModel::productButton(QuorlinApp app) const {
  // Without a productState service a value-initialized ProductState is used.
  ProductState state = services_.productState ? services_.productState(app) : ProductState{};
  ProductButton button;
  // A busy product disables its button, so a second install cannot be started from it.
  button.enabled = !state.busy;
  button.installed = state.installed;
  if (state.installed) {
    button.title = displayName(app);
    button.symbol = app == QuorlinApp::lumtara ? "film.stack" : "checklist";
  } else {
    button.title = "Install " + displayName(app);
    button.symbol = "arrow.down.circle";
  }
  return button;
}

std::optional<MenuBarViewModel::StatusLine> MenuBarViewModel::statusLine(QuorlinApp app) const {
  ProductState state = services_.productState ? services_.productState(app) : ProductState{};
  // No status text means no line at all, even when progress or failure is set.
  if (!state.statusText) return std::nullopt;
  return StatusLine{displayName(app) + ": " + *state.statusText, state.progress, state.failed};
}

std::function<void()> MenuBarViewModel::continuation(std::uint64_t generation,
                                                     std::function<void(MenuBarViewModel&)> next) {
  std::weak_ptr<MenuBarViewModel> weak = weak_from_this();
  return [weak, generation, next = std::move(next)] {
    platform::MainExecutor::shared().post([weak, generation, next] {
      auto model = weak.lock();
      // Dropped when the model is gone, off screen, or the appearance has changed: appearing as 3
      // and then disappearing makes the counter 4, so a late callback for 3 does nothing.
      if (!model || !model->onScreen_ || model->appearance_ != generation) return;
      next(*model);
    });
  };
}

std::function<void(bool)> MenuBarViewModel::continuationWithValue(std::uint64_t generation) {
  std::weak_ptr<MenuBarViewModel> weak = weak_from_this();
  return [weak, generation](bool hasToken) {
    platform::MainExecutor::shared().post([weak, generation, hasToken] {
      auto model = weak.lock();
      if (!model || !model->onScreen_ || model->appearance_ != generation) return;
      model->setSignedIn(hasToken);
      // The profile push is handed to `background`, so it never blocks the main thread.
      if (model->services_.pushProfile) model->services_.background(model->services_.pushProfile);
    });
  };
}

void MenuBarViewModel::appeared() {
  onScreen_ = true;
  // Pre-increment, so each appearance gets a number no earlier continuation carries.
  std::uint64_t generation = ++appearance_;
  // Install state is refreshed before the first changed(), so the panel draws current buttons at
  // once.
  if (services_.refreshInstalled) services_.refreshInstalled();
  changed();
  if (services_.refreshProfileNow) services_.refreshProfileNow();
  // Steps 5 and 6 wait on the network: each runs on `background`, and the refresh goes on on the
  // main thread only while this appearance is still the current one.
  auto afterRecents = continuation(generation, [generation](MenuBarViewModel& model) {
    if (model.services_.checkAllUpdates) model.services_.checkAllUpdates();
    model.services_.background(
        [validAccessToken = model.services_.validAccessToken, afterToken = model.continuationWithValue(generation)] {
          afterToken(validAccessToken && validAccessToken().has_value());
        });
  });
  if (services_.pullAndReload) {
    services_.pullAndReload(afterRecents);
  } else {
    // Without pullAndReload the update check and token read go straight on; the continuation still
    // posts to the main executor and rechecks the generation.
    afterRecents();
  }
}

void MenuBarViewModel::disappeared() {
  onScreen_ = false;
  // Bumping here invalidates every continuation still queued for the appearance that ended.
  ++appearance_;
}

void MenuBarViewModel::setSignedIn(bool signedIn) {
  // No change means no notification to observers.
  if (signedIn_ == signedIn) return;
  signedIn_ = signedIn;
  if (signedIn) {
    signInError_.reset();
    stoppedWaiting_ = false;
  }
  changed();
}

void MenuBarViewModel::toggleSignIn() {
  if (authBusy_) return;
  authBusy_ = true;
  changed();
  if (signedIn_) {
    // A missing signOut service counts as tokens left stored and is logged.
    bool removed = services_.signOut ? services_.signOut() : false;
    if (!removed && services_.log) services_.log("MenuBar: sign-out left the tokens stored");
    // What the store holds, not what the press hoped for.
    signedIn_ = services_.isSignedIn && services_.isSignedIn();
    authBusy_ = false;
    changed();
    return;
  }
  // Old error and wait state are cleared before the new attempt so the panel does not show them
  // while it waits.
  signInError_.reset();
  stoppedWaiting_ = false;
  std::weak_ptr<MenuBarViewModel> weak = weak_from_this();
  services_.background([weak, signIn = services_.signIn, log = services_.log] {
    bool succeeded = false;
    std::exception_ptr failure;
    try {
      if (signIn) signIn();
      // Success only when a signIn service existed and returned without throwing.
      succeeded = static_cast<bool>(signIn);
    } catch (...) {
      failure = std::current_exception();
      if (log) log(account::signInFailureLogLine("MenuBar", failure));
    }
    // The result goes back to the main thread and is skipped only when the model is gone; unlike
    // the appearance continuations, it applies even while the panel is off screen.
    platform::MainExecutor::shared().post([weak, succeeded, failure] {
      auto model = weak.lock();
      if (!model) return;
      if (failure) {
        model->signInError_ = account::signInFailureMessage(failure);
        // A failure without words of its own is the wait's end: timed out or replaced.
        model->stoppedWaiting_ = !model->signInError_;
      }
      model->authBusy_ = false;
      if (succeeded) {
        model->signedIn_ = true;
        model->signInCompleted();
      }
      model->changed();
    });
  });
}

void MenuBarViewModel::signInCompleted() {
  // The pull starts with an empty completion; nothing waits for it.
  if (services_.pullAndReload) services_.pullAndReload([] {});
}

void MenuBarViewModel::openOrInstall(QuorlinApp app, bool installed) {
  if (installed) {
    if (services_.openProduct) services_.openProduct(app);
    return;
  }
  if (services_.install) services_.install(app);
  // Only the install path notifies observers, so the button's busy state shows at once; opening
  // changes nothing in the panel.
  changed();
}

void MenuBarViewModel::openRivulane() {
  // The configured address must be non-empty and pass isURLText before it is opened.
  if (services_.rivulaneURL.empty() || !platform::isURLText(services_.rivulaneURL)) return;
  if (services_.openURL) services_.openURL(services_.rivulaneURL);
}

}  // namespace quorlin::app
