#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/platform/Background.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/Log.h"
#include "QuorlinAgent/platform/PropertyObservers.h"

namespace quorlin::account {

// The model of the Account tab: the signed-in name and e-mail read from the stored identity
// token's claims, the one button that signs in or out, and the sign-in hint while signed out.
// It reads the token store at refresh() (the tab calls it when it is built), after each of its
// own sign-ins and sign-outs and after every sign-in change the process hears of (the panel's, or
// another program's), so the page shows what the store holds while it is on screen.
//
// Threading: main thread only. The interactive sign-in waits for the browser for minutes, so
// it runs on `background` and its outcome comes back through MainExecutor; the model is held
// weakly meanwhile.
//
//   auto model = AccountTabModel::make(accountServices.accountTabEnvironment());
//   auto s = model->observe([&] { redraw(); });
//   model->refresh();
class AccountTabModel : public std::enable_shared_from_this<AccountTabModel> {
 public:
  static constexpr const char* kSignedOutName = "Signed out";
  static constexpr const char* kNoEmail = "\u2014";
  static constexpr const char* kSignIn = "Sign in";
  static constexpr const char* kSignOut = "Sign out";

  struct Environment {
    std::function<std::optional<AuthTokens>()> loadTokens;
    // AuthSession::isSignedIn over the same store.
    std::function<bool()> isSignedIn;
    // Blocking interactive sign-in; throws when cancelled or failed.
    std::function<void()> signIn;
    // The sign-out steps; false when the token set could not be removed.
    std::function<bool()> signOut;
    std::shared_ptr<platform::Defaults> standardDefaults;
    platform::Background background = platform::poolBackground();
    platform::LogFunction log;
    // Subscribes to the process's sign-in changes; the handler may run on any thread. May be
    // empty: the model then reads the store only at refresh() and after its own presses.
    std::function<platform::Subscription(std::function<void()>)> observeAuthChanges;
  };
  static std::shared_ptr<AccountTabModel> make(Environment environment);

  // Reads the token store and the hint key again; observers hear of it when anything changed.
  void refresh();

  // The "name" claim, or "Signed out".
  std::string name() const { return name_.value_or(kSignedOutName); }
  // The "email" claim, or "—".
  std::string email() const { return email_.value_or(kNoEmail); }
  bool signedIn() const { return signedIn_; }
  std::string buttonTitle() const { return signedIn_ ? kSignOut : kSignIn; }
  // The hint shows while signed out; its second line when a known method was used last.
  bool showsHint() const { return !signedIn_; }
  const std::optional<std::string>& hintLine() const { return hintLine_; }
  // True while a sign-in started here waits for the browser; a press meanwhile is ignored.
  bool busy() const { return busy_; }
  // Why the last sign-in started here failed, in the user's words (signInFailureMessage); nothing
  // after a cancelled one, once the next press starts and once the store holds a signed-in account.
  const std::optional<std::string>& signInError() const { return signInError_; }

  // The button: decides at the press between sign-out (at once) and sign-in (in the background).
  // A failed or cancelled sign-in changes nothing in the store; a failure is shown in
  // signInError() and logged, a cancellation only logged.
  void signInOrOut();

  // Runs after every change of what the page shows.
  [[nodiscard]] platform::Subscription observe(std::function<void()> handler);

  // A claim of the stored identity token when it is a JSON string; nothing otherwise.
  static std::optional<std::string> claim(const std::optional<AuthTokens>& tokens, const std::string& name);

 private:
  explicit AccountTabModel(Environment environment) : environment_(std::move(environment)) {}
  void changed();

  Environment environment_;
  std::optional<std::string> name_;
  std::optional<std::string> email_;
  std::optional<std::string> hintLine_;
  std::optional<std::string> signInError_;
  bool signedIn_ = false;
  bool busy_ = false;
  platform::PropertyObservers observers_;
  platform::Subscription authChanges_;
};

}  // namespace quorlin::account
