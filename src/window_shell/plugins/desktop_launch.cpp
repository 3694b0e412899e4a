/*
 * Opens files, folders and URLs with the desktop's default handlers through GIO, and asks a file
 * manager over D-Bus to show an item. Paths must be absolute and free of NUL bytes, and are turned
 * into file URLs before launch_uri hands them to GIO. show_in_file_manager finds a bus with
 * session_bus_address, opens a private connection, makes one call with a 5000 ms timeout, then
 * closes it. Every GLib error is copied into a failing Status before it is freed.
 */
#include "window_shell/plugins/desktop_launch.h"

#include <gio/gio.h>

#include <algorithm>

namespace kivo::window_shell {

namespace {

constexpr int kFileManagerTimeoutMs = 5000;

Status launch_uri(const char* uri)
{
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    // A failed launch that reports no error reads "no default handler".
    std::string text = error ? error->message : "no default handler";
    if (error)
        g_error_free(error);
    if (!launched)
        return fail(text);
    return {};
}

} // namespace

std::optional<std::string> session_bus_address(const platform::Environment& environment)
{
    if (const auto named = environment.get("DBUS_SESSION_BUS_ADDRESS")) {
        std::string kept;
        std::size_t start = 0;
        // Keeps each non-empty entry that is not "autolaunch:", so
        // "unix:path=/x;autolaunch:;tcp:host=h" becomes "unix:path=/x;tcp:host=h". An empty final
        // entry moves start past the size and ends the loop.
        while (start <= named->size()) {
            const auto end = std::min(named->find(';', start), named->size());
            const std::string entry = named->substr(start, end - start);
            if (!entry.empty() && !entry.starts_with("autolaunch:"))
                kept += (kept.empty() ? "" : ";") + entry;
            start = end + 1;
        }
        // When nothing is left, the runtime folder's socket is tried.
        if (!kept.empty())
            return kept;
    }
    const auto runtime = environment.get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty())
        return std::nullopt;
    const auto socket = std::filesystem::path(*runtime) / "bus";
    std::error_code ignored;
    // An error while checking counts as no socket.
    if (!std::filesystem::is_socket(socket, ignored))
        return std::nullopt;
    return "unix:path=" + socket.string();
}

Status launch_default_for_path(const std::filesystem::path& path)
{
    // A NUL byte would cut the C string GIO receives, so such paths are refused.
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
    const auto address = session_bus_address(environment);
    if (!address)
        return fail("no session bus");
    if (path.native().find('\0') != std::string::npos || !path.is_absolute())
        return fail("not an absolute path");
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri)
        return fail("not a local path");
    GError* error = nullptr;
    // A connection of its own to the environment's bus, not GLib's shared one, which would read
    // the process's variables and may start a bus.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address->c_str(),
        GDBusConnectionFlags(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    Status shown;
    if (bus) {
        const gchar* items[] = { uri, nullptr };
        GVariant* reply
            = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", items, ""), nullptr,
                G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
        if (reply)
            g_variant_unref(reply);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    // error comes from either the failed connection or the failed call; with no error the default
    // Status is success.
    if (error) {
        shown = fail(std::string(error->message));
        g_error_free(error);
    }
    g_free(uri);
    return shown;
}

} // namespace kivo::window_shell
