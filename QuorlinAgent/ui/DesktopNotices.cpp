#include "QuorlinAgent/ui/DesktopNotices.h"

#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>

#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/ui/Widgets.h"

namespace quorlin::ui {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The name, icon and desktop entry that `make install` gives the agent.
constexpr const char* kAppName = "Quorlin";
constexpr const char* kIcon = "com.quorlin.agent";
constexpr const char* kDesktopEntry = "com.quorlin.agent";
// The label a server that lists actions shows for the default one.
constexpr const char* kOpenLabel = "Open";

QDBusMessage call(const QDBusConnection& bus, const QString& method, const QList<QVariant>& arguments = {}) {
  QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
  message.setArguments(arguments);
  return bus.call(message, QDBus::Block, DesktopNotices::kCallTimeoutMilliseconds);
}

}  // namespace

// Hears the server's ActionInvoked signal, which it sends for every program's notices. Lives on
// the main thread, so the bus delivers the signal there.
class NoticeActions : public QObject {
  Q_OBJECT

 public:
  explicit NoticeActions(DesktopNotices& notices) : notices_(notices) {}

 public slots:
  void invoked(uint id, const QString& action) { notices_.invoked(id, action); }

 private:
  DesktopNotices& notices_;
};

DesktopNotices::DesktopNotices(QDBusConnection bus) : bus_(std::move(bus)) {}

DesktopNotices::~DesktopNotices() { setActivation({}); }

std::optional<std::uint32_t> DesktopNotices::notify(std::uint32_t replaces, const std::string& title,
                                                    const std::string& body, const std::string& identifier,
                                                    std::string& failure) {
  if (!bus_.isConnected()) {
    failure = "no session bus";
    return std::nullopt;
  }
  QVariantMap hints;
  hints.insert("desktop-entry", QString(kDesktopEntry));
  // An update's identity travels as a hint, so a server or a test can tell builds apart.
  if (!identifier.empty()) hints.insert("x-quorlin-identifier", qs(identifier));
  QStringList actions{kDefaultAction, kOpenLabel};
  QDBusMessage reply = call(bus_, "Notify",
                            {QString(kAppName), QVariant::fromValue(replaces), QString(kIcon), qs(title), qs(body),
                             actions, hints, QVariant::fromValue(-1)});
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    failure =
        reply.errorMessage().isEmpty() ? "the notification server did not answer" : reply.errorMessage().toStdString();
    return std::nullopt;
  }
  std::uint32_t id = reply.arguments().first().toUInt();
  std::lock_guard lock(idsMutex_);
  shownIDs_.push_back(id);
  if (shownIDs_.size() > kRememberedNotices) shownIDs_.pop_front();
  return id;
}

bool DesktopNotices::showPlayerNotice(const std::string& title, const std::string& body) {
  std::lock_guard sending(sending_);
  std::string failure;
  auto id = notify(lastPlayerID_, title, body, {}, failure);
  if (!id) return false;
  lastPlayerID_ = *id;
  return true;
}

lumtara::PlayerNoticePresenter DesktopNotices::playerPresenter() {
  return [weak = weak_from_this()](const std::string& title, const std::string& body) {
    auto notices = weak.lock();
    return notices && notices->showPlayerNotice(title, body);
  };
}

bool DesktopNotices::requestAuthorization() {
  if (!bus_.isConnected()) return false;
  return call(bus_, "GetCapabilities").type() == QDBusMessage::ReplyMessage;
}

void DesktopNotices::add(const std::string& identifier, const std::string& title, const std::string& body) {
  std::lock_guard sending(sending_);
  std::string failure;
  if (!notify(0, title, body, identifier, failure))
    throw platform::Error(apps::UpdateNotifier::kErrorDomain, 1, failure);
}

bool DesktopNotices::isOurs(std::uint32_t id) {
  auto known = [this, id] {
    std::lock_guard lock(idsMutex_);
    return std::find(shownIDs_.begin(), shownIDs_.end(), id) != shownIDs_.end();
  };
  if (known()) return true;
  // The server answers a notice before it reports a click on it: a notice whose answer is still
  // being taken in holds `sending_` that long, and no longer.
  std::lock_guard sending(sending_);
  return known();
}

void DesktopNotices::invoked(std::uint32_t id, const QString& action) {
  if (id == 0 || action != kDefaultAction || !activate_ || !isOurs(id)) return;
  // The handler may end the listening (and this object's listener with it): it runs from a copy.
  auto activate = activate_;
  activate();
}

void DesktopNotices::setActivation(std::function<void()> activate) {
  if (listener_) {
    bus_.disconnect(kService, kPath, kInterface, "ActionInvoked", listener_.get(), SLOT(invoked(uint, QString)));
    listener_.reset();
  }
  activate_ = std::move(activate);
  if (!activate_ || !bus_.isConnected()) return;
  listener_ = std::make_unique<NoticeActions>(*this);
  bus_.connect(kService, kPath, kInterface, "ActionInvoked", listener_.get(), SLOT(invoked(uint, QString)));
}

}  // namespace quorlin::ui

#include "DesktopNotices.moc"
