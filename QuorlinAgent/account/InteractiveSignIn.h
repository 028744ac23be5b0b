#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "QuorlinAgent/account/AuthTokens.h"
#include "QuorlinAgent/account/FormEncoding.h"
#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/account/WebAuthenticationSlot.h"
#include "QuorlinAgent/platform/Clock.h"
#include "QuorlinAgent/platform/HttpClient.h"

namespace quorlin::account {

inline constexpr const char* kRedirectURI = "quorlin://callback";
inline constexpr const char* kCallbackScheme = "quorlin";
inline constexpr const char* kSignInScope = "openid profile email offline_access";

// Signs the user in with the authorisation-code grant and a PKCE proof key (S256): opens the
// identity service's authorize page in the browser, waits for "quorlin://callback", checks the
// state, exchanges the code and returns the token set. Stores, logs and announces nothing.
class InteractiveSignIn {
 public:
  struct Configuration {
    std::string identityBase;  // "https://<identity host>", or loopback in tests
    std::string clientID;
    std::string audience;
  };

  // `count` random bytes; throws when the source fails.
  using RandomSource = std::function<std::string(std::size_t count)>;

  // The page waits in `slot` (required), where the URL routing finds it.
  InteractiveSignIn(Configuration configuration, platform::SendFunction send,
                    std::shared_ptr<WebAuthenticationSlot> slot, WebAuthenticationSession::Opener opener,
                    std::chrono::steady_clock::duration sessionTimeout = WebAuthenticationSession::kDefaultTimeout,
                    RandomSource random = {}, platform::Now now = platform::systemNow);

  // Blocking: call it from a task. Fails with AuthError, the session's canceledLogin, the
  // transport's error, the token reply's decoding error or the random source's error.
  AuthTokens signIn(bool forceChooser);

  // Ends the page that is waiting, if any, with canceledLogin.
  void cancel();

  // The parts of a sign-in.
  std::string authorizeURL(const std::string& challenge, const std::string& state, bool forceChooser) const;
  static std::string codeFromCallback(const std::string& callbackURL, const std::string& state);
  AuthTokens exchangeCode(const FormFields& form);
  std::string randomURLSafeString(std::size_t byteCount);
  static std::string codeChallenge(const std::string& verifier);

 private:
  std::string authorize(const std::string& challenge, const std::string& state, bool forceChooser);

  Configuration configuration_;
  platform::SendFunction send_;
  std::shared_ptr<WebAuthenticationSlot> slot_;
  WebAuthenticationSession::Opener opener_;
  std::chrono::steady_clock::duration sessionTimeout_;
  RandomSource random_;
  platform::Now now_;

  std::mutex mutex_;
  std::shared_ptr<WebAuthenticationSession> webAuthSession_;
};

}  // namespace quorlin::account
