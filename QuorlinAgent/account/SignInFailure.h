#pragma once

#include <exception>
#include <optional>
#include <string>

namespace quorlin::account {

// What the views show after an interactive sign-in failed, in the user's words; the error's own
// description goes to the log only.
inline constexpr const char* kCouldNotOpenBrowser =
    "Couldn't open your browser to sign in. Check that a web browser is installed and set as your default, then "
    "try again.";
inline constexpr const char* kCouldNotSignIn = "Couldn't sign in. Try again in a moment; the log has the details.";
// The line a view shows while an interactive sign-in waits for the browser to come back.
inline constexpr const char* kWaitingForBrowser = "Waiting for the browser\u2026";
// The panel's line under kWaitingForBrowser: its own "Sign in" stays disabled for the whole wait
// (up to ten minutes), and a sign-in started in the settings window ends the wait and starts over.
inline constexpr const char* kStartOverInSettings = "To start over, press Sign in under Settings \u2192 Account.";
// The panel's line once a wait it started ended without the browser coming back: it ran out, or a
// sign-in started elsewhere replaced it. Not an error: nothing failed, but the wait is over.
inline constexpr const char* kStoppedWaiting = "Sign-in stopped waiting for the browser.";

// What a view shows after an interactive sign-in threw `error`: nothing when the user cancelled
// it, it timed out or a newer sign-in replaced it (the user knows, or a newer attempt speaks for
// itself); kCouldNotOpenBrowser when the browser could not be started or gave up on the page;
// kCouldNotSignIn for any other failure, so a failed sign-in is never silent.
std::optional<std::string> signInFailureMessage(const std::exception_ptr& error);

// The log line of the same failure, cancellations included, with the error's description:
// "<who>: sign-in failed: <description>" or "<who>: sign-in cancelled".
std::string signInFailureLogLine(const std::string& who, const std::exception_ptr& error);

}  // namespace quorlin::account
