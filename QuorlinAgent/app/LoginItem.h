#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorlin::app {

// The agent's login item: an XDG autostart entry that starts this executable when the user
// logs in. The entry is the agent's; whether it runs is the user's switch (Hidden=true,
// X-GNOME-Autostart-enabled=false), which an entry that names this executable keeps untouched.
// Only an installed or bundled agent has one: an entry naming a build tree would start, at every
// login, whatever that tree holds by then, or nothing once it is gone.
class LoginItem {
 public:
  enum class Status { notRegistered, enabled };

  // The agent's own desktop entry, which `make install` puts in <prefix>/share/applications.
  static constexpr const char* kInstalledEntryName = "com.quorlin.agent.desktop";

  // $XDG_CONFIG_HOME/autostart/QuorlinAgent.desktop for the running executable; nothing when it
  // is neither installed nor bundled.
  static std::optional<LoginItem> mainApp();
  // Whether `executable` is a bundle's program (a "*.app" above it names the agent) or an
  // installed one (<prefix>/bin/<program> with the agent's entry in <prefix>/share/applications).
  static bool isInstalledOrBundled(const std::filesystem::path& executable);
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
