/*
 * Maps the error of an interactive sign-in to a view message and a log line; each check rethrows
 * the stored exception, since that is the only way to inspect what an exception_ptr holds.
 */
#include "QuorlinAgent/account/SignInFailure.h"

#include "QuorlinAgent/account/WebAuthenticationSession.h"
#include "QuorlinAgent/platform/Error.h"

namespace quorlin::account {
namespace {

// Anything not derived from std::exception never counts as a cancellation.
bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return WebAuthenticationSession::isCanceledLogin(thrown);
  } catch (...) {
    return false;
  }
}

bool isBrowserFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return WebAuthenticationSession::isBrowserFailure(thrown);
  } catch (...) {
    return false;
  }
}

}  // namespace

std::optional<std::string> signInFailureMessage(const std::exception_ptr& error) {
  // A null error gives no message here, yet signInFailureLogLine still logs it as an unknown
  // error.
  if (!error || isCancellation(error)) return std::nullopt;
  // Cancellations are filtered out first, so only real failures reach the browser check.
  return isBrowserFailure(error) ? kCouldNotOpenBrowser : kCouldNotSignIn;
}

std::string signInFailureLogLine(const std::string& who, const std::exception_ptr& error) {
  if (error && isCancellation(error)) return who + ": sign-in cancelled";
  return who + ": sign-in failed: " + (error ? platform::describe(error) : std::string("unknown error"));
}

}  // namespace quorlin::account
