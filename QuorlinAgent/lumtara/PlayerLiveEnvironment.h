#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "QuorlinAgent/lumtara/PlayerLaunchStatus.h"
#include "QuorlinAgent/lumtara/PlayerLauncher.h"

namespace quorlin::lumtara {

// How a notice reaches the desktop: true when it was shown, false when notices are not
// authorized (no session bus, no notification server). The executable hands the desktop's own to
// its composition root; without one every notice is "not authorized" and only the status line
// shows it.
using PlayerNoticePresenter = std::function<bool(const std::string& title, const std::string& body)>;

// The live environment of the Player launcher on Linux.
struct PlayerLiveOptions {
  std::string pingHost = "127.0.0.1";
  int pingPort = 17801;
  std::string desktopEntryID = "com.quorlin.lumtara-player.desktop";
  std::filesystem::path recipePath;  // <home>/.quorlin/player.json
  // The user's recipe and the configured ping port (QUORLIN_PLAYER_PORT, read at start).
  static PlayerLiveOptions system(int pingPort);
};

// ping: GET http://<host>:<port>/lumtara/ping within 1.5 s, true for 200. activateRunning: the
// listener of the ping port, found in /proc, has its window raised (X11). packagedAppURL and
// openApp: the desktop entry through GIO. loadRecipe: the recipe file, decoded and checked.
// spawnOpen: the command in a session of its own, no shell, not waited for ("open exited <status>"
// logged when it ends). launchedSinceIsRunning: this user's "UnrealEditor" or packaged Player
// processes in /proc. notify: `status`'s line on the main thread, then the notice through
// `presenter` (none: not authorized).
PlayerLauncher::Environment livePlayerEnvironment(const PlayerLiveOptions& options,
                                                  std::shared_ptr<PlayerLaunchStatus> status,
                                                  PlayerNoticePresenter presenter);

}  // namespace quorlin::lumtara
