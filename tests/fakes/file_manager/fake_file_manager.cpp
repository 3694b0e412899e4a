// A stand-in for the desktop's file manager: owns org.freedesktop.FileManager1 on the session bus
// it is given and records every ShowItems call.
//   fake_file_manager <record file>
// Each call appends "ShowItems <uri> ... startup=<id>" to the record; "ready" is written to
// <record file>.ready once the name is owned.

#include <gio/gio.h>

#include <fstream>
#include <string>

namespace {

std::string g_record;

constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" name="uris" direction="in"/><arg type="s" name="startup" direction="in"/></method>
  </interface>
</node>)";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
    GDBusMethodInvocation* invocation, gpointer)
{
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    std::string line = method;
    const gchar* uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri))
        line += std::string(" ") + uri;
    g_variant_iter_free(uris);
    line += std::string(" startup=") + startup;
    std::ofstream(g_record, std::ios::app) << line << "\n";
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer)
{
    static const GDBusInterfaceVTable vtable = { on_call, nullptr, nullptr, { nullptr } };
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    g_dbus_connection_register_object(
        connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
}

void on_name(GDBusConnection*, const gchar*, gpointer)
{
    std::ofstream(g_record + ".ready") << "ready\n";
}

void on_lost(GDBusConnection*, const gchar*, gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 64;
    g_record = argv[1];
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
        on_lost, loop, nullptr);
    // Ends with its bus: losing the connection loses the name.
    g_main_loop_run(loop);
    return 0;
}
