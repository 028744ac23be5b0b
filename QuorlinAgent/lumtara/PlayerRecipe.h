#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuorlinAgent/platform/Log.h"

namespace quorlin::lumtara {

// The developer's recipe for the dev Player, ".quorlin/player.json" in the home folder: which
// engine (or editor) to start, which project it opens in game mode, and which web origins the
// Player is to accept. On Linux the dev Player is the editor program itself, started with the
// project and the game-mode arguments.
//
//   {"engine": "/opt/UE_5.4", "editor": null, "uproject": "/work/Game/Game.uproject",
//    "allowOrigins": ["http://localhost:5173"]}
struct PlayerRecipe {
  std::string engine;
  // Takes the place of the editor derived from `engine` when present and not empty.
  std::optional<std::string> editor;
  std::string uproject;
  std::vector<std::string> allowOrigins;

  bool operator==(const PlayerRecipe&) const = default;

  // "engine" and "uproject" strings, "allowOrigins" a list of strings, "editor" a string, null
  // or absent; other keys ignored. Nothing for any other shape or for text that is not JSON.
  static std::optional<PlayerRecipe> decode(std::string_view json);
  // The same keys back, "editor" left out when absent.
  std::string encode() const;

  // `editor` when set and not empty, else `engine` joined with "Engine/Binaries/Linux/UnrealEditor"
  // by exactly one "/".
  std::string editorAppPath() const;

  // What the editor is started with: the project, "-game", "-windowed", "-ResX=1600",
  // "-ResY=900" and, when any origin passes the origin rule, "-LumtaraAllowOrigin=" with the
  // passing origins joined by "," in recipe order.
  std::vector<std::string> openArguments() const;
  // The whole command: editorAppPath() followed by openArguments().
  std::vector<std::string> commandLine() const;

  // How the check sees the file system.
  struct FileChecks {
    std::function<bool(const std::string&)> exists;            // an item at the path; a folder counts
    std::function<bool(const std::string&)> isExecutableFile;  // a regular file this user may run
    static FileChecks system();
  };

  // The recipe when it can start a Player: the editor an absolute path to an executable file,
  // the project an absolute ".uproject" path that exists. Logs "[PlayerLauncher] recipe editor
  // missing: <path>" or "[PlayerLauncher] recipe uproject missing: <path>" and gives nothing
  // otherwise. Origins that fail the rule "^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?$" are logged
  // as "[PlayerLauncher] recipe origins ignored: [\"a\", \"b\"]" and left out of the command
  // line, but stay in the recipe.
  std::optional<PlayerRecipe> validated(const FileChecks& files, const platform::LogFunction& log) const;

  // Whether an origin passes the origin rule.
  static bool isAllowedOrigin(const std::string& origin);
};

}  // namespace quorlin::lumtara
