// The notification commands on the headless backend, against the fake notification server on a
// private session bus.

#include "context/app_context.h"
#include "notification_bus.h"
#include "plugins/notification/notification.h"
#include "temp_dir.h"
#include "window_shell/builder.h"
#include "window_shell/group_commands.h"
#include "window_shell/headless/headless_backend.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace kivo::window_shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using headless::CallAnswer;
using Json = nlohmann::json;
using kivo::fakes::PrivateNotificationBus;

// An app with window "main" on a thread of its own: the test calls from its thread and waits
// for each answer.
class RunningApp {
public:
    // Blocks until the app thread reports. It gets a pointer to the running App once window "main"
    // is built, or nullptr when the window or the app cannot be built. ready is captured by
    // reference; this frame outlasts that use because started.get() waits for set_value.
    explicit RunningApp(platform::Environment environment, NotificationSettings settings = {})
    {
        std::promise<App*> ready;
        auto started = ready.get_future();
        // environment and settings are copied into the thread, since the constructor's parameters
        // go out of scope.
        m_thread = std::thread([&ready, environment, settings] {
            headless::HeadlessOptions options;
            options.after_ready = [&ready](App& app) {
                WindowBuilder window;
                window.declaration.label = "main";
                ready.set_value(app.build_window(window) ? &app : nullptr);
            };
            headless::HeadlessBackend backend(options);
            Builder builder;
            builder.plugin(std::make_unique<NotificationPlugin>(settings));
            // The plugin finds the session bus through this environment; the bus tests rely on
            // this by passing a private address.
            auto app = builder.build(backend, context::build_app_context({}), environment, {});
            if (!app) {
                // Unblocks the constructor, which then reports running() as false.
                ready.set_value(nullptr);
                return;
            }
            (*app)->run([](App&, RunEvent&) {});
        });
        m_app = started.get();
    }

    // Exit has to be posted to the app's own thread, and join then waits for run to return. With
    // no app, the thread has already returned from the failed build.
    ~RunningApp()
    {
        if (m_app)
            m_app->run_on_main_thread([app = m_app] { app->exit(0); });
        m_thread.join();
    }

    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    [[nodiscard]] bool running() const { return m_app != nullptr; }

    // Returns at once with a future for the answer, while the call itself is made on the app's
    // main thread. The promise sits in a shared_ptr because both the posted task and the answer
    // callback hold it. It may also be set after the caller has stopped waiting.
    [[nodiscard]] std::future<CallAnswer> call_later(const std::string& command, Json body = Json::object())
    {
        auto answer = std::make_shared<std::promise<CallAnswer>>();
        auto future = answer->get_future();
        m_app->run_on_main_thread([app = m_app, answer, command, body] {
            headless::simulate_call(*app, { .command = "plugin:notification|" + command, .body = body },
                [answer](CallAnswer given) { answer->set_value(std::move(given)); });
        });
        return future;
    }

    [[nodiscard]] CallAnswer call(const std::string& command, Json body = Json::object())
    {
        auto answer = call_later(command, std::move(body));
        // The 20 s bound turns a hung call into a failed expectation instead of a blocked test.
        if (answer.wait_for(20s) != std::future_status::ready)
            return { .ok = false, .value = nullptr, .error = "no answer within 20 s" };
        return answer.get();
    }

private:
    App* m_app = nullptr;
    std::thread m_thread;
};

// Points the app at the given session bus address.
platform::Environment with_bus(const std::string& address)
{
    platform::Environment environment;
    environment.set("DBUS_SESSION_BUS_ADDRESS", address);
    return environment;
}

std::string shown(const CallAnswer& answer)
{
    return answer.ok ? answer.value.dump() : "error: " + answer.error;
}

class Notifications : public ::testing::Test {
protected:
    // A fresh temporary directory per test holds the private bus socket and any files the test
    // writes.
    testing::TempDir m_dir;
};

TEST_F(Notifications, ReachTheServerAndAreListedUntilRemoved)
{
    // The fake server on this bus logs each request as a line that next_line returns, and hands
    // out ids from 1 in order.
    PrivateNotificationBus bus(m_dir / "bus");
    ASSERT_TRUE(bus.ready());
    RunningApp app(with_bus(bus.address()));
    ASSERT_TRUE(app.running());

    EXPECT_EQ(
        shown(app.call("notify", { { "title", "Build done" }, { "body", "3 files" }, { "icon", "dialog-ok" } })), "1");
    // The plugin fills in the app name, replaces=0 and the default timeout -1; show behaves like
    // notify.
    EXPECT_EQ(
        bus.next_line(), "Notify app=Kivo replaces=0 icon=dialog-ok summary=Build done body=3 files timeout=-1 -> 1");
    EXPECT_EQ(shown(app.call("show", { { "title", "Second" } })), "2");
    EXPECT_EQ(bus.next_line(), "Notify app=Kivo replaces=0 icon= summary=Second body= timeout=-1 -> 2");
    // Our own notification is replaced in place; an id that is not ours replaces nothing.
    EXPECT_EQ(shown(app.call("notify", { { "title", "Build done again" }, { "id", 1 } })), "1");
    EXPECT_EQ(bus.next_line(), "Notify app=Kivo replaces=1 icon= summary=Build done again body= timeout=-1 -> 1");
    EXPECT_EQ(shown(app.call("notify", { { "title", "Other" }, { "id", 77 } })), "3");
    // An id that is not ours is sent as replaces=0, and the server assigns the next id, 3.
    EXPECT_EQ(bus.next_line(), "Notify app=Kivo replaces=0 icon= summary=Other body= timeout=-1 -> 3");
    // Listed in id order. Id 1 holds the title and body of its replacement, which had no body, so
    // the first body is gone.
    EXPECT_EQ(shown(app.call("get_active")),
        R"([{"id":1,"title":"Build done again","body":null},{"id":2,"title":"Second","body":null},{"id":3,"title":"Other","body":null}])");

    // Ids that are not ours are passed over, never closed.
    EXPECT_EQ(shown(app.call("remove_active", { { "notifications", { { { "id", 77 } }, { { "id", 2 } } } } })), "null");
    // Only id 2 reached the server; 77 produced no line.
    EXPECT_EQ(bus.next_line(), "CloseNotification 2");
    EXPECT_EQ(shown(app.call("get_active")),
        R"([{"id":1,"title":"Build done again","body":null},{"id":3,"title":"Other","body":null}])");
    // Without a list, every notification of ours goes.
    EXPECT_EQ(shown(app.call("remove_active")), "null");
    EXPECT_EQ(bus.next_line(), "CloseNotification 1");
    EXPECT_EQ(bus.next_line(), "CloseNotification 3");
    EXPECT_EQ(shown(app.call("get_active")), "[]");
    // An empty line after a short wait shows that no further request reached the server.
    EXPECT_EQ(bus.next_line(200ms), "");
}

TEST_F(Notifications, SendsABatchInOrderOnlyOnceEveryElementBinds)
{
    PrivateNotificationBus bus(m_dir / "bus");
    ASSERT_TRUE(bus.ready());
    RunningApp app(with_bus(bus.address()));
    ASSERT_TRUE(app.running());

    // An empty batch answers an empty list of ids.
    EXPECT_EQ(shown(app.call("batch", { { "notifications", Json::array() } })), "[]");
    // The first element binds but the second lacks a title, so the whole batch is refused and
    // nothing is sent.
    EXPECT_EQ(shown(app.call("batch", { { "notifications", { { { "title", "ok" } }, { { "body", "no title" } } } } })),
        "error: invalid args `title` for command `batch`: command batch missing required key title");
    EXPECT_EQ(shown(app.call("batch", { { "notifications", "a" } })),
        "error: invalid args `notifications` for command `batch`: invalid type: string \"a\", expected a sequence");
    // A valid batch answers the ids in element order.
    EXPECT_EQ(shown(app.call(
                  "batch", { { "notifications", { { { "title", "a" } }, { { "title", "b" }, { "body", "B" } } } } })),
        "[1,2]");
    // Nothing of the refused batches reached the server.
    EXPECT_EQ(bus.next_line(), "Notify app=Kivo replaces=0 icon= summary=a body= timeout=-1 -> 1");
    EXPECT_EQ(bus.next_line(), "Notify app=Kivo replaces=0 icon= summary=b body=B timeout=-1 -> 2");
    EXPECT_EQ(shown(app.call("get_active")), R"([{"id":1,"title":"a","body":null},{"id":2,"title":"b","body":"B"}])");
}

TEST_F(Notifications, ForgetWhatTheServerClosesAndAllOfAServerThatGoes)
{
    PrivateNotificationBus bus(m_dir / "bus");
    ASSERT_TRUE(bus.ready());
    RunningApp app(with_bus(bus.address()));
    ASSERT_TRUE(app.running());

    ASSERT_EQ(
        shown(app.call("batch", { { "notifications", { { { "title", "a" } }, { { "title", "b" } } } } })), "[1,2]");
    // Drains the two Notify lines so the next reads see the dismissals.
    ASSERT_NE(bus.next_line(), "");
    ASSERT_NE(bus.next_line(), "");
    // The server closes every notification itself and signals each close; the app then drops those
    // ids from its list.
    bus.dismiss_all();
    EXPECT_EQ(bus.next_line(), "Dismissed 1");
    EXPECT_EQ(bus.next_line(), "Dismissed 2");
    // Its answer comes after the server's signals on the same connection.
    EXPECT_EQ(shown(app.call("notify", { { "title", "c" } })), "3");
    // Only the notification sent after the dismissals remains.
    EXPECT_EQ(shown(app.call("get_active")), R"([{"id":3,"title":"c","body":null}])");

    bus.stop_server();
    // With the server gone, the bus reports no provider for the notifications name, and that error
    // is passed through under the plugin's own prefix.
    EXPECT_EQ(shown(app.call("notify", { { "title", "d" } })),
        "error: The notification server failed: The name org.freedesktop.Notifications was not provided by any "
        ".service files");
    // Losing the server empties the list, including id 3, which was never closed.
    EXPECT_EQ(shown(app.call("get_active")), "[]");
}

TEST_F(Notifications, AServerThatNeverAnswersHoldsNeitherTheLoopNorTheCallForEver)
{
    PrivateNotificationBus bus(m_dir / "bus", PrivateNotificationBus::Answers::Never);
    ASSERT_TRUE(bus.ready());
    // The 300 ms call timeout bounds how long a server call may stay pending.
    RunningApp app(with_bus(bus.address()), { .call_timeout = 300ms });
    ASSERT_TRUE(app.running());

    auto waiting = app.call_later("notify", { { "title", "stuck" } });
    // The bus line confirms the server holds the call before the next command is made.
    EXPECT_EQ(bus.next_line(), "Notify app=Kivo replaces=0 icon= summary=stuck body= timeout=-1 -> 1");
    // The server holds the call now; other commands go on.
    EXPECT_EQ(shown(app.call("is_permission_granted")), "true");
    // Still pending after the other command has answered.
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(shown(waiting.get()), "error: The notification server did not answer within 300 ms");
    // A notification whose call timed out is not listed.
    EXPECT_EQ(shown(app.call("get_active")), "[]");
}

TEST_F(Notifications, ABusThatNeverSpeaksEndsTheCallAtTheTimeout)
{
    // A socket that takes connections into its queue and never answers the handshake.
    const fs::path socket_path = m_dir / "mute";
    // The socket is never passed to accept, so connections wait in the backlog of 4 that listen
    // sets.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path, so the temporary directory's path must fit within
    // it.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    {
        // The inner scope ends the app and joins its thread before the listener is closed.
        RunningApp app(with_bus("unix:path=" + socket_path.string()), { .call_timeout = 300ms });
        ASSERT_TRUE(app.running());
        auto waiting = app.call_later("notify", { { "title", "t" } });
        // The loop keeps answering while the bus connection hangs.
        EXPECT_EQ(shown(app.call("get_active")), "[]");
        ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
        // The error names the session bus rather than the notification server, because the
        // handshake itself timed out.
        EXPECT_EQ(shown(waiting.get()), "error: The session bus did not answer within 300 ms");
    }
    ::close(listener);
}

TEST_F(Notifications, WithoutASessionBusAnswerPlainlyAndStartNone)
{
    // GLib would start a bus with dbus-launch from PATH: a recorder stands in its place.
    const fs::path bin = m_dir / "bin";
    const fs::path launched = m_dir / "dbus-launch-ran";
    // The script touches the marker file and fails. Any launch attempt therefore leaves evidence
    // without starting a bus.
    m_dir.write("bin/dbus-launch", "#!/bin/sh\ntouch '" + launched.string() + "'\nexit 1\n");
    // owner_all makes the script executable, so a PATH lookup can run it.
    fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
    // PATH and DISPLAY are saved so the process environment, which later tests share, can be
    // restored at the end.
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    const char* display = std::getenv("DISPLAY");
    const std::string kept_display = display ? display : "";
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    ::setenv("DISPLAY", display ? display : ":99", 1);

    // The expected answer for every command that needs the bus.
    const std::string no_bus = "error: " + std::string(kNoSessionBus);
    // The address is unset, empty, a bare autolaunch entry, or a list of autolaunch entries only;
    // none of these may lead to a launch.
    for (const auto* address :
        { static_cast<const char*>(nullptr), "", "autolaunch:", "autolaunch:;autolaunch:scope=x" }) {
        platform::Environment environment;
        // DISPLAY is set in the app's environment too, so a missing display cannot be what
        // prevents a launch.
        environment.set("DISPLAY", ":99");
        if (address)
            environment.set("DBUS_SESSION_BUS_ADDRESS", address);
        RunningApp app(environment);
        ASSERT_TRUE(app.running());
        const std::string label = address ? address : "(none)";
        EXPECT_EQ(shown(app.call("notify", { { "title", "t" } })), no_bus) << label;
        EXPECT_EQ(shown(app.call("show", { { "title", "t" } })), no_bus) << label;
        EXPECT_EQ(shown(app.call("batch", { { "notifications", { { { "title", "t" } } } } })), no_bus) << label;
        // Listing and removing need no bus; they answer an empty list and null.
        EXPECT_EQ(shown(app.call("get_active")), "[]") << label;
        EXPECT_EQ(shown(app.call("remove_active")), "null") << label;
    }
    // Checked once after all cases: the marker would exist had any case run dbus-launch.
    EXPECT_FALSE(fs::exists(launched)) << "a session bus was started";

    ::setenv("PATH", path.c_str(), 1);
    // DISPLAY is unset again if it was unset at the start, rather than left at ":99".
    if (display)
        ::setenv("DISPLAY", kept_display.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
}

// With an empty environment there is no bus. Permission queries answer granted, the pending and
// channel lists answer empty, and cancel answers null. Channel, action-type and listener
// registration answer the unsupported error. Binding errors are still reported for a missing
// title, a negative id and a string id.
TEST(NotificationCommands, AnswerTheIdeasOfOtherPlatformsWithoutTheServer)
{
    struct Case {
        std::string command;
        Json args;
        std::string answer;
    };
    // unsupported_here is given the full command name, plugin prefix included.
    const auto unsupported
        = [](const std::string& command) { return "error: " + unsupported_here("plugin:notification|" + command); };
    const std::vector<Case> cases {
        { "is_permission_granted", {}, "true" },
        { "request_permission", {}, R"("granted")" },
        { "permission_state", {}, R"("granted")" },
        { "check_permissions", {}, R"("granted")" },
        { "get_pending", {}, "[]" },
        { "cancel", { { "notifications", { 1, 2 } } }, "null" },
        { "list_channels", {}, "[]" },
        { "create_channel", { { "id", "news" }, { "name", "News" } }, unsupported("create_channel") },
        { "delete_channel", { { "id", "news" } }, unsupported("delete_channel") },
        { "register_action_types", { { "types", Json::array() } }, unsupported("register_action_types") },
        { "register_listener", { { "event", "actionPerformed" }, { "handler", 3 } }, unsupported("register_listener") },
        { "notify", { { "body", "no title" } },
            "error: invalid args `title` for command `notify`: command notify missing required key title" },
        { "show", { { "title", "t" }, { "id", -1 } },
            "error: invalid args `id` for command `show`: invalid value: integer `-1`, expected u32" },
        { "remove_active", { { "notifications", { { { "id", "1" } } } } },
            "error: invalid args `id` for command `remove_active`: invalid type: string \"1\", expected u32" },
    };
    RunningApp app({});
    ASSERT_TRUE(app.running());
    // A {} in the table is JSON null, so it is swapped for an empty object to give the commands a
    // body they can bind.
    for (const auto& c : cases)
        EXPECT_EQ(shown(app.call(c.command, c.args.is_null() ? Json::object() : c.args)), c.answer) << c.command;
}

} // namespace
} // namespace kivo::window_shell
