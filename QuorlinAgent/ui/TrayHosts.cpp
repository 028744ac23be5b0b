/*
 * Tracks whether a StatusNotifierItem host and an XEmbed tray are present, and reports each change
 * through the `changed` callback. The constructor reads both at once, blocking, then a one-second
 * timer polls. The X selection owner is read synchronously on every tick. The watcher's host
 * property is asked for asynchronously, and only while the watcher is known to be on the bus. A
 * bus service watcher flips `watcherOnBus_` as the watcher appears or leaves. Every later change
 * goes through `update`, which calls back only when `present_` really differs.
 */
#include "QuorlinAgent/ui/TrayHosts.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <cstdlib>
#include <string>

namespace quorlin::ui {
namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostRegistered = "IsStatusNotifierHostRegistered";

QDBusMessage askHostRegistered() {
  QDBusMessage ask =
      QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, "org.freedesktop.DBus.Properties", "Get");
  // Properties.Get takes the interface name and then the property name; the watcher's interface
  // shares its service's name.
  ask << QString(kWatcherService) << QString(kHostRegistered);
  return ask;
}

bool saysRegistered(const QDBusMessage& reply) {
  // An error reply or an empty reply counts as no host.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

// The X screen the display names ("host:display.screen"), whose tray selection counts.
std::string trayAtomName() {
  const char* display = std::getenv("DISPLAY");
  std::string text = display ? display : "";
  // For "host:1.2" the last colon is found, then the dot after it, giving screen "2"; ":0" has no
  // dot and gives "0". The search starts after the colon, so a dot in the host part is ignored.
  auto colon = text.rfind(':');
  auto dot = colon == std::string::npos ? std::string::npos : text.find('.', colon);
  std::string screen = dot == std::string::npos ? "0" : text.substr(dot + 1);
  // A trailing dot (":1.") leaves an empty screen, which also falls back to "0".
  return "_NET_SYSTEM_TRAY_S" + (screen.empty() ? std::string("0") : screen);
}

xcb_connection_t* xConnection() {
  // Null when there is no application or the platform is not X11, so XEmbed then always reads as
  // absent.
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

}  // namespace

TrayHosts::TrayHosts(std::function<void()> changed) : changed_(std::move(changed)) {
  auto bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    watcher_ = std::make_unique<QDBusServiceWatcher>(
        kWatcherService, bus, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
    // Using `poll_` as the context ties these lambdas' lifetime to this object.
    QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, &poll_, [this] {
      watcherOnBus_ = true;
      askForStatusNotifierHost();
    });
    QObject::connect(watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, &poll_, [this] {
      watcherOnBus_ = false;
      // Losing the watcher clears the StatusNotifier flag at once, without waiting for a question
      // to fail.
      update({false, present_.xembed});
    });
  }
  // Sets `present_` directly, so the first reading never runs `changed`.
  readNow();
  poll_.setInterval(kPollInterval);
  QObject::connect(&poll_, &QTimer::timeout, &poll_, [this] { poll(); });
  poll_.start();
}

TrayHosts::~TrayHosts() = default;

TrayHosts::Present TrayHosts::readNow() {
  present_ = {statusNotifierHostAnswers(), xembedTrayAnswers()};
  return present_;
}

bool TrayHosts::statusNotifierHostAnswers() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface()) return false;
  // A synchronous check that also refreshes `watcherOnBus_`, which `poll` and the async answer
  // rely on.
  watcherOnBus_ = bus.interface()->isServiceRegistered(kWatcherService).value();
  return watcherOnBus_ && saysRegistered(bus.call(askHostRegistered()));
}

void TrayHosts::poll() {
  // With no watcher on the bus the last StatusNotifier value is kept; the unregistration handler
  // has already cleared it.
  if (watcherOnBus_) askForStatusNotifierHost();
  update({present_.statusNotifier, xembedTrayAnswers()});
}

void TrayHosts::askForStatusNotifierHost() {
  // Asked without waiting: a panel busy starting answers late, and the agent's windows go on
  // meanwhile. One question at a time.
  if (askingForHost_) return;
  askingForHost_ = true;
  // Parented to `poll_`, so a pending watcher is deleted along with this object.
  auto* call = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(askHostRegistered()), &poll_);
  QObject::connect(call, &QDBusPendingCallWatcher::finished, &poll_, [this](QDBusPendingCallWatcher* answered) {
    answered->deleteLater();
    askingForHost_ = false;
    // A question the watcher failed to answer says nothing of its host: the icon stays as last
    // heard, rather than going and coming back at a busy moment. Its leaving the bus is told apart.
    const QDBusMessage reply = answered->reply();
    if (reply.type() != QDBusMessage::ReplyMessage) return;
    // `watcherOnBus_` is checked again because the watcher may have left while the question was in
    // flight.
    update({watcherOnBus_ && saysRegistered(reply), present_.xembed});
  });
}

bool TrayHosts::xembedTrayAnswers() {
  xcb_connection_t* connection = xConnection();
  if (!connection) return false;
  // Zero stands for a name not yet interned. A failed intern leaves it at zero, so the next poll
  // tries again.
  if (trayAtom_ == 0) {
    std::string name = trayAtomName();
    auto* interned = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    if (!interned) return false;
    trayAtom_ = interned->atom;
    std::free(interned);  // NOLINT(cppcoreguidelines-no-malloc): xcb hands its replies over as malloc'd memory
  }
  auto* owner = xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, trayAtom_), nullptr);
  if (!owner) return false;
  // XCB_NONE means no tray holds the selection.
  bool owned = owner->owner != XCB_NONE;
  std::free(owner);  // NOLINT(cppcoreguidelines-no-malloc): as above
  return owned;
}

void TrayHosts::update(Present now) {
  // Equal readings are dropped, so repeated polls with nothing new never call back.
  if (now == present_) return;
  present_ = now;
  if (changed_) changed_();
}

}  // namespace quorlin::ui
