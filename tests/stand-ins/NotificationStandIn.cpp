// notification-stand-in FILE: the desktop's notification server on the session bus of
// DBUS_SESSION_BUS_ADDRESS, for whole-process tests. Each Notify call is appended to FILE as one
// JSON line {"app","replaces","summary","body"} and answered with a new id. Prints "ready" once
// it owns org.freedesktop.Notifications; ends when its standard input closes.

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

const char* kInterface = R"(<node><interface name='org.freedesktop.Notifications'>
<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/></method>
<method name='GetCapabilities'><arg type='as' direction='out'/></method>
<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>
<arg type='s' direction='out'/><arg type='s' direction='out'/></method>
<method name='CloseNotification'><arg type='u' direction='in'/></method>
</interface></node>)";

std::string recordFile;
guint32 nextID = 1;
GMainLoop* loop = nullptr;

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
  std::string name = method;
  if (name == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces = 0;
    GVariant *actions, *hints;
    gint32 timeout = 0;
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    g_variant_unref(actions);
    g_variant_unref(hints);
    nlohmann::json line = {{"app", app}, {"replaces", replaces}, {"summary", summary}, {"body", body}};
    if (FILE* file = std::fopen(recordFile.c_str(), "a")) {
      std::fprintf(file, "%s\n", line.dump().c_str());
      std::fclose(file);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", nextID++));
  } else if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

const GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};

void onBus(GDBusConnection* connection, const gchar*, gpointer) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &kVTable,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void onName(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void onLost(GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(loop); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: notification-stand-in FILE\n");
    return 2;
  }
  recordFile = argv[1];
  loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, onBus, onName,
                 onLost, nullptr, nullptr);
  std::thread watcher([] {
    char buffer[64];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    g_main_loop_quit(loop);
  });
  watcher.detach();
  g_main_loop_run(loop);
  return 0;
}
