#include "QuorlinAgent/DesktopNotices.h"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusReply>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace quorlin {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The name, icon and desktop entry that `make install` gives the agent.
constexpr const char* kAppName = "Quorlin";
constexpr const char* kIcon = "com.quorlin.agent";
constexpr const char* kDesktopEntry = "com.quorlin.agent";
// The action a server runs when the notice itself is clicked.
constexpr const char* kDefaultAction = "default";

std::mutex mutex;
// The id of the last notice shown, so that the next replaces it rather than piling up.
std::uint32_t lastID = 0;
// The same, for the click handler: only a click on the agent's own notice opens its window, and
// the main thread does not wait on a notice being sent.
std::atomic<std::uint32_t> shownID{0};

// Hears the server's ActionInvoked signal, which it sends for every program's notices.
class NoticeActions : public QObject {
  Q_OBJECT

 public:
  explicit NoticeActions(std::function<void()> activate) : activate_(std::move(activate)) {}

 public slots:
  void invoked(uint id, const QString& action) {
    if (id == 0) return;
    if (id != shownID.load()) {
      // The server answers a notice before it reports a click on it: a notice whose answer is
      // still being taken in holds the lock that long, and no longer.
      std::lock_guard lock(mutex);
      if (id != lastID) return;
    }
    if (action == kDefaultAction && activate_) activate_();
  }

 private:
  std::function<void()> activate_;
};

std::unique_ptr<NoticeActions> listener;

}  // namespace

bool showDesktopNotice(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusInterface server(kService, kPath, kInterface, bus);
  if (!server.isValid()) return false;
  server.setTimeout(2000);
  QVariantMap hints;
  hints.insert("desktop-entry", QString(kDesktopEntry));
  QStringList actions{kDefaultAction, "Open"};
  QDBusReply<std::uint32_t> reply =
      server.call("Notify", QString(kAppName), lastID, QString(kIcon), QString::fromStdString(title),
                  QString::fromStdString(body), actions, hints, -1);
  if (!reply.isValid()) return false;
  lastID = reply.value();
  shownID.store(lastID);
  return true;
}

void setDesktopNoticeActivation(std::function<void()> activate) {
  auto bus = QDBusConnection::sessionBus();
  if (listener) {
    bus.disconnect(kService, kPath, kInterface, "ActionInvoked", listener.get(), SLOT(invoked(uint, QString)));
    listener.reset();
  }
  if (!activate || !bus.isConnected()) return;
  listener = std::make_unique<NoticeActions>(std::move(activate));
  bus.connect(kService, kPath, kInterface, "ActionInvoked", listener.get(), SLOT(invoked(uint, QString)));
}

}  // namespace quorlin

#include "DesktopNotices.moc"
