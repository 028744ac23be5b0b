#pragma once

#include <QDBusConnection>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QuorlinAgent/apps/UpdateNotifier.h"
#include "QuorlinAgent/lumtara/PlayerLiveEnvironment.h"

namespace quorlin::ui {

class NoticeActions;

// The agent's notices on the desktop: org.freedesktop.Notifications on the bus it is given, each
// under the agent's name ("Quorlin"), icon and desktop entry and with the default action, so that
// a click on any of them runs the handler of setActivation (which opens the panel, where the
// Player's line and the updates show). The Player's notices replace one another; each update
// notice stands on its own. A server that does not answer within kCallTimeout counts as none:
// the notice is "not authorized".
//
// Owned by whoever owns the desktop, built on the main thread, and kept until no service that
// was handed it (the composition root's Player launcher and update hub) can post any more.
// showPlayerNotice, requestAuthorization and add may be called from any thread, one notice at a
// time; setActivation on the main thread only, and the handler runs there.
//
// Usage (main.cpp):
//   auto notices = std::make_shared<DesktopNotices>(QDBusConnection::sessionBus());
//   AppDelegate root(config, {}, notices->playerPresenter(), notices);
//   notices->setActivation([&desktop] { desktop->showPanel(); });
class DesktopNotices : public apps::UserNotifications, public std::enable_shared_from_this<DesktopNotices> {
 public:
  static constexpr int kCallTimeoutMilliseconds = 2000;
  // What the server runs when the notice itself is clicked.
  static constexpr const char* kDefaultAction = "default";
  // How many of the agent's latest notices a click is still taken from.
  static constexpr std::size_t kRememberedNotices = 32;

  explicit DesktopNotices(QDBusConnection bus);
  ~DesktopNotices() override;
  DesktopNotices(const DesktopNotices&) = delete;
  DesktopNotices& operator=(const DesktopNotices&) = delete;

  // A notice of the Player launcher, replacing the one it showed before. False, and nothing shown,
  // when no server answers.
  bool showPlayerNotice(const std::string& title, const std::string& body);
  // The Player launcher's presenter over this object, held weakly: once it is gone, notices are
  // not authorized.
  lumtara::PlayerNoticePresenter playerPresenter();

  // Whether a server answers on the bus (its capabilities). Blocking, up to kCallTimeout.
  bool requestAuthorization() override;
  // An update notice of its own, its identifier in the hint "x-quorlin-identifier". Throws
  // platform::Error (domain apps::UpdateNotifier::kErrorDomain) when the server refuses it or
  // does not answer.
  void add(const std::string& identifier, const std::string& title, const std::string& body) override;

  // What a click on one of the agent's notices does; a later call replaces it, an empty one ends
  // the listening.
  void setActivation(std::function<void()> activate);

 private:
  friend class NoticeActions;

  // Shows a notice; its id, or nothing with the reason in `failure`.
  std::optional<std::uint32_t> notify(std::uint32_t replaces, const std::string& title, const std::string& body,
                                      const std::string& identifier, std::string& failure);
  // Whether `id` is one of the agent's notices; waits for a notice being sent, whose id the server
  // may report a click on before its answer to Notify has been taken in.
  bool isOurs(std::uint32_t id);
  void invoked(std::uint32_t id, const QString& action);

  QDBusConnection bus_;
  // Held across a Notify call, so that one notice is sent at a time and a click waits for its id.
  std::mutex sending_;
  std::mutex idsMutex_;
  std::deque<std::uint32_t> shownIDs_;
  std::uint32_t lastPlayerID_ = 0;
  std::function<void()> activate_;
  std::unique_ptr<NoticeActions> listener_;
};

}  // namespace quorlin::ui
