#include "QuorlinAgent/account/WebAuthenticationSession.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "QuorlinAgent/account/WebAuthenticationSlot.h"
#include "QuorlinAgent/platform/Process.h"
#include "QuorlinAgent/platform/Text.h"
#include "QuorlinAgent/platform/Url.h"

namespace quorlin::account {

struct WebAuthenticationSession::State {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::string callbackScheme;
  std::optional<std::string> callbackURL;
  bool cancelled = false;
  // Why the page can no longer come back: its browser gave up.
  std::optional<platform::Error> failure;
};

namespace {

constexpr const char* kDomain = "WebAuthenticationSession";
constexpr long long kCanceledLogin = 1;
constexpr long long kBrowserFailed = 2;

// The scheme of a URL in lower case; empty when it has none.
std::string schemeOf(const std::string& url) {
  return platform::asciiLowercased(platform::urlParts(url).scheme.value_or(""));
}

void cancelState(const std::shared_ptr<WebAuthenticationSession::State>& state) {
  {
    std::lock_guard guard(state->mutex);
    state->cancelled = true;
  }
  state->changed.notify_all();
}

// Ends a session still waiting with `failure`; one that already ended keeps its outcome.
void failState(const std::shared_ptr<WebAuthenticationSession::State>& state, platform::Error failure) {
  {
    std::lock_guard guard(state->mutex);
    if (state->callbackURL || state->cancelled || state->failure) return;
    state->failure = std::move(failure);
  }
  state->changed.notify_all();
}

}  // namespace

WebAuthenticationSession::Opener WebAuthenticationSession::browserOpener(std::shared_ptr<WebAuthenticationSlot> slot,
                                                                         std::string program) {
  return [slot = std::move(slot), program = std::move(program)](const std::string& url) {
    // The session that opens the page is the waiting one; a later session is not this
    // browser's business.
    std::weak_ptr<State> opening = slot->waiting();
    // A browser that exits with a failure (xdg-open with no browser to hand the page to, a
    // browser that could not show it) will never come back: the sign-in ends with its error
    // instead of waiting out the timeout in silence.
    platform::spawnDetachedProcess({program, url}, [opening, program](int exitCode) {
      if (exitCode == 0) return;
      if (auto state = opening.lock()) failState(state, browserFailedError(program, exitCode));
    });
  };
}

WebAuthenticationSession::WebAuthenticationSession(std::shared_ptr<WebAuthenticationSlot> slot, std::string url,
                                                   const std::string& callbackScheme, Opener opener,
                                                   std::chrono::steady_clock::duration timeout)
    : slot_(std::move(slot)),
      url_(std::move(url)),
      callbackScheme_(platform::asciiLowercased(callbackScheme)),
      opener_(std::move(opener)),
      timeout_(timeout),
      state_(std::make_shared<State>()) {
  state_->callbackScheme = callbackScheme_;
}

WebAuthenticationSession::~WebAuthenticationSession() {
  cancel();
  slot_->leave(state_);
}

std::string WebAuthenticationSession::start(std::stop_token stop) {
  // Only one page waits for the browser: the callback of an older one would be taken for
  // this one's, so the older one ends here.
  if (auto previous = slot_->replace(state_); previous && previous != state_) cancelState(previous);
  auto unregister = [this] { slot_->leave(state_); };

  try {
    opener_(url_);
  } catch (...) {
    unregister();
    throw;
  }

  auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, stop, deadline,
                             [&] { return state_->callbackURL || state_->cancelled || state_->failure; });
  std::optional<std::string> url = state_->callbackURL;
  std::optional<platform::Error> failure = state_->failure;
  lock.unlock();
  unregister();
  if (url) return *url;
  if (failure) throw *failure;
  throw canceledLoginError();
}

void WebAuthenticationSession::cancel() { cancelState(state_); }

bool WebAuthenticationSession::deliver(const std::shared_ptr<State>& state, const std::string& url) {
  if (schemeOf(url) != state->callbackScheme) return false;
  {
    std::lock_guard guard(state->mutex);
    if (state->callbackURL || state->cancelled || state->failure) return false;
    state->callbackURL = url;
  }
  state->changed.notify_all();
  return true;
}

platform::Error WebAuthenticationSession::browserFailedError(const std::string& program, int exitCode) {
  return platform::Error(kDomain, kBrowserFailed,
                         program + " could not open the sign-in page (exit status " + std::to_string(exitCode) + ")");
}

platform::Error WebAuthenticationSession::canceledLoginError() {
  return platform::Error(kDomain, kCanceledLogin, "The sign-in was cancelled.");
}

bool WebAuthenticationSession::isCanceledLogin(const std::exception& error) {
  const auto* platformError = dynamic_cast<const platform::Error*>(&error);
  return platformError && platformError->domain() == kDomain && platformError->code() == kCanceledLogin;
}

bool WebAuthenticationSession::isBrowserFailure(const std::exception& error) {
  const auto* platformError = dynamic_cast<const platform::Error*>(&error);
  if (!platformError) return false;
  // The only program a sign-in starts is the browser.
  if (platformError->domain() == platform::kProcessErrorDomain) return true;
  return platformError->domain() == kDomain && platformError->code() == kBrowserFailed;
}

}  // namespace quorlin::account
