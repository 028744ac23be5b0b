#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QThread>
#include <atomic>
#include <mutex>

#include "QuorlinAgent/apps/UpdateNotifier.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/ui/DesktopNotices.h"
#include "support/Eventually.h"
#include "support/PrivateSessionBus.h"
#include "ui/UITestSupport.h"

using namespace quorlin::ui_test;
using quorlin::testing::eventually;
using quorlin::testing::PrivateSessionBus;
using quorlin::ui::DesktopNotices;

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// One Notify call as the server took it.
struct Notice {
  QString app;
  uint replaces = 0;
  QString icon, summary, body;
  QStringList actions;
  QVariantMap hints;
  uint id = 0;
};

// The desktop's notification server, on a connection and a thread of its own as another process
// would be, so that a notice the main thread waits for is answered. Ids count up from 1.
class FakeNotificationServer : public QDBusVirtualObject {
 public:
  explicit FakeNotificationServer(const QString& address)
      : connection_(QDBusConnection::connectToBus(address, "fake-notification-server")) {
    moveToThread(&answering_);
    answering_.start();
    connection_.registerVirtualObject(kPath, this);
    started_ = connection_.registerService(kService);
  }
  ~FakeNotificationServer() override {
    connection_.unregisterObject(kPath);
    QDBusConnection::disconnectFromBus("fake-notification-server");
    answering_.quit();
    answering_.wait();
  }

  bool started() const { return started_; }
  std::vector<Notice> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  // The user's click on notice `id` (the default action), or on one of its buttons.
  void click(uint id, const QString& action = DesktopNotices::kDefaultAction) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, "ActionInvoked");
    signal << id << action;
    connection_.send(signal);
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.member() == "GetCapabilities")
      return connection.send(message.createReply(QStringList{"actions", "body"}));
    if (message.member() != "Notify" || message.arguments().size() != 8) return false;
    auto arguments = message.arguments();
    Notice notice{arguments[0].toString(),
                  arguments[1].toUInt(),
                  arguments[2].toString(),
                  arguments[3].toString(),
                  arguments[4].toString(),
                  arguments[5].toStringList(),
                  qdbus_cast<QVariantMap>(arguments[6]),
                  0};
    {
      std::lock_guard lock(mutex_);
      notice.id = nextID_++;
      notices_.push_back(notice);
    }
    return connection.send(message.createReply(QVariant::fromValue(notice.id)));
  }
  QString introspect(const QString&) const override { return {}; }

 private:
  QThread answering_;
  QDBusConnection connection_;
  bool started_ = false;
  std::mutex mutex_;
  std::vector<Notice> notices_;
  uint nextID_ = 1;
};

// Waits for `condition` while the main thread's events run, as the agent's would.
bool eventuallyOnMain(const std::function<bool()>& condition) {
  return eventually([&] {
    processEvents();
    return condition();
  });
}

class DesktopNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateSessionBus::installed()) GTEST_SKIP() << "dbus-daemon is not installed";
    bus_ = std::make_unique<PrivateSessionBus>();
    address_ = QString::fromStdString(bus_->address());
  }
  void TearDown() override {
    notices_.reset();
    QDBusConnection::disconnectFromBus("agent");
  }

  std::shared_ptr<DesktopNotices> notices() {
    notices_ = std::make_shared<DesktopNotices>(QDBusConnection::connectToBus(address_, "agent"));
    return notices_;
  }

  std::unique_ptr<PrivateSessionBus> bus_;
  QString address_;
  std::shared_ptr<DesktopNotices> notices_;
};

// An update notice is the agent's like a Player notice: a click on it opens the panel.
TEST_F(DesktopNoticesTest, UpdateNoticeCarriesTheDefaultActionAndItsClickOpensThePanel) {
  FakeNotificationServer server(address_);
  ASSERT_TRUE(server.started());
  auto desktop = notices();
  int opened = 0;
  desktop->setActivation([&] { ++opened; });

  ASSERT_TRUE(desktop->requestAuthorization());
  quorlin::apps::UpdateNotifier::post(true, quorlin::apps::UpdatableApp::lumtara, {.build = 2, .shortVersion = "2.0"},
                                      *desktop, {});
  auto shown = server.notices();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].summary, "Lumtara 2.0 is available");
  EXPECT_EQ(shown[0].body, "Open the Quorlin menu bar icon to update.");
  EXPECT_EQ(shown[0].actions, (QStringList{"default", "Open"}));
  EXPECT_EQ(shown[0].app, "Quorlin");
  EXPECT_EQ(shown[0].icon, "com.quorlin.agent");
  EXPECT_EQ(shown[0].hints.value("desktop-entry").toString(), "com.quorlin.agent");
  EXPECT_EQ(shown[0].hints.value("x-quorlin-identifier").toString(), "update.lumtara.2");

  server.click(shown[0].id);
  EXPECT_TRUE(eventuallyOnMain([&] { return opened == 1; }));
  // Another program's notice, and a button other than the notice itself, open nothing.
  server.click(shown[0].id + 100);
  server.click(shown[0].id, "dismiss");
  server.click(shown[0].id);
  EXPECT_TRUE(eventuallyOnMain([&] { return opened == 2; }));
  processEvents();
  EXPECT_EQ(opened, 2);

  // After the listening ends a click does nothing.
  desktop->setActivation({});
  server.click(shown[0].id);
  processEvents();
  EXPECT_EQ(opened, 2);
}

// The Player's notices replace one another and open the panel the same way; update notices stand
// on their own.
TEST_F(DesktopNoticesTest, PlayerNoticesReplaceTheLastAndUpdateNoticesStandAlone) {
  FakeNotificationServer server(address_);
  ASSERT_TRUE(server.started());
  auto desktop = notices();
  int opened = 0;
  desktop->setActivation([&] { ++opened; });
  auto present = desktop->playerPresenter();

  EXPECT_TRUE(present("Lumtara Player", "first"));
  desktop->add("update.gravellion.5", "Gravellion 5.0 is available", "Open the Quorlin menu bar icon to update.");
  EXPECT_TRUE(present("Lumtara Player", "second"));
  auto shown = server.notices();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].replaces, 0u);
  EXPECT_EQ(shown[1].replaces, 0u);
  EXPECT_EQ(shown[2].replaces, shown[0].id);
  EXPECT_EQ(shown[2].actions, (QStringList{"default", "Open"}));
  server.click(shown[2].id);
  EXPECT_TRUE(eventuallyOnMain([&] { return opened == 1; }));

  // Once its owner let it go, the presenter reports notices as not authorized.
  notices_.reset();
  desktop.reset();
  EXPECT_FALSE(present("Lumtara Player", "third"));
  EXPECT_EQ(server.notices().size(), 3u);
}

TEST_F(DesktopNoticesTest, WithoutAServerNoticesAreNotAuthorizedAndAddFailsWithItsDomain) {
  auto desktop = notices();
  EXPECT_FALSE(desktop->requestAuthorization());
  EXPECT_FALSE(desktop->showPlayerNotice("Lumtara Player", "message"));
  try {
    desktop->add("update.lumtara.2", "Lumtara 2.0 is available", "body");
    ADD_FAILURE() << "no error";
  } catch (const quorlin::platform::Error& error) {
    EXPECT_EQ(error.domain(), quorlin::apps::UpdateNotifier::kErrorDomain);
    EXPECT_FALSE(error.message().empty());
  }
}

}  // namespace
