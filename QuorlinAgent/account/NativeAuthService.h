#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "QuorlinAgent/account/AuthSession.h"
#include "QuorlinAgent/account/AuthTokenStore.h"
#include "QuorlinAgent/account/InteractiveSignIn.h"
#include "QuorlinAgent/platform/Defaults.h"
#include "QuorlinAgent/platform/HttpClient.h"
#include "QuorlinAgent/platform/Log.h"

namespace quorlin::account {

inline constexpr const char* kForceChooserKey = "quorlin.signIn.forceChooser";
inline constexpr const char* kLastSignInMethodKey = "quorlin.lastSignInMethod";

// What the views call to sign the user in: runs the interactive sign-in (forcing the account
// chooser after a sign-out), remembers the sign-in method, stores and announces the tokens, and
// sends the account's profile to the checklist web service (the account sync).
class NativeAuthService {
 public:
  struct Collaborators {
    std::shared_ptr<InteractiveSignIn> interactive;
    std::shared_ptr<platform::Defaults> defaults;  // the standard defaults
    AuthTokenStore* store;
    BearerFunction bearer;
    platform::SendFunction send;
    std::string gravellionBase;
    platform::LogFunction log;
    std::function<void()> postAuthChanged;
  };

  explicit NativeAuthService(Collaborators collaborators);

  // Blocking: call it from a task. Fails with the interactive sign-in's errors or the store's.
  AuthTokens signIn();

  // The account sync; never fails, its outcome goes to the log.
  void pushProfile();

  InteractiveSignIn& interactive() { return *c_.interactive; }

  // "sub" and "email" (both required as strings), and "name" and "picture" when strings.
  static std::optional<std::map<std::string, std::string>> profileClaims(const std::string& idToken);

 private:
  Collaborators c_;
};

}  // namespace quorlin::account
