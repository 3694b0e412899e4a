/*
 * Shows desktop notifications through the freedesktop notification server on the session D-Bus and
 * keeps a list of the ones this app has shown. The shared Server opens one GDBus connection on
 * first use, queues callers while it connects and bounds the attempt with a timer. It sends Notify
 * and CloseNotification asynchronously and answers each call from its reply. The list of shown
 * notifications grows on Notify replies and shrinks on CloseNotification replies and on
 * NotificationClosed signals from the name's owner; it empties when that owner leaves the bus. The
 * command handlers bind arguments, keep a shared copy of the call and answer it when the reply
 * comes, and an Exit run event ends the server, failing whatever waits.
 */
#include "plugins/notification/notification.h"

#include "plugins/opener/desktop_launch.h"

#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"

#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kivo::window_shell {

namespace {

using Json = nlohmann::ordered_json;
using Answer = Result<Json>;

// The well-known name, object path and interface of the freedesktop notification server.
constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Answer of every call that meets an ended server, whether refused at once or cancelled in flight.
constexpr std::string_view kAppEnded = "the app has ended";
constexpr std::string_view kGranted = "granted";
// Lets the server decide how long a notification stays.
constexpr gint32 kServerChoosesExpiry = -1;

// Binding of one `notify` or `show` body or one `batch` element.
struct NotificationRequest {
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> icon;
    // A notification of ours that this one replaces.
    std::optional<std::uint32_t> id;
};

// A notification this app has shown and not yet seen closed; id is the one the server returned.
struct ActiveNotification {
    std::uint32_t id = 0;
    std::string title;
    std::optional<std::string> body;
};

// `title` is required; `body`, `icon` and `id` may be absent, and an absent body or icon is later
// sent as an empty text.
[[nodiscard]] Result<NotificationRequest> bind_request(std::string_view command, const InvokeBody& body)
{
    const ArgumentBinder arguments(command, body);
    NotificationRequest request;
    KIVO_ASSIGN_OR_RETURN(request.title, arguments.text("title"));
    KIVO_ASSIGN_OR_RETURN(request.body, arguments.optional_text("body"));
    KIVO_ASSIGN_OR_RETURN(request.icon, arguments.optional_text("icon"));
    KIVO_ASSIGN_OR_RETURN(request.id, arguments.optional_unsigned32("id"));
    return request;
}

// Whether a missing list is an error or means that no list was given.
enum class Presence { Required, Optional };

// The elements of the array under `key`; none when an optional key is absent or null.
[[nodiscard]] Result<std::optional<std::vector<nlohmann::json>>> bind_list(
    std::string_view command, const InvokeBody& body, std::string_view key, Presence presence)
{
    const ArgumentBinder arguments(command, body);
    // Only an object body with the key absent or null counts as no list; any other body goes on to
    // the binder, which reports what is wrong.
    if (presence == Presence::Optional) {
        const auto* object = std::get_if<nlohmann::json>(&body);
        if (object && object->is_object()
            && (!object->contains(std::string(key)) || object->at(std::string(key)).is_null()))
            return std::optional<std::vector<nlohmann::json>> {};
    }
    KIVO_ASSIGN_OR_RETURN(auto value, arguments.value(key));
    // A present non-array value is refused with a message worded like the binder's own.
    if (!value.is_array())
        return fail("invalid args `" + std::string(key) + "` for command `" + std::string(command)
            + "`: invalid type: " + describe_json_value(value) + ", expected a sequence");
    // The elements are copied out so each can be bound as its own body.
    return std::optional<std::vector<nlohmann::json>>(std::vector<nlohmann::json>(value.begin(), value.end()));
}

// The error's message without the D-Bus error name that GDBus puts before a remote one.
std::string error_text(const GError* error)
{
    // The caller's error is left untouched: the remote-name prefix is stripped from a copy, which
    // is freed once its message is taken.
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = copy->message;
    g_error_free(copy);
    return text;
}

using ConnectionRef = std::shared_ptr<GDBusConnection>;

// Takes a new reference that the last shared copy releases, so a chain of closes keeps its
// connection even if the server drops it meanwhile.
ConnectionRef hold(GDBusConnection* connection)
{
    return ConnectionRef(
        G_DBUS_CONNECTION(g_object_ref(connection)), [](GDBusConnection* held) { g_object_unref(held); });
}

} // namespace

// The connection to the session bus, the notifications shown through it, and every call in
// flight. Main thread only.
class NotificationPlugin::Server : public std::enable_shared_from_this<Server> {
public:
    using Connected = std::function<void(Result<GDBusConnection*>)>;
    using Reply = std::function<void(Result<GVariant*>)>;

    // m_cancellable is passed to every D-Bus call; once end() cancels it, it stays cancelled.
    explicit Server(NotificationSettings settings)
        : m_settings(settings)
        , m_cancellable(g_cancellable_new())
    {
    }

    // CallBox holds a strong reference, so this runs only after every call's reply has been
    // handled; pending connection attempts hold only weak ones and find the server gone.
    ~Server()
    {
        stop_connecting();
        drop_connection();
        g_cancellable_cancel(m_cancellable);
        g_object_unref(m_cancellable);
    }

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // At Exit: every call in flight is cancelled and nothing new starts.
    void end()
    {
        // m_ended makes with_connection refuse new work and makes a late on_connected discard its
        // connection; calls in flight fail through the cancellation with kAppEnded, and queued
        // waiters are failed right here.
        m_ended = true;
        g_cancellable_cancel(m_cancellable);
        stop_connecting();
        answer_waiting(fail(std::string(kAppEnded)));
    }

    // Sends Notify once a connection is available and answers the server's id as JSON; a failure
    // to connect or a failed call answers its text instead.
    void show(const platform::Environment& environment, std::string app_name, NotificationRequest request,
        std::function<void(Answer)> done)
    {
        with_connection(environment,
            [self = shared_from_this(), app_name = std::move(app_name), request = std::move(request),
                done = std::move(done)](Result<GDBusConnection*> connection) mutable {
                if (!connection)
                    return done(fail(std::move(connection.error())));
                // Only a notification of ours is replaced, never one of another program.
                const std::uint32_t replaces = request.id && self->find(*request.id) ? *request.id : 0;
                // Arguments follow Notify's signature: app name, id to replace (0 for a new one,
                // so id 7 is passed only when 7 is in m_active), icon, summary, body, no actions,
                // no hints, and expiry -1.
                GVariant* parameters
                    = g_variant_new("(susss@as@a{sv}i)", app_name.c_str(), replaces, request.icon.value_or("").c_str(),
                        request.title.c_str(), request.body.value_or("").c_str(), g_variant_new_strv(nullptr, 0),
                        g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), kServerChoosesExpiry);
                self->call(*connection, "Notify", parameters, G_VARIANT_TYPE("(u)"),
                    [self, request = std::move(request), done = std::move(done)](Result<GVariant*> reply) {
                        if (!reply)
                            return done(fail(std::move(reply.error())));
                        guint32 id = 0;
                        g_variant_get(*reply, "(u)", &id);
                        // When the server reused a replaced id, the existing entry is updated
                        // rather than listed twice.
                        self->remember(id, request);
                        done(Json(id));
                    });
            });
    }

    // Closes the notifications of ours among `ids`, one after another; the others are passed over.
    void close(
        const platform::Environment& environment, std::vector<std::uint32_t> ids, std::function<void(Status)> done)
    {
        // Ids not in m_active are dropped first; if none remain, done gets success without
        // touching the bus.
        std::erase_if(ids, [this](std::uint32_t id) { return !find(id); });
        if (ids.empty())
            return done({});
        with_connection(environment,
            [self = shared_from_this(), ids = std::move(ids), done = std::move(done)](
                Result<GDBusConnection*> connection) mutable {
                if (!connection)
                    return done(fail(std::move(connection.error())));
                self->close_each(hold(*connection), std::move(ids), 0, std::move(done));
            });
    }

    // Listed in the order first shown, with body null when absent, such as
    // [{"id":3,"title":"Hi","body":null}].
    [[nodiscard]] Json active() const
    {
        Json list = Json::array();
        for (const auto& shown : m_active)
            list.push_back(Json { { "id", shown.id }, { "title", shown.title },
                { "body", shown.body ? Json(*shown.body) : Json(nullptr) } });
        return list;
    }

    // Used by remove_active when no list is given.
    [[nodiscard]] std::vector<std::uint32_t> active_ids() const
    {
        std::vector<std::uint32_t> ids;
        for (const auto& shown : m_active)
            ids.push_back(shown.id);
        return ids;
    }

private:
    // Given to the connect callback and to the timer of one attempt: the weak pointer lets the
    // server go first, and the number tells a stale attempt from the current one.
    struct Attempt {
        std::weak_ptr<Server> server;
        std::uint64_t number = 0;
    };
    // Owned by one D-Bus call until on_reply deletes it; its strong pointer keeps the server alive
    // for that call.
    struct CallBox {
        std::shared_ptr<Server> server;
        Reply done;
    };

    ActiveNotification* find(std::uint32_t id)
    {
        for (auto& shown : m_active)
            if (shown.id == id)
                return &shown;
        return nullptr;
    }

    void remember(std::uint32_t id, const NotificationRequest& request)
    {
        ActiveNotification* shown = find(id);
        if (!shown)
            shown = &m_active.emplace_back();
        *shown = { id, request.title, request.body };
    }

    void forget(std::uint32_t id)
    {
        std::erase_if(m_active, [id](const ActiveNotification& shown) { return shown.id == id; });
    }

    void close_each(
        ConnectionRef connection, std::vector<std::uint32_t> ids, std::size_t next, std::function<void(Status)> done)
    {
        // Steps through `ids` by index, one reply at a time: for [3, 5] it closes 3, forgets it,
        // closes 5, forgets it, then reaches next == 2 and reports success. The first failure ends
        // the chain, leaving later ids open and still listed.
        if (next == ids.size())
            return done({});
        const std::uint32_t id = ids[next];
        call(connection.get(), "CloseNotification", g_variant_new("(u)", id), nullptr,
            [self = shared_from_this(), connection, ids = std::move(ids), next, done = std::move(done)](
                Result<GVariant*> reply) mutable {
                if (!reply)
                    return done(fail(std::move(reply.error())));
                // The server also says NotificationClosed; a server that does not still closed it.
                self->forget(ids[next]);
                self->close_each(connection, std::move(ids), next + 1, std::move(done));
            });
    }

    // With a call_timeout of 5000 ms this reads "The session bus did not answer within 5000 ms".
    [[nodiscard]] std::string timeout_text(std::string_view who) const
    {
        return "The " + std::string(who) + " did not answer within " + std::to_string(m_settings.call_timeout.count())
            + " ms";
    }

    [[nodiscard]] std::string failure_text(const GError* error, std::string_view who) const
    {
        // m_cancellable is cancelled only by end() and the destructor, so a cancelled call reads
        // as the app having ended.
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return std::string(kAppEnded);
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
            return timeout_text(who);
        return "The " + std::string(who) + " failed: " + error_text(error);
    }

    void call(GDBusConnection* connection, const char* method, GVariant* parameters, const GVariantType* reply_type,
        Reply done)
    {
        // Freed by on_reply, which GIO calls once for every call, cancelled or not.
        auto* box = new CallBox { shared_from_this(), std::move(done) };
        // The timeout is in milliseconds, and the call consumes the parameters' floating
        // reference.
        g_dbus_connection_call(connection, kBusName, kObjectPath, kInterface, method, parameters, reply_type,
            G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(m_settings.call_timeout.count()), m_cancellable, on_reply, box);
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<CallBox> box(static_cast<CallBox*>(data));
        GError* error = nullptr;
        // The reply is owned here; done must copy what it needs, since the reply is unreferenced
        // right after it returns.
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            std::string text = box->server->failure_text(error, "notification server");
            g_error_free(error);
            box->done(fail(std::move(text)));
            return;
        }
        box->done(reply);
        g_variant_unref(reply);
    }

    void with_connection(const platform::Environment& environment, Connected then)
    {
        // Order: refuse after end(), replace a connection the bus has closed, reuse a live one,
        // fail without a session bus address, else queue behind one shared attempt.
        if (m_ended)
            return then(fail(std::string(kAppEnded)));
        if (m_connection && g_dbus_connection_is_closed(m_connection))
            drop_connection();
        if (m_connection)
            return then(m_connection);
        const auto address = session_bus_address(environment);
        if (!address)
            return then(fail(std::string(kNoSessionBus)));
        // Every caller queues; only the first starts an attempt, and all are answered together by
        // answer_waiting.
        m_waiting.push_back(std::move(then));
        if (m_connecting)
            return;
        m_connecting = g_cancellable_new();
        // A new number per attempt, so callbacks of an abandoned attempt can be told apart.
        const std::uint64_t number = ++m_attempt;
        // Authenticates as a client and registers as a message bus connection.
        g_dbus_connection_new_for_address(address->c_str(),
            static_cast<GDBusConnectionFlags>(
                G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, m_connecting, on_connected, new Attempt { weak_from_this(), number });
        // Connecting has no timeout of its own: a bus that never answers must not hold the calls.
        m_connect_timer = g_timeout_source_new(static_cast<guint>(m_settings.call_timeout.count()));
        // The timer owns its own Attempt, freed by this destroy notify when the source is
        // destroyed or removed.
        g_source_set_callback(m_connect_timer, on_connect_timeout, new Attempt { weak_from_this(), number },
            [](gpointer data) { delete static_cast<Attempt*>(data); });
        // Attached to the thread-default main context, the one the server runs on.
        g_source_attach(m_connect_timer, g_main_context_get_thread_default());
    }

    static void on_connected(GObject*, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<Attempt> attempt(static_cast<Attempt*>(data));
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        auto server = attempt->server.lock();
        // A result is stale when the server is gone or ended, when the timer already gave up on
        // this attempt and bumped the number, or when stop_connecting cancelled it; its
        // connection, if any, is closed and released.
        if (!server || server->m_ended || attempt->number != server->m_attempt || !server->m_connecting) {
            if (connection) {
                g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
                g_object_unref(connection);
            }
            g_clear_error(&error);
            return;
        }
        // Cancels the timer before answering, so the waiters are answered once.
        server->stop_connecting();
        if (!connection) {
            std::string text = server->failure_text(error, "session bus");
            g_error_free(error);
            server->answer_waiting(fail(std::move(text)));
            return;
        }
        server->adopt(connection);
        // adopt() keeps the reference from _finish, which drop_connection releases.
        server->answer_waiting(connection);
    }

    static gboolean on_connect_timeout(gpointer data)
    {
        auto* attempt = static_cast<Attempt*>(data);
        auto server = attempt->server.lock();
        if (server && attempt->number == server->m_attempt && server->m_connecting) {
            // The late answer of this attempt is dropped when it comes.
            ++server->m_attempt;
            server->stop_connecting();
            // Every queued caller gets the timeout text; the next call starts a fresh attempt.
            server->answer_waiting(fail(server->timeout_text("session bus")));
        }
        return G_SOURCE_REMOVE;
    }

    void stop_connecting()
    {
        // Destroying the timer also frees its Attempt through the destroy notify.
        if (m_connect_timer) {
            g_source_destroy(m_connect_timer);
            g_source_unref(m_connect_timer);
            m_connect_timer = nullptr;
        }
        if (m_connecting) {
            // A cancelled connect still calls on_connected, which finds m_connecting null and
            // discards the result.
            g_cancellable_cancel(m_connecting);
            g_object_unref(m_connecting);
            m_connecting = nullptr;
        }
    }

    void answer_waiting(const Result<GDBusConnection*>& connection)
    {
        // The queue is moved out before calling, so a waiter that queues again lands in a fresh
        // queue instead of the one being walked; clear() gives the moved-from vector a known empty
        // state.
        auto waiting = std::move(m_waiting);
        m_waiting.clear();
        for (auto& then : waiting)
            then(connection);
    }

    void adopt(GDBusConnection* connection)
    {
        m_connection = connection;
        // So that the bus closing does not end the process; a closed connection is noticed and
        // replaced by with_connection.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        // Each registration gets its own weak box, freed by its own destroy notify, so neither
        // keeps the server alive.
        const auto box = [this] { return new std::weak_ptr<Server>(weak_from_this()); };
        const GDestroyNotify free_box = [](gpointer data) { delete static_cast<std::weak_ptr<Server>*>(data); };
        // Listens for NotificationClosed on the server's path and interface; on_closed filters the
        // sender.
        m_closed_subscription = g_dbus_connection_signal_subscribe(connection, kBusName, kInterface,
            "NotificationClosed", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_closed, box(), free_box);
        // Tracks the unique name that owns the notification service, which on_closed compares
        // senders against.
        m_owner_watch = g_bus_watch_name_on_connection(
            connection, kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_owner, on_owner_gone, box(), free_box);
    }

    void drop_connection()
    {
        if (!m_connection)
            return;
        // m_active is left as it is here.
        g_dbus_connection_signal_unsubscribe(m_connection, m_closed_subscription);
        g_bus_unwatch_name(m_owner_watch);
        g_dbus_connection_close(m_connection, nullptr, nullptr, nullptr);
        g_object_unref(m_connection);
        m_connection = nullptr;
        // Without a connection there is no known owner, so no NotificationClosed is accepted until
        // on_owner runs again.
        m_owner.reset();
    }

    static std::shared_ptr<Server> unbox(gpointer data) { return static_cast<std::weak_ptr<Server>*>(data)->lock(); }

    static void on_closed(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
        GVariant* parameters, gpointer data)
    {
        auto server = unbox(data);
        // Anyone on the bus may send us a signal of this name; only the server's counts.
        if (!server || !sender || !server->m_owner || *server->m_owner != sender
            || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
            return;
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        server->forget(id);
    }

    static void on_owner(GDBusConnection*, const gchar*, const gchar* owner, gpointer data)
    {
        // owner is the unique name of the current owner.
        if (auto server = unbox(data))
            server->m_owner = owner;
    }

    static void on_owner_gone(GDBusConnection*, const gchar*, gpointer data)
    {
        // A server that goes takes its notifications along.
        if (auto server = unbox(data)) {
            server->m_owner.reset();
            server->m_active.clear();
        }
    }

    NotificationSettings m_settings;
    GCancellable* m_cancellable = nullptr;
    GDBusConnection* m_connection = nullptr;
    guint m_closed_subscription = 0;
    guint m_owner_watch = 0;
    // Unique bus name of the service owner, empty while none is known.
    std::optional<std::string> m_owner;
    GCancellable* m_connecting = nullptr;
    GSource* m_connect_timer = nullptr;
    // Number of the current connection attempt; bumped on each start and on timeout.
    std::uint64_t m_attempt = 0;
    // Callers waiting for the connection in progress.
    std::vector<Connected> m_waiting;
    std::vector<ActiveNotification> m_active;
    bool m_ended = false;
};

namespace {

// The name sent as Notify's app name: the product name, or the identifier when there is none.
std::string app_name(const App& app)
{
    const auto& config = app.context().config;
    return config.product_name.value_or(config.identifier);
}

// Shows the requests one after another; answers their ids, or the first failure, after which
// nothing more is sent.
void show_all(std::shared_ptr<NotificationPlugin::Server> server, std::shared_ptr<GroupCall> call,
    std::vector<NotificationRequest> requests, Json ids)
{
    // ids doubles as progress: its size is the index of the next request, so three requests answer
    // [a, b, c] after three replies. A failure answers that error alone, and the notifications
    // already shown stay up.
    if (ids.size() == requests.size()) {
        call->answer(std::move(ids));
        return;
    }
    // Copied, since the vector itself moves into the callback below.
    auto request = requests[ids.size()];
    server->show(call->app.environment(), app_name(call->app), std::move(request),
        [server, call, requests = std::move(requests), ids = std::move(ids)](Answer id) mutable {
            if (!id)
                return call->answer(std::move(id));
            ids.push_back(std::move(*id));
            show_all(server, call, std::move(requests), std::move(ids));
        });
}

} // namespace

NotificationPlugin::NotificationPlugin(NotificationSettings settings)
    : m_server(std::make_shared<Server>(settings))
{
}

NotificationPlugin::~NotificationPlugin()
{
    // Fails queued callers and cancels calls in flight, so each pending call still gets an answer.
    m_server->end();
}

void NotificationPlugin::on_run_event(App&, const RunEvent& event)
{
    // Exit ends the server early; the second end() from the destructor finds nothing left to stop.
    if (event.kind() == RunEventKind::Exit)
        m_server->end();
}

void NotificationPlugin::add_group_commands(GroupCommands& groups)
{
    const auto server = m_server;
    // Shared by `notify` and `show`.
    const auto show_one = [server](GroupCall& call) {
        auto request = bind_request(call.command, call.invoke.body);
        if (!request)
            return call.answer(fail(std::move(request.error())));
        // The call is copied into a shared pointer so the reply callback, which may run long after
        // this returns, can still answer it.
        auto pending = std::make_shared<GroupCall>(call);
        server->show(call.app.environment(), app_name(call.app), std::move(*request),
            [pending](Answer id) { pending->answer(std::move(id)); });
    };
    groups.add(kName, "notify", show_one);
    groups.add(kName, "show", show_one);
    groups.add(kName, "batch", [server](GroupCall& call) {
        // Required: a null or non-array list is refused rather than taken as an empty batch.
        auto list = bind_list(call.command, call.invoke.body, "notifications", Presence::Required);
        if (!list)
            return call.answer(fail(std::move(list.error())));
        std::vector<NotificationRequest> requests;
        // Every element is bound before any is shown.
        for (const auto& element : **list) {
            // Each element is bound as if it were its own body, so an error names `title` or
            // another key within it.
            auto request = bind_request(call.command, InvokeBody(element));
            if (!request)
                return call.answer(fail(std::move(request.error())));
            requests.push_back(std::move(*request));
        }
        // An empty list answers [] at once without connecting.
        show_all(server, std::make_shared<GroupCall>(call), std::move(requests), Json::array());
    });
    // Answered from the local list, without asking the server.
    groups.add_sync(kName, "get_active", [server](GroupCall&) -> Answer { return server->active(); });
    groups.add(kName, "remove_active", [server](GroupCall& call) {
        auto list = bind_list(call.command, call.invoke.body, "notifications", Presence::Optional);
        if (!list)
            return call.answer(fail(std::move(list.error())));
        std::vector<std::uint32_t> ids;
        // With no list, every notification in m_active is closed, and the loop below has nothing
        // to add.
        if (!*list)
            ids = server->active_ids();
        for (const auto& element : list->value_or(std::vector<nlohmann::json> {})) {
            // Each element must be an object carrying `id`; ids not shown by this app are then
            // dropped by close().
            auto id = ArgumentBinder(call.command, InvokeBody(element)).unsigned32("id");
            if (!id)
                return call.answer(fail(std::move(id.error())));
            ids.push_back(*id);
        }
        auto pending = std::make_shared<GroupCall>(call);
        // Success answers null; a failure partway leaves the earlier ids closed.
        server->close(call.app.environment(), std::move(ids),
            [pending](Status closed) { pending->answer(closed ? Answer(nullptr) : Answer(fail(closed.error()))); });
    });

    // Showing needs no permission here: the desktop's notification server decides what it shows.
    groups.add_sync(kName, "is_permission_granted", [](GroupCall&) -> Answer { return true; });
    // Every permission command reports granted.
    for (std::string_view command : { "request_permission", "permission_state", "check_permissions" })
        groups.add_sync(kName, command, [](GroupCall&) -> Answer { return std::string(kGranted); });
    // Nothing is ever scheduled for later, and there are no channels to list.
    groups.add_sync(kName, "get_pending", [](GroupCall&) -> Answer { return Json::array(); });
    // There is nothing to cancel, so this answers null.
    groups.add_sync(kName, "cancel", [](GroupCall&) -> Answer { return nullptr; });
    groups.add_sync(kName, "list_channels", [](GroupCall&) -> Answer { return Json::array(); });
    // Channels, action types and their listener: the notifications here carry no actions.
    for (std::string_view command :
        { "create_channel", "delete_channel", "register_action_types", "register_listener" })
        groups.add_sync(kName, command, [](GroupCall& call) -> Answer { return fail(unsupported_here(call.key())); });
}

} // namespace kivo::window_shell
