#include "QuorlinAgent/apps/UpdateNotifier.h"

#include <gio/gio.h>

#include "QuorlinAgent/apps/AppsTexts.h"
#include "QuorlinAgent/platform/Error.h"
#include "QuorlinAgent/platform/Tasks.h"

namespace quorlin::apps {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// A notification service that does not answer within this is treated as absent.
constexpr int kCallTimeoutMilliseconds = 3000;
// The icon and desktop entry `make install` gives the agent.
constexpr const char* kIcon = "com.quorlin.agent";
constexpr const char* kDesktopEntry = "com.quorlin.agent";

class DesktopNotifications : public UserNotifications {
 public:
  bool requestAuthorization() override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMilliseconds, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      g_clear_error(&error);
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  void add(const std::string& identifier, const std::string& title, const std::string& body) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) throw failure(error);
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The notice's identity travels as a hint, so a service or a test can tell builds apart.
    g_variant_builder_add(&hints, "{sv}", "x-quorlin-identifier", g_variant_new_string(identifier.c_str()));
    // The server shows the agent's icon and groups the notice under its desktop entry.
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
    GVariant* parameters =
        g_variant_new("(susssasa{sv}i)", "Quorlin", 0u, kIcon, title.c_str(), body.c_str(), nullptr, &hints, -1);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kService, kPath, kInterface, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMilliseconds, nullptr, &error);
    g_object_unref(bus);
    if (!reply) throw failure(error);
    g_variant_unref(reply);
  }

 private:
  static platform::Error failure(GError* error) {
    std::string message = error ? error->message : "no session bus";
    g_clear_error(&error);
    return platform::Error(UpdateNotifier::kErrorDomain, 1, message);
  }
};

}  // namespace

namespace UpdateNotifier {

std::shared_ptr<UserNotifications> desktop() { return std::make_shared<DesktopNotifications>(); }

void post(bool granted, UpdatableApp app, const AppcastItem& item, UserNotifications& centre,
          const platform::LogFunction& log) {
  if (!granted) {
    if (log) log(std::string(texts::kNotAuthorized));
    return;
  }
  std::string title = std::string(displayName(app)) + " " + item.shortVersion + std::string(texts::kNoticeTitleSuffix);
  std::string identifier = "update." + std::string(rawValue(app)) + "." + std::to_string(item.build);
  try {
    centre.add(identifier, title, std::string(texts::kNoticeBody));
  } catch (const std::exception& error) {
    if (log) log(std::string(texts::kAddFailed) + error.what());
  }
}

std::function<void(UpdatableApp, const AppcastItem&)> notifyFunction(const std::shared_ptr<UserNotifications>& centre,
                                                                     const platform::LogFunction& log) {
  return [centre, log](UpdatableApp app, const AppcastItem& item) {
    platform::TaskPool::shared().spawnDetached(
        [centre, log, app, item](std::stop_token) { post(centre->requestAuthorization(), app, item, *centre, log); });
  };
}

}  // namespace UpdateNotifier
}  // namespace quorlin::apps
