/*
 * Manages the agent's autostart desktop entry in the user's config folder. It decides whether the
 * running executable is an installed or bundled copy and writes an entry whose Exec line launches
 * it. It reports the entry as enabled only when that exact Exec line is present. Writing goes
 * through an atomic file replace, and failures surface as platform::Error in the LoginItem domain.
 */
#include "QuorlinAgent/app/LoginItem.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "QuorlinAgent/apps/InstalledApps.h"
#include "QuorlinAgent/platform/AtomicFile.h"
#include "QuorlinAgent/platform/DesktopEntry.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Process.h"

namespace quorlin::app {
namespace {

constexpr const char* kDomain = "LoginItem";

// The entry stays out of application menus (NoDisplay) and is marked enabled for GNOME's
// autostart; exec must already be the escaped Exec value.
std::string entryText(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorlin\n"
         "Icon=com.quorlin.agent\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace

std::filesystem::path LoginItem::defaultEntryPath() {
  return platform::Paths::configHome() / "autostart" / "QuorlinAgent.desktop";
}

std::optional<LoginItem> LoginItem::mainApp() {
  auto executable = platform::executablePath();
  // Only a copy inside a bundle, or one in a bin folder beside an installed desktop entry, gets a
  // login item; an unknown path or any other copy gets none.
  if (executable.empty() || !isInstalledOrBundled(executable)) return std::nullopt;
  return LoginItem(defaultEntryPath(), executable);
}

bool LoginItem::isInstalledOrBundled(const std::filesystem::path& executable) {
  if (apps::bundleAbove(executable)) return true;
  auto folder = executable.parent_path();
  // Example: /usr/bin/agent counts when /usr/share/applications/kInstalledEntryName is a regular
  // file; a filesystem error reads as not installed.
  if (folder.filename() != "bin") return false;
  std::error_code error;
  return std::filesystem::is_regular_file(folder.parent_path() / "share" / "applications" / kInstalledEntryName, error);
}

LoginItem::LoginItem(std::filesystem::path entryPath, std::string executablePath)
    : entryPath_(std::move(entryPath)), executablePath_(std::move(executablePath)) {}

std::string LoginItem::execValue(const std::string& executablePath) {
  if (executablePath.empty()) throw platform::Error(kDomain, EINVAL, "the agent's executable path is unknown");
  // A path the desktop-entry Exec rules cannot express yields no value and is refused rather than
  // written.
  auto value = platform::desktopEntryExecArgument(executablePath);
  if (!value)
    throw platform::Error(kDomain, EINVAL, "the agent's executable path cannot be written in an autostart entry");
  return *value;
}

LoginItem::Status LoginItem::status() const {
  std::ifstream in(entryPath_);
  // No readable entry file means not registered.
  if (!in) return Status::notRegistered;
  std::string wanted;
  try {
    wanted = "Exec=" + execValue(executablePath_);
  } catch (const platform::Error&) {
    // An executable path that cannot be written as Exec can never match, so status() reports not
    // registered instead of throwing.
    return Status::notRegistered;
  }
  std::string line;
  while (std::getline(in, line)) {
    // Only an exact line for this executable counts; an entry whose Exec names another path reads
    // as not registered.
    if (line == wanted) return Status::enabled;
  }
  return Status::notRegistered;
}

void LoginItem::registerItem() const {
  std::string text = entryText(execValue(executablePath_));
  auto folder = entryPath_.parent_path();
  std::error_code error;
  // The autostart folder may not exist yet on a fresh account, so it is created first; an existing
  // folder is not an error.
  std::filesystem::create_directories(folder, error);
  if (error) throw platform::Error(kDomain, error.value(), "cannot create " + folder.string() + ": " + error.message());

  auto failure = platform::writeFileAtomically(entryPath_, text, 0644);
  if (!failure) return;
  // A failure before the rename names the temporary file; a failed rename names the entry path
  // with the errno's message.
  if (failure->step != platform::FileReplaceFailure::Step::rename)
    throw platform::Error(kDomain, failure->errnoValue, "cannot write " + failure->tempPath.string());
  throw platform::Error(
      kDomain, failure->errnoValue,
      "cannot write " + entryPath_.string() + ": " + std::generic_category().message(failure->errnoValue));
}

}  // namespace quorlin::app
