#include "window_shell/plugins/desktop_launch.h"

#include <gio/gio.h>

namespace kivo::window_shell {

namespace {

constexpr int kFileManagerTimeoutMs = 5000;

Status launch_uri(const char* uri)
{
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    std::string text = error ? error->message : "no default handler";
    if (error)
        g_error_free(error);
    if (!launched)
        return fail(text);
    return {};
}

// Only an address given, or the user's bus at its standard place: never let GLib start a bus.
bool has_session_bus(const platform::Environment& environment)
{
    if (auto address = environment.get("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
        return true;
    auto runtime = environment.get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty())
        return false;
    std::error_code ignored;
    return std::filesystem::is_socket(std::filesystem::path(*runtime) / "bus", ignored);
}

} // namespace

Status launch_default_for_path(const std::filesystem::path& path)
{
    if (path.native().find('\0') != std::string::npos || !path.is_absolute())
        return fail("not an absolute path");
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "not a local path";
        if (error)
            g_error_free(error);
        return fail(text);
    }
    Status launched = launch_uri(uri);
    g_free(uri);
    return launched;
}

Status launch_default_for_url(const std::string& url)
{
    if (url.find('\0') != std::string::npos)
        return fail("not a URL");
    return launch_uri(url.c_str());
}

Status show_in_file_manager(const std::filesystem::path& path, const platform::Environment& environment)
{
    if (!has_session_bus(environment))
        return fail("no session bus");
    if (path.native().find('\0') != std::string::npos || !path.is_absolute())
        return fail("not an absolute path");
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri)
        return fail("not a local path");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    Status shown;
    if (bus) {
        const gchar* items[] = { uri, nullptr };
        GVariant* reply
            = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
        if (reply)
            g_variant_unref(reply);
        g_object_unref(bus);
    }
    if (error) {
        shown = fail(std::string(error->message));
        g_error_free(error);
    }
    g_free(uri);
    return shown;
}

} // namespace kivo::window_shell
