#pragma once

#include <filesystem>
#include <string>

namespace quorlin::app {

// The agent's login item: an XDG autostart entry that starts this executable when the user
// logs in. The entry is the agent's; whether it runs is the user's switch (Hidden=true,
// X-GNOME-Autostart-enabled=false), which an entry that names this executable keeps untouched.
class LoginItem {
 public:
  enum class Status { notRegistered, enabled };

  // $XDG_CONFIG_HOME/autostart/QuorlinAgent.desktop for the running executable.
  static LoginItem mainApp();
  // The file of mainApp's entry.
  static std::filesystem::path defaultEntryPath();

  LoginItem(std::filesystem::path entryPath, std::string executablePath);

  // enabled when the entry exists and starts this executable; notRegistered otherwise (no
  // entry, an entry of another install, an unreadable one).
  Status status() const;
  // Writes the entry in one step (a temp file renamed over it). Throws platform::Error when the
  // folder or the file cannot be written, or the executable's path cannot be put in an entry.
  void registerItem() const;

  // The entry's Exec value for a path: quoted and escaped as desktop entries require.
  // Throws platform::Error for a path with control characters.
  static std::string execValue(const std::string& executablePath);

 private:
  std::filesystem::path entryPath_;
  std::string executablePath_;
};

}  // namespace quorlin::app
