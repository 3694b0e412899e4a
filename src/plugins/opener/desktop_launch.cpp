/*
 * Hands paths and URLs to the desktop's default handlers and asks the file manager to show an
 * item, all through asynchronous GIO calls on the main loop. Each request is a shared PendingCall
 * made by start_call, which also arms a timer for kDesktopCallLimit. GIO callbacks and the timer
 * each own a heap-held reference, so the call lives until the last of them lets go. Whichever
 * answers first reaches `done`; the other finds `done` empty and only drops its reference. Opening
 * settles the session bus with g_bus_get before launching, while revealing opens its own
 * connection to the address session_bus_address derives and then calls ShowItems.
 */
#include "plugins/opener/desktop_launch.h"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace kivo::window_shell {

namespace {

// The limit in whole seconds, for failure texts: 5000 ms reads "5 s", and integer division would
// make 5999 ms read "5 s" too.
const std::string kLimitText = std::to_string(kDesktopCallLimit.count() / 1000) + " s";

// One desktop call in flight: answered once, by GIO or by the time limit, whichever comes
// first. GIO's late answer after the limit only drops its reference.
struct PendingCall {
    // Cancelled by answer(), so any GIO step still running for this call stops once the call has
    // its answer.
    GCancellable* cancellable = g_cancellable_new();
    DesktopAnswer done;
    std::string late_text;
    // Id of the limit's source on the default main context; zero once it has fired or been
    // removed, so it is never removed twice.
    guint timer = 0;
    // Set only by show_in_file_manager; the destructor closes it, so the connection lasts as long
    // as the last reference to the call.
    GDBusConnection* bus = nullptr;

    PendingCall() = default;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall()
    {
        if (bus) {
            g_dbus_connection_close(bus, nullptr, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_object_unref(cancellable);
    }

    void answer(Status status)
    {
        if (!done)
            return;
        // `done` is cleared before it is called, so an answer that arrives while the callback runs
        // returns at the check above.
        auto answered = std::move(done);
        done = nullptr;
        if (timer != 0)
            g_source_remove(std::exchange(timer, 0));
        g_cancellable_cancel(cancellable);
        answered(std::move(status));
    }
};
using Pending = std::shared_ptr<PendingCall>;

// A reference handed to a GIO callback, and taken back there.
gpointer hold(const Pending& pending)
{
    // Each held copy must be released exactly once, by take_back in a GIO callback or by the timer
    // source's destroy notify.
    return new Pending(pending);
}
Pending take_back(gpointer data)
{
    auto* held = static_cast<Pending*>(data);
    Pending pending = std::move(*held);
    delete held;
    return pending;
}

Pending start_call(DesktopAnswer done, std::string late_text)
{
    auto pending = std::make_shared<PendingCall>();
    pending->done = std::move(done);
    pending->late_text = std::move(late_text);
    pending->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kDesktopCallLimit.count()),
        [](gpointer data) -> gboolean {
            // Only borrowed here: the destroy notify below deletes the held reference once the
            // source ends.
            auto& pending = *static_cast<Pending*>(data);
            // The source ends by returning, not through answer().
            pending->timer = 0;
            pending->answer(fail(pending->late_text));
            return G_SOURCE_REMOVE;
        },
        hold(pending), [](gpointer data) { delete static_cast<Pending*>(data); });
    return pending;
}

std::string error_text(GError* error, std::string_view otherwise)
{
    // Takes ownership of the error: its message is returned and the error freed; without one the
    // fallback text is used.
    std::string text = error ? error->message : std::string(otherwise);
    if (error)
        g_error_free(error);
    return text;
}

void launch_with_the_bus_settled(const std::string& uri, const Pending& pending)
{
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, pending->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            // A launch cancelled because the limit already answered still arrives here; answer()
            // then does nothing.
            auto pending = take_back(data);
            GError* error = nullptr;
            const gboolean launched = g_app_info_launch_default_for_uri_finish(result, &error);
            std::string text = error_text(error, "no default handler");
            pending->answer(launched ? Status {} : fail(text));
        },
        hold(pending));
}

// GIO's launch waits for the session bus first and, cancelled there, starts the application all
// the same: the bus is settled here, so that an open answered as failed at the limit never follows.
void launch_uri(const char* uri, DesktopAnswer done)
{
    auto pending = start_call(std::move(done), "the desktop did not open it within " + kLimitText);
    struct Launch {
        // Launch keeps its own copy of the URI because launch_default_for_path frees its buffer as
        // soon as launch_uri returns.
        Pending pending;
        std::string uri;
    };
    g_bus_get(
        G_BUS_TYPE_SESSION, pending->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
            // No bus at all is no reason not to open: GIO then starts the application itself.
            if (GDBusConnection* bus = g_bus_get_finish(result, nullptr))
                g_object_unref(bus);
            // The limit passed while the bus was being settled, so the launch is never started.
            if (!launch->pending->done)
                return;
            launch_with_the_bus_settled(launch->uri, launch->pending);
        },
        new Launch { pending, uri });
}

} // namespace

std::optional<std::string> session_bus_address(const platform::Environment& environment)
{
    if (const auto named = environment.get("DBUS_SESSION_BUS_ADDRESS")) {
        std::string kept;
        std::size_t start = 0;
        // `<=` lets the last entry through; a trailing ';' yields an empty entry that is skipped.
        // For "unix:path=/a;;autolaunch:" the entries are "unix:path=/a", "" and "autolaunch:",
        // and only "unix:path=/a" is kept.
        while (start <= named->size()) {
            const auto end = std::min(named->find(';', start), named->size());
            const std::string entry = named->substr(start, end - start);
            if (!entry.empty() && !entry.starts_with("autolaunch:"))
                kept += (kept.empty() ? "" : ";") + entry;
            start = end + 1;
        }
        if (!kept.empty())
            return kept;
    }
    // Reached also when every named entry was dropped. For XDG_RUNTIME_DIR "/run/u" the answer is
    // "unix:path=/run/u/bus", but only if that path is a socket; a failed stat counts as no
    // socket.
    const auto runtime = environment.get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty())
        return std::nullopt;
    const auto socket = std::filesystem::path(*runtime) / "bus";
    std::error_code ignored;
    if (!std::filesystem::is_socket(socket, ignored))
        return std::nullopt;
    return "unix:path=" + socket.string();
}

void launch_default_for_path(const std::filesystem::path& path, DesktopAnswer done)
{
    // An embedded NUL would cut the C string short, so such paths fail at once, before any timer
    // is armed.
    if (path.native().find('\0') != std::string::npos || !path.is_absolute())
        return done(fail("not an absolute path"));
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri)
        return done(fail(error_text(error, "not a local path")));
    launch_uri(uri, std::move(done));
    g_free(uri);
}

void launch_default_for_url(const std::string& url, DesktopAnswer done)
{
    // c_str() would end the URL at its first NUL, so such text is refused.
    if (url.find('\0') != std::string::npos)
        return done(fail("not a URL"));
    launch_uri(url.c_str(), std::move(done));
}

void show_in_file_manager(
    const std::filesystem::path& path, const platform::Environment& environment, DesktopAnswer done)
{
    const auto address = session_bus_address(environment);
    // No address means no bus is ever reached or started for the reveal.
    if (!address)
        return done(fail("no session bus"));
    if (path.native().find('\0') != std::string::npos || !path.is_absolute())
        return done(fail("not an absolute path"));
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri)
        return done(fail("not a local path"));
    struct Reveal {
        Pending pending;
        std::string uri;
    };
    // Armed only after the checks above, so those failures answer at once with no timer left
    // behind.
    auto pending = start_call(std::move(done), "the file manager did not answer within " + kLimitText);
    // A connection of its own to the environment's bus, not GLib's shared one, which would read
    // the process's variables and may start a bus.
    g_dbus_connection_new_for_address(
        address->c_str(),
        GDBusConnectionFlags(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, pending->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
            GError* error = nullptr;
            GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
            // Cancellation by the limit ends here too; answer() then does nothing.
            if (!bus)
                return reveal->pending->answer(fail(error_text(error, "no session bus")));
            // Stored before the check below so that the destructor closes the connection in either
            // case.
            reveal->pending->bus = bus;
            // Past the limit already: the connection closes with the call.
            if (!reveal->pending->done)
                return;
            // A NULL-terminated array for the "^as" argument, holding the single item's URI; an
            // empty string fills the call's second argument.
            const gchar* items[] = { reveal->uri.c_str(), nullptr };
            g_dbus_connection_call(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                static_cast<gint>(kDesktopCallLimit.count()), reveal->pending->cancellable,
                [](GObject* source, GAsyncResult* result, gpointer data) {
                    auto pending = take_back(data);
                    GError* error = nullptr;
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                    if (reply)
                        g_variant_unref(reply);
                    pending->answer(error ? fail(error_text(error, "")) : Status {});
                },
                hold(reveal->pending));
        },
        new Reveal { pending, uri });
    g_free(uri);
}

} // namespace kivo::window_shell
