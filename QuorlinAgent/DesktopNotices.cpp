#include "QuorlinAgent/DesktopNotices.h"

#include <QtCore/QStringList>
#include <QtCore/QVariantMap>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusInterface>
#include <QtDBus/QDBusReply>

#include <cstdint>
#include <mutex>

namespace quorlin {

namespace {

std::mutex mutex;
// The id of the last notice shown, so that the next replaces it rather than piling up.
std::uint32_t lastID = 0;

}  // namespace

bool showDesktopNotice(const std::string& title, const std::string& body) {
  std::lock_guard lock(mutex);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  QDBusInterface server("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                        "org.freedesktop.Notifications", bus);
  if (!server.isValid()) return false;
  server.setTimeout(2000);
  QDBusReply<std::uint32_t> reply =
      server.call("Notify", QString("QuorlinAgent"), lastID, QString(), QString::fromStdString(title),
                  QString::fromStdString(body), QStringList(), QVariantMap(), -1);
  if (!reply.isValid()) return false;
  lastID = reply.value();
  return true;
}

}  // namespace quorlin
