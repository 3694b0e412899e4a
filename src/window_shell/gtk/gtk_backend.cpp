#include "window_shell/gtk/gtk_backend.h"

#include "window_shell/gtk/gtk_app.h"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace kivo::window_shell {

namespace {

// GTK and WebKit ask the session bus with blocking calls that have no time limit (the accessibility
// bridge in gtk_init, the file-transfer portal when a view is made): a bus that accepts and never
// answers would hold the start for ever. The bus is asked first, within this limit; when it is silent,
// this process and its web processes are pointed at an address that fails at once.
constexpr std::chrono::milliseconds kSessionBusAnswerLimit { 2000 };

bool session_bus_answers(const std::string& address, std::chrono::milliseconds limit)
{
    struct Outcome {
        bool done = false;
        bool answered = false;
    };
    // Owned by the callback: on a silent bus it may come long after this function has returned.
    auto outcome = std::make_shared<Outcome>();
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    g_dbus_connection_new_for_address(
        address.c_str(), flags, nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
            GError* error = nullptr;
            if (GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error)) {
                (*held)->answered = true;
                g_object_unref(connection);
            }
            g_clear_error(&error);
            (*held)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!outcome->done && !timed_out)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return outcome->answered;
}

// A socket address nobody but root can make answer: connecting fails at once.
constexpr const char* kUnreachableBus = "unix:path=/dev/null";

void leave_out_a_silent_session_bus(const platform::Environment& environment)
{
    const auto address = environment.get("DBUS_SESSION_BUS_ADDRESS");
    if (!address || address->empty() || session_bus_answers(*address, kSessionBusAnswerLimit))
        return;
    std::fprintf(stderr,
        "the session bus did not answer within %lld ms: the desktop's services and accessibility are off for this "
        "run\n",
        static_cast<long long>(kSessionBusAnswerLimit.count()));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", kUnreachableBus, 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
}

class GtkBackend final : public Backend {
public:
    Result<std::unique_ptr<App>> build(AppParts parts) override
    {
        (void)gtk::catch_end_signals();
        leave_out_a_silent_session_bus(parts.environment);
        if (!gtk_init_check(nullptr, nullptr)) {
            // Name the display that was tried, so a wrong one is told from none at all.
            for (const char* variable : { "WAYLAND_DISPLAY", "DISPLAY" })
                if (const auto display = parts.environment.get(variable); display && !display->empty())
                    return fail("cannot open a display: GTK could not be initialised (" + std::string(variable) + "="
                        + *display + ")");
            return fail("cannot open a display: GTK could not be initialised (is DISPLAY set?)");
        }
        auto app = std::make_unique<gtk::GtkApp>(std::move(parts));
        KIVO_TRY(app->set_up());
        return std::unique_ptr<App>(std::move(app));
    }
};

} // namespace

void catch_end_signals()
{
    (void)gtk::catch_end_signals();
}

std::unique_ptr<Backend> make_gtk_backend()
{
    return std::make_unique<GtkBackend>();
}

} // namespace kivo::window_shell
