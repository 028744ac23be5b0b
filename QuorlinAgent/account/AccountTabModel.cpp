/*
 * Holds the Account tab's view state: name, email, signed-in flag, sign-in hint and last sign-in
 * error. It notifies observers when any of that changes. refresh() recomputes the state from the
 * environment and notifies only on a difference. signInOrOut() signs out at once, or runs the
 * sign-in through the environment's background function and posts the result to the main thread.
 * Work from other threads reaches the model only through MainExecutor with a weak pointer, so a
 * destroyed model is skipped.
 */
#include "QuorlinAgent/account/AccountTabModel.h"

#include "QuorlinAgent/account/AuthAccountEpoch.h"
#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/JWTClaims.h"
#include "QuorlinAgent/account/NativeAuthService.h"
#include "QuorlinAgent/account/SignInFailure.h"
#include "QuorlinAgent/account/SignInHint.h"
#include "QuorlinAgent/account/SignOut.h"
#include "QuorlinAgent/platform/MainExecutor.h"

namespace quorlin::account {
namespace {
constexpr const char* kChanged = "changed";
}

std::shared_ptr<AccountTabModel> AccountTabModel::make(Environment environment) {
  auto model = std::shared_ptr<AccountTabModel>(new AccountTabModel(std::move(environment)));
  if (model->environment_.observeAuthChanges) {
    std::weak_ptr<AccountTabModel> weak = model;
    // The change may be announced on another program's notification thread; the model is read
    // and drawn on the main thread only.
    model->authChanges_ = model->environment_.observeAuthChanges([weak] {
      // Hops to the main thread, where the model is read and changed.
      platform::MainExecutor::shared().post([weak] {
        if (auto alive = weak.lock()) alive->refresh();
      });
    });
  }
  return model;
}

// A string claim of the stored identity token; nothing when there are no tokens or no identity
// token, the token does not decode, or the claim is absent or not a string.
std::optional<std::string> AccountTabModel::claim(const std::optional<AuthTokens>& tokens, const std::string& name) {
  if (!tokens || !tokens->idToken) return std::nullopt;
  auto claims = decodeJWTClaims(*tokens->idToken);
  if (!claims) return std::nullopt;
  auto found = claims->find(name);
  if (found == claims->end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

void AccountTabModel::refresh() {
  auto tokens = environment_.loadTokens();
  auto name = claim(tokens, "name");
  auto email = claim(tokens, "email");
  bool signedIn = environment_.isSignedIn();
  auto hint = lastSignInHint(*environment_.standardDefaults);
  // A sign-in that succeeded elsewhere answers the failure shown here.
  auto error = signedIn ? std::nullopt : signInError_;
  // Nothing changed, so observers are not told.
  if (name == name_ && email == email_ && signedIn == signedIn_ && hint == hintLine_ && error == signInError_) return;
  name_ = std::move(name);
  email_ = std::move(email);
  signedIn_ = signedIn;
  hintLine_ = std::move(hint);
  signInError_ = std::move(error);
  changed();
}

void AccountTabModel::signInOrOut() {
  // Presses while a sign-in runs are ignored.
  if (busy_) return;
  if (environment_.isSignedIn()) {
    if (!environment_.signOut() && environment_.log) environment_.log("AccountTab: sign-out left the tokens stored");
    refresh();
    return;
  }
  busy_ = true;
  // Clears the last failure and notifies at once, so the view can show the busy state before the
  // sign-in starts.
  signInError_.reset();
  changed();
  std::weak_ptr<AccountTabModel> weak = weak_from_this();
  // The task captures copies of the sign-in and log functions and only a weak pointer to the
  // model, so it never extends the model's life.
  environment_.background([weak, signIn = environment_.signIn, log = environment_.log] {
    std::exception_ptr failure;
    try {
      signIn();
    } catch (...) {
      failure = std::current_exception();
      if (log) log(signInFailureLogLine("AccountTab", failure));
    }
    platform::MainExecutor::shared().post([weak, failure] {
      auto model = weak.lock();
      if (!model) return;
      model->busy_ = false;
      if (failure) model->signInError_ = signInFailureMessage(failure);
      model->changed();
      // changed() covers the busy_ flag, which refresh() does not compare; refresh() then drops
      // the failure if a sign-in succeeded meanwhile.
      model->refresh();
    });
  });
}

platform::Subscription AccountTabModel::observe(std::function<void()> handler) {
  return observers_.observe(kChanged, std::move(handler));
}

void AccountTabModel::changed() { observers_.changed(kChanged); }

}  // namespace quorlin::account
