#pragma once

#include <string>

namespace quorlin {

// Shows a notice through the desktop's notification server (org.freedesktop.Notifications on
// the session bus), each notice replacing the one shown before. False, and nothing shown, when
// there is no session bus or no server answers within two seconds: notices are then "not
// authorized". Any thread; one notice at a time.
bool showDesktopNotice(const std::string& title, const std::string& body);

}  // namespace quorlin
