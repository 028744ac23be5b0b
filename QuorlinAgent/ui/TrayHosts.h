#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

class QDBusServiceWatcher;

namespace quorlin::ui {

// The tray hosts that answer on this desktop, followed for the whole session: a StatusNotifierItem
// host (a StatusNotifierWatcher on the session bus with a host registered with it) and an XEmbed
// tray (the owner of the X screen's system tray selection). Either may start after the agent (the
// agent autostarts before the panel) and end or come back at any time (the panel restarts).
//
// Nothing here asks Qt whether a tray is available: Qt decides once per process, at its first
// tray icon, which kind of icon it makes, and the agent makes that icon only once a host answers.
// Main thread only.
class TrayHosts {
 public:
  struct Present {
    bool statusNotifier = false;
    bool xembed = false;
    bool any() const { return statusNotifier || xembed; }
    bool operator==(const Present&) const = default;
  };

  // Reads what answers now (a short wait on the session bus and the X server) and from then on
  // runs `changed` on the main thread each time that changes.
  explicit TrayHosts(std::function<void()> changed);
  ~TrayHosts();
  TrayHosts(const TrayHosts&) = delete;
  TrayHosts& operator=(const TrayHosts&) = delete;

  Present present() const { return present_; }
  // Asks the bus and the X server again, waiting for the answers, and returns what answers now
  // (without running `changed`): what Qt is about to find when it makes its first icon.
  Present readNow();

  // The X server tells only the root window's listeners that a tray took the selection; its owner
  // is asked again this often instead. A StatusNotifierWatcher's coming and going is reported by
  // the bus itself; while one is on the bus, its host is asked for as often, since the panel that
  // hosts the items may be a process apart from the watcher and end or come back while the watcher
  // stays (not every watcher says so by a signal).
  static constexpr std::chrono::milliseconds kPollInterval{1000};

 private:
  void poll();
  bool statusNotifierHostAnswers();
  void askForStatusNotifierHost();
  bool xembedTrayAnswers();
  void update(Present now);

  std::function<void()> changed_;
  Present present_;
  bool watcherOnBus_ = false;
  bool askingForHost_ = false;
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  QTimer poll_;
  std::uint32_t trayAtom_ = 0;
};

}  // namespace quorlin::ui
