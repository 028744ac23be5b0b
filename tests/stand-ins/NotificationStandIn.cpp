// notification-stand-in FILE: the desktop's notification server on the session bus of
// DBUS_SESSION_BUS_ADDRESS, for whole-process tests. Each Notify call is appended to FILE as one
// JSON line {"app","replaces","icon","summary","body","actions","desktopEntry"} and answered with a
// new id. Prints "ready" once it owns org.freedesktop.Notifications; ends when its standard input
// closes. A line "click ID" on standard input is the user's click on notice ID: the server's
// ActionInvoked signal with the "default" action.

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
// Ids only grow and ignore the replaces argument: the first Notify gets 1, the second 2, even if
// it asked to replace 1.
guint32 nextID = 1;
GMainLoop* loop = nullptr;
// Null until onBus runs; the idle callback skips the signal while it is null.
GDBusConnection* bus = nullptr;

void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
  std::string name = method;
  if (name == "Notify") {
    const gchar *app, *icon, *summary, *body;
    guint32 replaces = 0;
    GVariant *actions, *hints;
    gint32 timeout = 0;
    // "&s" borrows strings that live only as long as parameters does, for this call; "@" takes new
    // references to actions and hints, released below.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    nlohmann::json actionList = nlohmann::json::array();
    GVariantIter actionIter;
    g_variant_iter_init(&actionIter, actions);
    // Actions are copied flat, in the order they were sent.
    for (const gchar* action = nullptr; g_variant_iter_next(&actionIter, "&s", &action);) actionList.push_back(action);
    const gchar* entry = nullptr;
    // A hint that is absent is recorded as an empty desktopEntry.
    bool hasEntry = g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    nlohmann::json line = {{"app", app},
                           {"replaces", replaces},
                           {"icon", icon},
                           {"summary", summary},
                           {"body", body},
                           {"actions", actionList},
                           {"desktopEntry", hasEntry ? entry : ""}};
    // Released only after line holds its own copies, since entry points into hints.
    g_variant_unref(actions);
    g_variant_unref(hints);
    // Opened and closed per call, so the line is written before the reply goes out and a test
    // holding the id can read it; if the file cannot be opened, the call still gets an id and
    // nothing is recorded.
    if (FILE* file = std::fopen(recordFile.c_str(), "a")) {
      std::fprintf(file, "%s\n", line.dump().c_str());
      std::fclose(file);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", nextID++));
  } else if (name == "GetCapabilities") {
    // Null-terminated, as the "^as" format needs.
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "tests", "1", "1.2"));
  } else {
    // CloseNotification is answered with an empty reply and leaves no record.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Only method calls are handled; no properties are served.
const GDBusInterfaceVTable kVTable = {onCall, nullptr, nullptr, {}};

void onBus(GDBusConnection* connection, const gchar*, gpointer) {
  bus = connection;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  // Runs before the name is acquired, so a client that sees the name already finds the object;
  // registration holds its own reference to the interface info, so the node can be released next.
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &kVTable,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

void onName(GDBusConnection*, const gchar*, gpointer) {
  // Printed only once the name is owned, so a test that waits for this line can send Notify at
  // once.
  std::printf("ready\n");
  std::fflush(stdout);
}

// Failing to get the name, or losing it, ends the loop and main returns 0.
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
    // A line longer than the buffer is read in pieces; pieces that do not parse are skipped.
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
      unsigned id = 0;
      // "click 5" gives id 5; any other line is ignored.
      if (std::sscanf(line, "click %u", &id) != 1) continue;
      // Sent from the loop's thread, which owns the connection.
      g_idle_add(
          [](gpointer data) -> gboolean {
            if (bus) {
              g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                            "org.freedesktop.Notifications", "ActionInvoked",
                                            g_variant_new("(us)", GPOINTER_TO_UINT(data), "default"), nullptr);
              // Flushed so the signal has left before the next input line or the end of the
              // process.
              g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            }
            // Runs once per click.
            return G_SOURCE_REMOVE;
          },
          GUINT_TO_POINTER(id));
    }
    // End of input quits the loop from this thread; main then returns.
    g_main_loop_quit(loop);
  });
  // Detached, so main can return while this thread is still blocked in fgets.
  watcher.detach();
  g_main_loop_run(loop);
  return 0;
}
