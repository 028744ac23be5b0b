#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "QuorlinAgent/platform/Error.h"

namespace quorlin::account {

class WebAuthenticationSlot;

// The sign-in page in the user's browser: opens an address and waits for the browser to come
// back to the agent with a URL of the callback scheme ("quorlin://callback?..."), which the
// agent's URL routing hands to the slot's deliverCallback. One session waits in a slot at a
// time; a new one ends the one before it. Ends with canceledLogin when cancelled or after the
// timeout (10 minutes).
class WebAuthenticationSession {
 public:
  // Shows the page; throws when it cannot.
  using Opener = std::function<void(const std::string& url)>;

  // Opens the page with `program`, the browser the agent was configured with at start
  // (QUORLIN_BROWSER, "xdg-open" by default): one program, given the address as its only
  // argument, never through a shell. Throws when the program cannot be started; when it exits
  // with a failure later, the session of `slot` that opened the page ends with browserFailedError.
  static Opener browserOpener(std::shared_ptr<WebAuthenticationSlot> slot, std::string program);

  static constexpr auto kDefaultTimeout = std::chrono::minutes(10);

  // Waits in `slot` once started (required).
  WebAuthenticationSession(std::shared_ptr<WebAuthenticationSlot> slot, std::string url,
                           const std::string& callbackScheme, Opener opener,
                           std::chrono::steady_clock::duration timeout = kDefaultTimeout);
  ~WebAuthenticationSession();
  WebAuthenticationSession(const WebAuthenticationSession&) = delete;
  WebAuthenticationSession& operator=(const WebAuthenticationSession&) = delete;

  // Opens the page and blocks until the callback arrives (returned), the session is cancelled
  // or `stop` is requested or the timeout passes (canceledLogin), the page cannot be opened
  // (the opener's error) or the browser it opened gives up (browserFailedError). Runs once.
  std::string start(std::stop_token stop = {});

  // Ends a waiting start() with canceledLogin; harmless at any other time.
  void cancel();

  // "<program> could not open the sign-in page (exit status <code>)".
  static platform::Error browserFailedError(const std::string& program, int exitCode);

  // The error of a sign-in the user cancelled, or that timed out.
  static platform::Error canceledLoginError();
  static bool isCanceledLogin(const std::exception& error);
  // Whether the page never reached the user: the browser program could not be started, or it
  // gave up on the page (browserFailedError).
  static bool isBrowserFailure(const std::exception& error);

  struct State;

 private:
  friend class WebAuthenticationSlot;
  // Gives `url` to the session of `state` when its scheme is the session's callback scheme and
  // the session still waits.
  static bool deliver(const std::shared_ptr<State>& state, const std::string& url);

  const std::shared_ptr<WebAuthenticationSlot> slot_;
  std::string url_;
  std::string callbackScheme_;
  Opener opener_;
  std::chrono::steady_clock::duration timeout_;
  std::shared_ptr<State> state_;
};

}  // namespace quorlin::account
