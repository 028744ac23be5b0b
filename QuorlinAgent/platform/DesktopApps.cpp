/*
 * Finds desktop applications through GIO, inspects this user's processes through /proc, and raises
 * a process's window through X11. listeningProcess turns host:port into the hex form that
 * /proc/net/tcp uses. It collects the inodes of this user's listening sockets at that address,
 * then scans each /proc/<pid>/fd for a link naming one of them. userProcesses adds each process's
 * start ticks to the boot time from /proc/stat. activateWindowOfProcess walks the window manager's
 * client list for a window whose _NET_WM_PID matches and asks for it to be activated. Nothing is
 * kept between calls.
 */
#include "QuorlinAgent/platform/DesktopApps.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

namespace quorlin::platform {

namespace {

// Drops the reference that the g_desktop_app_info_new constructors return; null is allowed.
template <class T>
struct GObjectDeleter {
  void operator()(T* object) const {
    if (object) g_object_unref(object);
  }
};

// "0100007F:4669" for 127.0.0.1:17801, as /proc/net/tcp writes local addresses.
std::optional<std::string> procAddress(const std::string& host, int port) {
  unsigned a, b, c, d;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return std::nullopt;
  if (a > 255 || b > 255 || c > 255 || d > 255 || port < 0 || port > 65535) return std::nullopt;
  char text[32];
  // The address in the kernel's little-endian byte order: d c b a.
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X:%04X", d, c, b, a, port);
  return std::string(text);
}

// The first line of /proc/net/tcp is a header and is skipped. Only the IPv4 table is read.
std::set<std::string> listeningInodes(const std::string& address) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    // "0A" is the kernel's hex code for a listening TCP socket. The inode stays text because it is
    // only compared with the text inside "socket:[...]" links.
    if (state == "0A" && local == address && std::stoul(uid) == ::getuid()) inodes.insert(inode);
  }
  return inodes;
}

// The file is read as a key followed by the rest of its line. btime is the boot time in seconds
// since the epoch, or 0 when it is absent.
double bootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  double value = 0;
  while (stat >> key) {
    if (key == "btime") {
      stat >> value;
      return value;
    }
    std::string rest;
    std::getline(stat, rest);
  }
  return 0;
}

// A process that has already exited reads as empty text, finds no ")" and yields nothing.
std::optional<Date> processStart(pid_t pid, double boot) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses; the fields follow the last ")".
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The +2 skips ") ", so the first field read is field 3, the state.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 22 (starttime) is the 20th after the name.
  for (int i = 0; i < 19 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  // For example, a boot time of 1000, 250 ticks and 100 ticks per second give 1002.5 seconds.
  double seconds = boot + static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

}  // namespace

std::optional<std::string> desktopEntryPath(const std::string& id) {
  std::unique_ptr<GDesktopAppInfo, GObjectDeleter<GDesktopAppInfo>> info(g_desktop_app_info_new(id.c_str()));
  if (!info) return std::nullopt;
  const char* file = g_desktop_app_info_get_filename(info.get());
  if (!file) return std::nullopt;
  return std::string(file);
}

std::optional<std::string> desktopEntryExecutable(const std::string& path) {
  std::unique_ptr<GDesktopAppInfo, GObjectDeleter<GDesktopAppInfo>> info(
      g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info) return std::nullopt;
  const char* executable = g_app_info_get_executable(G_APP_INFO(info.get()));
  if (!executable || !*executable) return std::nullopt;
  return std::string(executable);
}

std::optional<std::string> launchDesktopEntry(const std::string& path) {
  std::unique_ptr<GDesktopAppInfo, GObjectDeleter<GDesktopAppInfo>> info(
      g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info) return "the desktop entry " + path + " cannot be read";
  GError* error = nullptr;
  if (g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error)) return std::nullopt;
  std::string text = error && error->message ? error->message : "the application could not be launched";
  // The message is copied before the GError is freed.
  if (error) g_error_free(error);
  return text;
}

std::optional<pid_t> listeningProcess(const std::string& host, int port) {
  auto address = procAddress(host, port);
  if (!address) return std::nullopt;
  auto inodes = listeningInodes(*address);
  if (inodes.empty()) return std::nullopt;
  std::error_code error;
  // Directories that cannot be read, such as other users' fd folders, set an error code instead of
  // throwing, and the scan goes on. The first pid in /proc order that holds a matching socket
  // wins.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code inner;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", inner)) {
      std::error_code linkError;
      auto target = std::filesystem::read_symlink(fd.path(), linkError).string();
      // substr(8, size - 9) strips "socket:[" and the closing "]", leaving the inode.
      if (target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9)))
        return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

std::vector<UserProcess> userProcesses() {
  std::vector<UserProcess> processes;
  double boot = bootTime();
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat info {};
    // Ownership is judged by the owner of the /proc/<pid> directory. Processes whose exe link or
    // start time cannot be read are skipped.
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != ::getuid()) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    std::error_code linkError;
    auto executable = std::filesystem::read_symlink(entry.path() / "exe", linkError).string();
    auto started = processStart(pid, boot);
    if (linkError || !started) continue;
    processes.push_back({pid, executable, *started});
  }
  return processes;
}

bool activateWindowOfProcess(pid_t pid) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* display = XOpenDisplay(name);
  if (!display) return false;
  Window root = DefaultRootWindow(display);
  // With only_if_exists set to True, None means no client has created the atom, which is taken to
  // mean no EWMH window manager is running.
  Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", True);
  Atom wmPID = XInternAtom(display, "_NET_WM_PID", True);
  Atom active = XInternAtom(display, "_NET_ACTIVE_WINDOW", True);
  bool raised = false;
  if (clientList != None && wmPID != None && active != None) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, root, clientList, 0, 4096, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
      auto* windows = reinterpret_cast<Window*>(data);
      for (unsigned long i = 0; i < count && !raised; ++i) {
        unsigned char* pidData = nullptr;
        unsigned long pidCount = 0;
        if (XGetWindowProperty(display, windows[i], wmPID, 0, 1, False, XA_CARDINAL, &type, &format, &pidCount, &after,
                               &pidData) == Success &&
            pidData) {
          // Xlib returns format-32 properties as arrays of unsigned long, hence the cast.
          if (pidCount == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(pidData)) == pid) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = windows[i];
            event.xclient.message_type = active;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // a request from a pager: the user asked for it
            event.xclient.data.l[1] = CurrentTime;
            // The request goes to the root window, as EWMH asks. XMapRaised also raises the window
            // for window managers that ignore the request. The loop stops at the first matching
            // window.
            XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XMapRaised(display, windows[i]);
            XFlush(display);
            raised = true;
          }
          XFree(pidData);
        }
      }
      XFree(data);
    }
  }
  XCloseDisplay(display);
  return raised;
}

}  // namespace quorlin::platform
