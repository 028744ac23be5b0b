#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <atomic>

#include "QuorlinAgent/ui/TrayHosts.h"
#include "support/EnvironmentScope.h"
#include "support/Eventually.h"
#include "support/PrivateSessionBus.h"
#include "ui/UITestSupport.h"

using namespace quorlin::ui_test;
using quorlin::testing::EnvironmentScope;
using quorlin::testing::eventually;
using quorlin::testing::PrivateSessionBus;
using quorlin::ui::TrayHosts;

namespace {

constexpr const char* kWatcherService = "org.kde.StatusNotifierWatcher";

// The StatusNotifierWatcher of a desktop whose panel (the host) is a process apart from it: the
// watcher stays on the bus while the host goes and comes back, and only its
// IsStatusNotifierHostRegistered tells. It answers on a connection and a thread of its own, as
// another process would, so a question the main thread waits for is answered.
class StandInWatcher : public QDBusVirtualObject {
 public:
  explicit StandInWatcher(const QString& address)
      : connection_(QDBusConnection::connectToBus(address, "stand-in-watcher")) {
    moveToThread(&answering_);
    answering_.start();
    connection_.registerVirtualObject("/StatusNotifierWatcher", this);
    started_ = connection_.registerService(kWatcherService);
  }
  ~StandInWatcher() override {
    connection_.unregisterObject("/StatusNotifierWatcher");
    QDBusConnection::disconnectFromBus("stand-in-watcher");
    answering_.quit();
    answering_.wait();
  }

  bool started() const { return started_; }
  std::atomic<bool> hostRegistered{true};
  // Answers with an error, as a watcher busy or half gone may.
  std::atomic<bool> failing{false};
  std::atomic<int> questions{0};

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QList<QVariant> asked = message.arguments();
    if (message.member() != "Get" || asked.size() != 2 || asked[0].toString() != kWatcherService ||
        asked[1].toString() != "IsStatusNotifierHostRegistered")
      return false;
    ++questions;
    if (failing) return connection.send(message.createErrorReply(QDBusError::Failed, "busy"));
    return connection.send(message.createReply(QVariant::fromValue(QDBusVariant(hostRegistered.load()))));
  }
  QString introspect(const QString&) const override { return {}; }

 private:
  QThread answering_;
  QDBusConnection connection_;
  bool started_ = false;
};

// Waits for `condition` while the main thread's events run, as the agent's would.
bool eventuallyOnMain(const std::function<bool()>& condition) {
  return eventually([&] {
    processEvents();
    return condition();
  });
}

}  // namespace

// A panel that crashes or restarts apart from its watcher leaves the watcher on the bus: the
// agent still notices the host's going (the no-tray window comes back) and its return, and
// takes a question the watcher fails to answer for no news.
TEST(TrayHostsTest, FollowsAHostThatGoesAndComesBackWhileItsWatcherStays) {
  if (!PrivateSessionBus::installed()) GTEST_SKIP() << "dbus-daemon is not installed";
  PrivateSessionBus bus;
  EnvironmentScope environment;
  environment.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  StandInWatcher watcher(QString::fromStdString(bus.address()));
  ASSERT_TRUE(watcher.started());
  ASSERT_TRUE(QDBusConnection::sessionBus().interface()->isServiceRegistered(kWatcherService).value())
      << "the program's session bus is not the test's own";

  int changes = 0;
  TrayHosts hosts([&] { ++changes; });
  EXPECT_TRUE(hosts.present().statusNotifier);

  watcher.hostRegistered = false;
  EXPECT_TRUE(eventuallyOnMain([&] { return !hosts.present().statusNotifier; }));
  EXPECT_EQ(changes, 1);

  watcher.hostRegistered = true;
  EXPECT_TRUE(eventuallyOnMain([&] { return hosts.present().statusNotifier; }));
  EXPECT_EQ(changes, 2);

  // Questions the watcher fails to answer leave the icon where it is.
  watcher.failing = true;
  int before = watcher.questions;
  EXPECT_TRUE(eventuallyOnMain([&] { return watcher.questions >= before + 3; }));
  processEvents();
  EXPECT_TRUE(hosts.present().statusNotifier);
  EXPECT_EQ(changes, 2);
}
