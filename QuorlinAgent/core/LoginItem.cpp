/*
 * Registers the agent to start at login by writing an XDG autostart desktop entry whose Exec line
 * names this process's executable. status reports enabled only when the file holds exactly the
 * Exec line execValue would produce now, so an executable that has moved reads as not registered.
 * registerItem writes the whole entry to a hidden temporary file beside the target and renames it
 * into place.
 */
#include "QuorlinAgent/core/LoginItem.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Paths.h"
#include "QuorlinAgent/platform/Random.h"

namespace quorlin::core {
namespace {

constexpr const char* kDomain = "LoginItem";

std::string entryText(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=QuorlinAgent\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string executableOfThisProcess() {
  std::error_code error;
  // /proc/self/exe is Linux's link to the running binary. A read failure gives an empty path,
  // which execValue then refuses.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace

std::filesystem::path LoginItem::defaultEntryPath() {
  return platform::Paths::configHome() / "autostart" / "QuorlinAgent.desktop";
}

LoginItem LoginItem::mainApp() { return LoginItem(defaultEntryPath(), executableOfThisProcess()); }

LoginItem::LoginItem(std::filesystem::path entryPath, std::string executablePath)
    : entryPath_(std::move(entryPath)), executablePath_(std::move(executablePath)) {}

std::string LoginItem::execValue(const std::string& executablePath) {
  if (executablePath.empty()) throw platform::Error(kDomain, EINVAL, "the agent's executable path is unknown");
  // Inside the quotes of an Exec argument, ", `, $ and \ take a backslash and % doubles; the
  // whole value then escapes its backslashes once more as a string value.
  std::string quoted = "\"";
  // For example, /opt/q$x becomes "/opt/q\$x" after this loop and "/opt/q\\$x" after the second
  // loop.
  for (char c : executablePath) {
    auto byte = static_cast<unsigned char>(c);
    // Control bytes are refused rather than escaped. Bytes of 0x80 and above pass unchanged.
    if (byte < 0x20 || byte == 0x7f) {
      throw platform::Error(kDomain, EINVAL, "the agent's executable path cannot be written in an autostart entry");
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

LoginItem::Status LoginItem::status() const {
  std::ifstream in(entryPath_);
  if (!in) return Status::notRegistered;
  std::string wanted;
  // A path execValue refuses could never have been written, so it reads as not registered instead
  // of throwing.
  try {
    wanted = "Exec=" + execValue(executablePath_);
  } catch (const platform::Error&) {
    return Status::notRegistered;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line == wanted) return Status::enabled;
  }
  return Status::notRegistered;
}

void LoginItem::registerItem() const {
  std::string text = entryText(execValue(executablePath_));
  auto folder = entryPath_.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw platform::Error(kDomain, error.value(), "cannot create " + folder.string() + ": " + error.message());

  // The random suffix keeps separate writers apart, and the leading dot hides the file. Keeping it
  // in the same folder lets rename replace the entry in one step.
  auto temp = folder / ("." + entryPath_.filename().string() + ".tmp-" + platform::randomUUID());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::filesystem::remove(temp, error);
      throw platform::Error(kDomain, EIO, "cannot write " + temp.string());
    }
  }
  ::chmod(temp.c_str(), 0644);
  std::filesystem::rename(temp, entryPath_, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw platform::Error(kDomain, error.value(), "cannot write " + entryPath_.string() + ": " + error.message());
  }
}

}  // namespace quorlin::core
