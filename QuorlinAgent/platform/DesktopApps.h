#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

#include "QuorlinAgent/platform/Clock.h"

namespace quorlin::platform {

// The desktop's installed applications and this user's running programs. No state: any thread.

// The file of the installed desktop entry `id` ("com.example.app.desktop") as GIO finds it under
// $XDG_DATA_HOME and $XDG_DATA_DIRS; nothing when none is installed.
std::optional<std::string> desktopEntryPath(const std::string& id);
// The program the entry runs (the first word of its Exec key); nothing when it has none.
std::optional<std::string> desktopEntryExecutable(const std::string& path);

// Launches the desktop entry at `path` as the desktop would; its error's text when it cannot.
std::optional<std::string> launchDesktopEntry(const std::string& path);

// The process of this user that listens on TCP `port` of the IPv4 `host` ("127.0.0.1"), found
// through /proc; nothing when none does or it belongs to another user.
std::optional<pid_t> listeningProcess(const std::string& host, int port);

struct UserProcess {
  pid_t pid = 0;
  std::string executable;  // the target of /proc/<pid>/exe
  Date startedAt;
};
// This user's running processes, from /proc.
std::vector<UserProcess> userProcesses();

// Raises the top-level window of process `pid` through the X11 window manager (EWMH
// _NET_ACTIVE_WINDOW); false without an X display, a window manager that lists its windows, or
// a window of that process.
bool activateWindowOfProcess(pid_t pid);

}  // namespace quorlin::platform
