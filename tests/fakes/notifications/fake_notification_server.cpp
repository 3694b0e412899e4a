// A stand-in for the desktop's notification server: owns org.freedesktop.Notifications on the
// session bus it is given and records every call, one line each on standard output.
//   fake_notification_server [--silent]
// Lines: "ready" once the name is owned; "Notify app=<a> replaces=<n> icon=<i> summary=<s>
// body=<b> timeout=<t> -> <id>"; "CloseNotification <id>"; "Dismissed <id>" for each open
// notification when a line "dismiss" comes on standard input (the user dismissing them all). CloseNotification and a
// dismissal emit NotificationClosed (reasons 3 and 2). --silent records Notify but never answers.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <set>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterfaceName = "org.freedesktop.Notifications";

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

struct Server {
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    bool silent = false;
    guint32 next_id = 1;
    std::set<guint32> open;
    std::string input;
};

void record(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void emit_closed(Server& server, guint32 id, guint32 reason)
{
    g_dbus_connection_emit_signal(server.connection, nullptr, kPath, kInterfaceName, "NotificationClosed",
        g_variant_new("(uu)", id, reason), nullptr);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer data)
{
    auto& server = *static_cast<Server*>(data);
    const std::string name = method;
    if (name == "Notify") {
        const gchar* app = nullptr;
        guint32 replaces = 0;
        const gchar* icon = nullptr;
        const gchar* summary = nullptr;
        const gchar* body = nullptr;
        gint32 timeout = 0;
        g_variant_get(
            parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr, &timeout);
        // An id that is still open is replaced; any other becomes a new notification.
        const guint32 id = server.open.contains(replaces) ? replaces : server.next_id++;
        server.open.insert(id);
        record(std::string("Notify app=") + app + " replaces=" + std::to_string(replaces) + " icon=" + icon
            + " summary=" + summary + " body=" + body + " timeout=" + std::to_string(timeout) + " -> "
            + std::to_string(id));
        if (server.silent) {
            // Kept, never answered: the caller's own timeout must end its wait.
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
        guint32 id = 0;
        g_variant_get(parameters, "(u)", &id);
        record("CloseNotification " + std::to_string(id));
        if (server.open.erase(id) != 0)
            emit_closed(server, id, 3);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
        const gchar* capabilities[] = { "body", nullptr };
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
    } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "kivo", "1", "1.2"));
    }
}

void dismiss_all(Server& server)
{
    for (guint32 id : server.open) {
        record("Dismissed " + std::to_string(id));
        emit_closed(server, id, 2);
    }
    server.open.clear();
}

gboolean on_input(gint fd, GIOCondition, gpointer data)
{
    auto& server = *static_cast<Server*>(data);
    char chunk[256];
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0)
        return G_SOURCE_REMOVE;
    server.input.append(chunk, static_cast<std::size_t>(got));
    for (auto end = server.input.find('\n'); end != std::string::npos; end = server.input.find('\n')) {
        const std::string line = server.input.substr(0, end);
        server.input.erase(0, end + 1);
        if (line == "dismiss" && server.connection)
            dismiss_all(server);
    }
    return G_SOURCE_CONTINUE;
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer data)
{
    auto& server = *static_cast<Server*>(data);
    server.connection = connection;
    static const GDBusInterfaceVTable vtable = { on_call, nullptr, nullptr, { nullptr } };
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, data, nullptr, nullptr);
    g_dbus_node_info_unref(node);
}

void on_name(GDBusConnection*, const gchar*, gpointer)
{
    record("ready");
}

void on_lost(GDBusConnection*, const gchar*, gpointer data)
{
    g_main_loop_quit(static_cast<Server*>(data)->loop);
}

} // namespace

int main(int argc, char** argv)
{
    Server server;
    if (argc == 2 && std::string(argv[1]) == "--silent")
        server.silent = true;
    else if (argc != 1)
        return 64;
    server.loop = g_main_loop_new(nullptr, FALSE);
    g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, &server);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
        on_lost, &server, nullptr);
    // Ends with its bus: losing the connection loses the name.
    g_main_loop_run(server.loop);
    return 0;
}
