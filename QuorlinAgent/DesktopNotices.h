#pragma once

#include <functional>
#include <string>

namespace quorlin {

// Shows a notice through the desktop's notification server (org.freedesktop.Notifications on
// the session bus), each notice replacing the one shown before. The notice carries the agent's
// name ("Quorlin"), its icon and its desktop entry, and a default action: activating the notice
// runs the handler of setDesktopNoticeActivation. False, and nothing shown, when there is no
// session bus or no server answers within two seconds: notices are then "not authorized". Any
// thread; one notice at a time.
bool showDesktopNotice(const std::string& title, const std::string& body);

// What activating one of the agent's notices does (opens the window it is about); it runs on
// the main thread. Call on the main thread; a later call replaces the handler, an empty one ends
// the listening.
void setDesktopNoticeActivation(std::function<void()> activate);

}  // namespace quorlin
