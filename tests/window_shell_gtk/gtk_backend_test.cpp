#include "context/generated_assets.h"
#include "loopback_http.h"
#include "shell_fixture.h"
#include "temp_dir.h"
#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/gtk_backend.h"
#include "window_shell/gtk/media_bridge.h"
#include "window_shell/gtk/native_window.h"
#include "window_shell/invoke_routing.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

extern char** environ;

namespace kivo::testing {
namespace {

using namespace std::chrono_literals;
using namespace window_shell;
using nlohmann::json;
using ::testing::Contains;
using ::testing::ElementsAre;

constexpr guint kRunBoundSeconds = 20;

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return { text.begin(), text.end() };
}

// Runs one test of this executable in a child process of its own, with `set` added to the
// environment and `unset` taken out; answers the child's wait status.
int run_test_in_child(
    const std::string& test, const std::vector<std::string>& set, const std::vector<std::string>& unset)
{
    std::vector<std::string> variables(set);
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        const auto name = variable.substr(0, variable.find('='));
        if (std::find(unset.begin(), unset.end(), name) == unset.end())
            variables.emplace_back(variable);
    }
    std::vector<char*> child_env;
    for (auto& variable : variables)
        child_env.push_back(variable.data());
    child_env.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=" + test;
    std::string marker = "--kivo-child-probe";
    char* child_argv[] = { program.data(), filter.data(), marker.data(), nullptr };
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, child_argv, child_env.data()) != 0)
        return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return status;
}

// The item the bridge tests read: 20 MiB, so three pieces for the bridge. Every position holds a
// byte of its own, so that a byte out of place shows.
constexpr std::uint64_t kBridgedSize = 20 * 1024 * 1024;
constexpr std::size_t kBridgedOffer = 256 * 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;
// How long a thread of these tests waits for an event before it gives up: only a hang takes it.
constexpr auto kHangGuard = 60s;

std::uint8_t bridged_byte(std::uint64_t at)
{
    return static_cast<std::uint8_t>(at * 131 + at / 65521);
}

bool is_bridged_span(const std::string& body, std::uint64_t first)
{
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (static_cast<std::uint8_t>(body[i]) != bridged_byte(first + i))
            return false;
    }
    return true;
}

// What the bridged item's producers have done, for the player's thread to wait on.
struct BridgedFeed {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t taken = 0; // bytes the bridge's pieces took in all
    std::size_t producing = 0; // pieces whose bytes are still being offered
    std::size_t ended = 0; // pieces whose producer got to their end
    std::uint64_t player_read = 0; // what the player says it has read
    std::vector<std::uint64_t> read_when_asked; // `player_read` as each piece was asked for
    bool released = false; // "held" offers the first piece's first bytes only until this is set
    std::vector<std::string> ranges; // the Range of every piece asked for
};

// Offers one piece of the bridged item, bytes `first` to `last`, as `variant` says: "whole" all of
// them, "unannounced" all of them without a Content-Length, "held" the first piece's first 256 KiB
// until released, "short" and "failing" 1 MiB of the first piece and then its end or a failure,
// "long" a byte more than the first piece announced, "second-short" 1 MiB of the second piece and
// its end, "nothing" a failure before any byte, "huge-total" all of them with a total in its
// Content-Range one past INT64_MAX.
void feed_bridged_piece(std::unique_ptr<SchemeResponder> responder, const std::string& variant, std::uint64_t first,
    std::uint64_t last, const std::shared_ptr<BridgedFeed>& feed)
{
    struct Room {
        std::mutex mutex;
        std::condition_variable changed;
        int given = 0;
        bool gone = false;
    };
    auto room = std::make_shared<Room>();
    const auto tell = [room](bool gone) {
        {
            std::lock_guard lock(room->mutex);
            ++room->given;
            room->gone = room->gone || gone;
        }
        room->changed.notify_all();
    };
    auto body = std::make_shared<SchemeBody>();
    body->set_producer([tell] { tell(false); }, [tell] { tell(true); });
    const std::string total = variant == "huge-total" ? "9223372036854775808" : std::to_string(kBridgedSize);
    SchemeResponse head { 206,
        { { "Content-Type", "video/webm" },
            { "Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + total } },
        {} };
    if (variant != "unannounced")
        head.headers.emplace_back("Content-Length", std::to_string(last - first + 1));
    answer_streaming(std::move(responder), std::move(head), body, { 404, { { "Cache-Control", "no-store" } }, {} });
    const bool first_piece = first == 0;
    std::uint64_t stop = last + 1;
    if (variant == "nothing" && first_piece)
        stop = first;
    if (((variant == "short" || variant == "failing") && first_piece)
        || (variant == "second-short" && first == gtk::kBridgeLongestAnswer))
        stop = first + kMiB;
    if (variant == "long" && first_piece)
        stop = last + 2;
    const auto change = [&](auto&& what) {
        {
            std::lock_guard lock(feed->mutex);
            what(*feed);
        }
        feed->changed.notify_all();
    };
    std::vector<std::uint8_t> chunk;
    bool gave_up = false;
    for (std::uint64_t at = first; at < stop;) {
        chunk.resize(std::min<std::uint64_t>(kBridgedOffer, stop - at));
        for (std::size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = bridged_byte(at + i);
        int given = 0;
        {
            std::lock_guard lock(room->mutex);
            given = room->given;
        }
        const auto offered = body->offer(chunk.data(), chunk.size());
        if (offered == SchemeBody::Offer::Closed)
            break;
        if (offered == SchemeBody::Offer::Full) {
            bool room_again = false;
            {
                std::unique_lock lock(room->mutex);
                room_again
                    = room->changed.wait_for(lock, kHangGuard, [&] { return room->given != given || room->gone; });
            }
            // Never made room for: the producer gives up, so that the test ends.
            if (!room_again) {
                gave_up = true;
                break;
            }
            continue;
        }
        at += chunk.size();
        change([&](BridgedFeed& f) { f.taken += chunk.size(); });
        if (variant == "held" && first_piece && at == first + kBridgedOffer) {
            std::unique_lock lock(feed->mutex);
            feed->changed.wait_for(lock, kHangGuard, [&] { return feed->released; });
        }
    }
    if (gave_up || variant == "failing" || variant == "nothing")
        body->fail();
    else
        body->finish();
    change([&](BridgedFeed& f) {
        --f.producing;
        f.ended += gave_up ? 0 : 1;
    });
}

// The most the system holds of an answer that a player with a receive buffer of `receive` bytes
// has not read: the sender's buffer grows up to the system's largest, the receiver's is doubled.
std::uint64_t most_held_unread(int receive)
{
    std::ifstream limits("/proc/sys/net/ipv4/tcp_wmem");
    std::uint64_t least = 0;
    std::uint64_t usual = 0;
    std::uint64_t most = 0;
    if (!(limits >> least >> usual >> most))
        return std::numeric_limits<std::uint64_t>::max();
    return most + 2 * static_cast<std::uint64_t>(receive);
}

// One app on the real backend, with the fixture page's commands and a kivo-media scheme whose
// answers the test scripts.
class GtkShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "DISPLAY is not set: the GTK backend needs a display (run under xvfb-run)";
    }

    void TearDown() override
    {
        for (auto& worker : workers)
            worker.join();
    }

    context::AppContext app_context() const
    {
        context::AppContext context;
        context.config.identifier = "com.orvetta.kivo.gtk-test";
        context.config.windows = { context::WindowDeclaration {} };
        context.assets = generated::embedded_asset_table();
        return context;
    }

    platform::Environment environment() const
    {
        platform::Environment env;
        env.set("HOME", (dir / "home").string());
        env.set("XDG_CONFIG_HOME", (dir / "config").string());
        env.set("XDG_DATA_HOME", (dir / "data").string());
        return env;
    }

    Builder builder()
    {
        Builder builder;
        builder.register_asynchronous_uri_scheme(
            "kivo-media", [this](App& app, SchemeRequest request, std::unique_ptr<SchemeResponder> responder) {
                on_media_request(app, std::move(request), std::move(responder));
            });
        builder.plugin(std::make_unique<RecordingPlugin>("recorder", hooks));
        builder.setup([this](App&) -> Status {
            hooks->add("setup hook");
            return {};
        });
        builder.invoke_handler([this](App& app, Invoke& invoke) { return on_call(app, invoke); });
        return builder;
    }

    std::unique_ptr<App> build(Builder& builder)
    {
        auto app = builder.build(*backend, app_context(), environment(), { "kivo-test" });
        if (!app) {
            ADD_FAILURE() << app.error();
            return nullptr;
        }
        return std::move(*app);
    }

    // How long a run may take before it is ended as hung.
    guint run_bound_seconds = kRunBoundSeconds;

    // Runs the loop, failing the test instead of hanging when it has not ended in time.
    int run_bounded(App& app, RunEventHandler handler)
    {
        struct Bound {
            App* app;
            bool fired = false;
        } bound { &app };
        const guint timeout = g_timeout_add_seconds(
            run_bound_seconds,
            [](gpointer data) -> gboolean {
                auto* bound = static_cast<Bound*>(data);
                bound->fired = true;
                bound->app->exit(124);
                return G_SOURCE_REMOVE;
            },
            &bound);
        const int code = app.run(std::move(handler));
        if (!bound.fired)
            g_source_remove(timeout);
        EXPECT_FALSE(bound.fired) << "the run loop did not end within " << run_bound_seconds << " s";
        return code;
    }

    // The run-event handler of most tests: opens window "main" at Ready.
    RunEventHandler open_main(std::optional<WindowBuilder> prepared = {})
    {
        return [this, prepared](App& app, RunEvent& event) {
            events.push_back(event_text(event));
            if (event.kind() != RunEventKind::Ready)
                return;
            auto builder = prepared ? *prepared : *app.prepare_window(app.context().config.windows.front());
            auto window = app.build_window(builder);
            ASSERT_TRUE(window) << window.error();
            ASSERT_TRUE((*window)->show());
        };
    }

    // What the tests that run the main page once share: builds the app, opens the main window
    // (`prepare` may change its builder first) and runs until the app ends, which must be with 0.
    // Nothing when the app could not be built.
    std::unique_ptr<App> run_main_page(const std::function<void(WindowBuilder&)>& prepare = {})
    {
        auto builder = this->builder();
        auto app = build(builder);
        EXPECT_TRUE(app);
        if (!app)
            return nullptr;
        std::optional<WindowBuilder> prepared;
        if (prepare) {
            auto made = app->prepare_window(app->context().config.windows.front());
            EXPECT_TRUE(made);
            if (!made)
                return nullptr;
            prepared = std::move(*made);
            prepare(*prepared);
        }
        EXPECT_EQ(run_bounded(*app, open_main(prepared)), 0);
        return app;
    }

    // Runs each step in its own turn of the loop, a tenth of a second apart.
    void run_steps(std::vector<std::function<void()>> list)
    {
        steps = std::move(list);
        next_step = 0;
        g_timeout_add(
            100,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<GtkShell*>(data);
                self->steps[self->next_step++]();
                return self->next_step < self->steps.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this);
    }

    bool on_call(App& app, Invoke& invoke)
    {
        const json* body = std::get_if<json>(&invoke.body);
        const std::string& command = invoke.command;
        if (command == "scenario") {
            invoke.responder->resolve(scenario);
        } else if (command == "report") {
            reports.push_back(body ? *body : json());
            if (on_report)
                on_report(app, reports.back());
            invoke.responder->resolve(true);
            if (body && body->value("done", false) && exit_when_done)
                app.exit(0);
        } else if (command == "echo") {
            invoke.responder->resolve(nlohmann::ordered_json::parse(body ? body->dump() : "null"));
        } else if (command == "emit") {
            auto emitted = invoke.window->emit_shell_event(body->value("name", ""), body->at("payload"));
            if (emitted)
                invoke.responder->resolve(true);
            else
                invoke.responder->reject(emitted.error());
        } else if (command == "fail") {
            invoke.responder->reject("it failed on purpose");
        } else if (command == "fail_bytes") {
            // A text read from a damaged file: a stray byte and a sequence cut short.
            invoke.responder->reject("read \xFF and \xE2\x82 here");
        } else if (command == "fail_quoted") {
            invoke.responder->reject(R"("quoted" comes first)");
        } else if (command == "bytes") {
            const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&invoke.body);
            if (!bytes) {
                invoke.responder->resolve({ { "kind", "json" } });
            } else {
                unsigned sum = 0;
                for (auto byte : *bytes)
                    sum += byte;
                invoke.responder->resolve({ { "kind", "bytes" }, { "size", bytes->size() }, { "sum", sum } });
            }
        } else if (command == "later") {
            workers.emplace_back([responder = invoke.responder] {
                std::this_thread::sleep_for(20ms);
                responder->resolve("answered from a worker");
            });
        } else if (command == "dropped") {
            // Not answered: the responder goes with the call.
        } else if (command == "origin") {
            invoke.responder->resolve({ { "origin", invoke.origin_url }, { "mainFrame", invoke.from_main_frame },
                { "webview", invoke.webview_label }, { "window", invoke.window ? invoke.window->label() : "" } });
        } else if (command == "panel_url") {
            invoke.responder->resolve(panel ? panel->url("/panel") : "");
        } else if (command == "click_at") {
            bool clicked = body && body->is_array();
            for (const auto& point : body ? *body : json::array())
                clicked = clicked && x11_click(click_title, point.value("x", 0), point.value("y", 0));
            if (clicked)
                invoke.responder->resolve(true);
            else
                invoke.responder->reject("cannot click: no XTEST extension or no window " + click_title);
        } else if (command == "held_call") {
            held_call = invoke.responder;
            release_held(app);
        } else {
            return false;
        }
        return true;
    }

    void on_media_request(App& app, SchemeRequest request, std::unique_ptr<SchemeResponder> responder)
    {
        media_requests.push_back(request);
        const std::string_view uri = request.uri;
        if (uri.starts_with("kivo-media://localhost/item")) {
            const bool slow = uri.ends_with("slow");
            workers.emplace_back([responder = std::move(responder), slow] {
                if (slow)
                    std::this_thread::sleep_for(600ms);
                responder->respond({ 200,
                    { { "Content-Type", "text/plain" }, { "X-Kivo-Test", "from a worker" },
                        { "Access-Control-Allow-Origin", "*" }, { "Access-Control-Expose-Headers", "X-Kivo-Test" } },
                    bytes_of("media bytes") });
            });
        } else if (uri == "kivo-media://localhost/page") {
            // A page of the scheme's own origin, so that it may read the status of what it fetches.
            responder->respond({ 200, { { "Content-Type", "text/html" } },
                bytes_of("<script>fetch('/dropped').then(async (r) => parent.postMessage("
                         "{status: r.status, text: await r.text()}, '*'), (e) => "
                         "parent.postMessage({error: String(e)}, '*'));</script>") });
        } else if (uri == "kivo-media://localhost/streamed" || uri == "kivo-media://localhost/cut"
            || uri == "kivo-media://localhost/endless") {
            // 10 MiB in pieces of 256 KiB, offered as fast as the page takes them; "cut" fails after the
            // first; "endless" goes on while anybody reads, and its producer learns when nobody does.
            const bool cut = uri.ends_with("cut");
            const bool endless = uri.ends_with("endless");
            workers.emplace_back([responder = std::move(responder), cut, endless, this]() mutable {
                auto body = std::make_shared<SchemeBody>();
                auto room = std::make_shared<std::atomic<int>>(0);
                const auto wake = [room] {
                    room->fetch_add(1);
                    room->notify_all();
                };
                body->set_producer(wake, [this, wake, endless] {
                    if (endless)
                        endless_abandoned.set();
                    wake();
                });
                answer_streaming(std::move(responder),
                    { 200, { { "Content-Type", "application/octet-stream" }, { "Access-Control-Allow-Origin", "*" } },
                        {} },
                    body, { 404, {}, {} });
                std::vector<std::uint8_t> piece(256 * 1024);
                for (int i = 0; endless || i < 40; ++i) {
                    std::fill(piece.begin(), piece.end(), static_cast<std::uint8_t>('a' + i % 26));
                    for (;;) {
                        const int seen = room->load();
                        const auto offered = body->offer(piece.data(), piece.size());
                        if (offered == SchemeBody::Offer::Closed)
                            return;
                        if (offered == SchemeBody::Offer::Taken)
                            break;
                        most_held = std::max(most_held.load(), body->most_held());
                        room->wait(seen);
                    }
                    if (cut) {
                        body->fail();
                        return;
                    }
                }
                most_held = std::max(most_held.load(), body->most_held());
                body->finish();
            });
        } else if (uri == "kivo-media://localhost/silent") {
            // One piece, and then nothing until the reader goes: its read waits for bytes that never come.
            workers.emplace_back([responder = std::move(responder), this]() mutable {
                auto body = std::make_shared<SchemeBody>();
                body->set_producer([] {}, [this] { silent_abandoned.set(); });
                answer_streaming(std::move(responder),
                    { 200, { { "Content-Type", "application/octet-stream" }, { "Access-Control-Allow-Origin", "*" } },
                        {} },
                    body, { 404, {}, {} });
                const std::vector<std::uint8_t> piece(64 * 1024, 's');
                (void)body->offer(piece.data(), piece.size());
            });
        } else if (uri == "kivo-media://localhost/silent-abandoned") {
            // Nothing but the abort can end the silent body's read: a late "told" would mean none did.
            workers.emplace_back([responder = std::move(responder), this]() mutable {
                const bool told = silent_abandoned.wait_for(10s);
                responder->respond({ 200, { { "Content-Type", "text/plain" }, { "Access-Control-Allow-Origin", "*" } },
                    bytes_of(told ? "told" : "not told") });
            });
        } else if (uri == "kivo-media://localhost/endless-abandoned") {
            // Answers once the endless body's producer has been told, or after a deadline only a hang reaches.
            workers.emplace_back([responder = std::move(responder), this]() mutable {
                const bool told = endless_abandoned.wait_for(60s);
                responder->respond({ 200, { { "Content-Type", "text/plain" }, { "Access-Control-Allow-Origin", "*" } },
                    bytes_of(told ? "told" : "not told") });
            });
        } else if (uri == "kivo-media://localhost/dropped") {
            workers.emplace_back([responder = std::move(responder)]() mutable { responder.reset(); });
        } else if (uri == "kivo-media://localhost/held") {
            held_media = std::move(responder);
            release_held(app);
        } else if (uri.starts_with(kBridgedItem)) {
            std::string range;
            for (const auto& [name, value] : request.headers) {
                if (name == "Range")
                    range = value;
            }
            std::uint64_t first = 0;
            std::uint64_t last = 0;
            if (std::sscanf(range.c_str(), "bytes=%" SCNu64 "-%" SCNu64, &first, &last) != 2 || first >= kBridgedSize) {
                responder->respond({ 416, {}, {} });
                return;
            }
            {
                std::lock_guard lock(bridged->mutex);
                bridged->ranges.push_back(range);
                bridged->read_when_asked.push_back(bridged->player_read);
                ++bridged->producing;
            }
            workers.emplace_back(
                [responder = std::move(responder), variant = std::string(uri.substr(kBridgedItem.size())), first,
                    last = std::min(last, kBridgedSize - 1), feed = bridged]() mutable {
                    feed_bridged_piece(std::move(responder), variant, first, last, feed);
                });
        }
    }

    // Sends one request for the bridged item and reads the answer to its end; the pieces the
    // handler is asked for from here on are in `bridged->ranges`.
    void fetch_bridged(RawHttpConnection& player, const std::string& request)
    {
        {
            std::lock_guard lock(bridged->mutex);
            bridged->ranges.clear();
        }
        if (player.ask(request))
            player.read_to_end();
    }

    // Runs the app with window "main" open, and `play` on a thread of its own with the bridge's
    // port and the path of the bridged item of `variant`; the app ends when `play` returns.
    void play_through_bridge(const std::string& variant, const std::function<void(int, const std::string&)>& play)
    {
        exit_when_done = false;
        auto builder = this->builder();
        auto app = build(builder);
        ASSERT_TRUE(app);
        auto handler = open_main();
        std::thread player;
        const int code = run_bounded(*app, [&](App& app, RunEvent& event) {
            handler(app, event);
            if (event.kind() != RunEventKind::Ready)
                return;
            auto& gtk_app = static_cast<gtk::GtkApp&>(app);
            auto window = std::dynamic_pointer_cast<gtk::NativeWindow>(app.get_window("main"));
            ASSERT_TRUE(window);
            auto address = gtk_app.media_bridge().address_for(window);
            ASSERT_TRUE(address) << address.error();
            const int port = gtk_app.media_bridge().port();
            const std::string prefix = "http://127.0.0.1:" + std::to_string(port);
            ASSERT_TRUE(address->starts_with(prefix));
            const std::string path = address->substr(prefix.size()) + "kivo-media/localhost/bridged/" + variant;
            bridge_app = &app;
            player = std::thread([&app, play, port, path] {
                play(port, path);
                app.run_on_main_thread([&app] { app.exit(0); });
            });
        });
        if (player.joinable())
            player.join();
        bridge_app = nullptr;
        EXPECT_EQ(code, 0);
    }

    // From the thread of play_through_bridge's `play`: returns once the main thread has run what
    // was posted to it before; false when it has not in time.
    bool main_thread_caught_up()
    {
        auto reached = std::make_shared<std::promise<void>>();
        auto future = reached->get_future();
        bridge_app->run_on_main_thread([reached] { reached->set_value(); });
        return future.wait_for(kHangGuard) == std::future_status::ready;
    }

    // Once both held answers wait, the window goes, and only then are they answered.
    void release_held(App& app)
    {
        if (!held_call || !held_media)
            return;
        app.run_on_main_thread([this, &app] {
            ASSERT_TRUE(app.get_window("main")->destroy());
            workers.emplace_back([&app, call = std::move(held_call), media = std::move(held_media)]() mutable {
                call->resolve("too late");
                media->respond({ 200, {}, bytes_of("too late") });
                call.reset();
                media.reset();
                app.exit(7);
            });
        });
    }

    TempDir dir;
    std::unique_ptr<Backend> backend = make_gtk_backend();
    std::shared_ptr<HookLog> hooks = std::make_shared<HookLog>();
    std::string scenario = "load";
    std::vector<std::string> events;
    std::vector<json> reports;
    std::function<void(App&, const json&)> on_report;
    bool exit_when_done = true;
    std::vector<std::function<void()>> steps;
    std::size_t next_step = 0;
    std::vector<SchemeRequest> media_requests;
    std::unique_ptr<LoopbackPage> panel;
    std::string click_title;
    std::shared_ptr<CallResponder> held_call;
    std::unique_ptr<SchemeResponder> held_media;
    std::vector<std::thread> workers;
    std::atomic<std::size_t> most_held { 0 };
    struct Flag {
        void set()
        {
            {
                std::lock_guard lock(mutex);
                on = true;
            }
            changed.notify_all();
        }
        bool wait_for(std::chrono::seconds limit)
        {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, limit, [this] { return on; });
        }
        std::mutex mutex;
        std::condition_variable changed;
        bool on = false;
    } endless_abandoned, silent_abandoned;
    static constexpr std::string_view kBridgedItem = "kivo-media://localhost/bridged/";
    std::shared_ptr<BridgedFeed> bridged = std::make_shared<BridgedFeed>();
    App* bridge_app = nullptr; // the app play_through_bridge runs
};

// The request line and headers a player sends to the bridge for `path`.
std::string player_request(int port, const std::string& path, const std::string& range)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n"
        + (range.empty() ? "" : "Range: " + range + "\r\n") + "Connection: close\r\n\r\n";
}

TEST_F(GtkShell, OpensTheDeclaredWindowAndRunsThePageModuleFromTheEmbeddedTable)
{
    struct Geometry {
        double scale = 0;
        PhysicalSize opened;
        PhysicalSize shrunk;
        PhysicalPosition moved;
        PhysicalSize raised;
        std::optional<Monitor> current;
        std::optional<Monitor> primary;
        std::size_t monitors = 0;
        bool decorated = false;
        std::vector<std::string> titles;
    } geometry;
    exit_when_done = false;
    on_report = [&](App& app, const json&) {
        auto window = app.get_window("main");
        ASSERT_TRUE(window);
        // One change per step: GTK holds back a second resize until the display server has
        // confirmed the first, which it reads in a later turn of the loop.
        run_steps({
            [&, window] {
                geometry.scale = window->scale_factor().value_or(0);
                geometry.opened = window->outer_size().value_or(PhysicalSize {});
                EXPECT_TRUE(window->set_size({ 100, 100 }));
            },
            [&, window] {
                geometry.shrunk = window->outer_size().value_or(PhysicalSize {});
                EXPECT_TRUE(window->set_outer_position({ 40, 50 }));
            },
            [&, window] {
                geometry.moved = window->outer_position().value_or(PhysicalPosition { -1, -1 });
                EXPECT_TRUE(window->set_min_size({ 800, 600 }));
            },
            [&, window, &app = app] {
                geometry.raised = window->outer_size().value_or(PhysicalSize {});
                geometry.current = window->current_monitor().value_or(std::nullopt);
                geometry.primary = window->primary_monitor().value_or(std::nullopt);
                geometry.monitors = window->available_monitors().value_or(std::vector<Monitor> {}).size();
                geometry.decorated = window->is_decorated();
                geometry.titles = x11_window_titles();
                app.exit(0);
            },
        });
    };
    auto app = run_main_page();
    ASSERT_TRUE(app);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["moduleRan"], true);
    EXPECT_EQ(reports[0]["href"], "kivo://localhost/index.html");
    EXPECT_EQ(reports[0]["invokeType"], "function");
    // Without a window manager the frame is the window: outer size is the declared size.
    const auto scaled = [&](double logical) { return static_cast<std::uint32_t>(logical * geometry.scale); };
    ASSERT_GE(geometry.scale, 1.0);
    EXPECT_EQ(geometry.opened, (PhysicalSize { scaled(1100), scaled(760) }));
    EXPECT_EQ(geometry.shrunk, (PhysicalSize { scaled(720), scaled(480) })) << "the declared minimum holds";
    EXPECT_EQ(geometry.moved, (PhysicalPosition { 40, 50 }));
    EXPECT_EQ(geometry.raised, (PhysicalSize { 800, 600 })) << "a larger minimum grows the window";
    ASSERT_TRUE(geometry.current);
    EXPECT_GT(geometry.current->work_size.width, 0u);
    ASSERT_TRUE(geometry.primary);
    EXPECT_EQ(geometry.primary->work_position, (PhysicalPosition { 0, 0 }));
    EXPECT_GE(geometry.monitors, 1u);
    EXPECT_TRUE(geometry.decorated);
    EXPECT_THAT(geometry.titles, Contains("Kivo"));
    EXPECT_THAT(events, ElementsAre("Ready", "ExitRequested 0", "Exit 0"));
    app.reset();
    std::lock_guard lock(hooks->mutex);
    EXPECT_THAT(hooks->lines,
        ElementsAre("recorder setup", "setup hook", "recorder event Ready", "recorder created main",
            "recorder event ExitRequested 0", "recorder event Exit 0", "recorder destroyed main readable"));
}

TEST_F(GtkShell, AnswersEveryFrontEndCallOnce)
{
    scenario = "calls";
    auto app = run_main_page();
    ASSERT_TRUE(app);
    ASSERT_EQ(reports.size(), 1u);
    const json& results = reports[0]["results"];
    EXPECT_EQ(results["echo"], json::parse(R"({"ok":true,"value":{"text":"grüße","list":[1,2.5,null,true]}})"));
    EXPECT_EQ(results["defaultArgs"], json::parse(R"({"ok":true,"value":{}})"));
    EXPECT_EQ(results["failure"], json::parse(R"({"ok":false,"error":"it failed on purpose","errorType":"string"})"));
    EXPECT_EQ(results["unknown"], json::parse(R"({"ok":false,"error":"Command nope not found","errorType":"string"})"));
    EXPECT_EQ(results["bytes"], json::parse(R"({"ok":true,"value":{"kind":"bytes","size":4,"sum":258}})"));
    EXPECT_EQ(results["buffer"], json::parse(R"({"ok":true,"value":{"kind":"bytes","size":2,"sum":16}})"));
    EXPECT_EQ(results["later"], json::parse(R"({"ok":true,"value":"answered from a worker"})"));
    EXPECT_EQ(
        results["dropped"], json::parse(R"({"ok":false,"error":"command was not answered","errorType":"string"})"));
    EXPECT_EQ(results["cyclic"]["ok"], false);
    EXPECT_EQ(results["cyclic"]["errorType"], "string");
    EXPECT_EQ(results["origin"], json::parse(R"({"ok":true,"value":{"origin":"kivo://localhost/index.html",
        "mainFrame":true,"webview":"main","window":"main"}})"));
    // Subframes get no bridge, and a message forged past it is not taken for the page's own.
    EXPECT_EQ(results["subframe"]["kivoType"], "undefined");
    EXPECT_EQ(results["subframe"]["forged"], "Command echo not allowed by ACL");

    // Ill-formed bytes of an error text are repaired as those of answers are.
    EXPECT_EQ(
        results["badBytes"], json::parse(R"({"ok":false,"error":"read \uFFFD and \uFFFD here","errorType":"string"})"));
    EXPECT_EQ(results["quoted"], json::parse(R"({"ok":false,"error":"\"quoted\" comes first","errorType":"string"})"));
    // Each name reaches the gate whole and comes back whole in its refusal (as JSON text).
    struct Sent {
        std::string name;
        std::string error;
    };
    const std::vector<Sent> sent = {
        { R"("nope\ud800\ud800x")", R"("Command nope\ud800\ud800x not found")" },
        { R"("nope\u0000x")", R"("Command nope\u0000x not found")" },
        { R"("nope\udc00")", R"("Command nope\udc00 not found")" },
        { "\"nope\xF0\x9F\x98\x80\"", "\"Command nope\xF0\x9F\x98\x80 not found\"" },
        { R"("\"nope")", R"("Command \"nope not found")" },
        { R"("plugin:app|version\ud800x")", R"("Command plugin:app|version\ud800x not allowed by ACL")" },
    };
    ASSERT_EQ(results["names"].size(), sent.size()) << results["names"].dump();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(results["names"][i]["name"], sent[i].name);
        EXPECT_EQ(results["names"][i]["ok"], false) << sent[i].name;
        EXPECT_EQ(results["names"][i]["error"], sent[i].error) << sent[i].name;
    }
}

TEST_F(GtkShell, ReadsThePagesArgumentsOnceWithinTheirLimits)
{
    scenario = "limits";
    // Two texts of 50 MB: on a busy machine the page takes far longer than the usual bound.
    run_bound_seconds = 90;
    auto app = run_main_page();
    ASSERT_TRUE(app);
    ASSERT_EQ(reports.size(), 1u);
    const json& results = reports[0]["results"];
    const auto refused = [](const std::string& error) {
        return json { { "ok", false }, { "error", error }, { "errorType", "string" } };
    };
    EXPECT_EQ(results["deep"],
        refused("invalid args `payload` for command `echo`: nesting deeper than 128 levels at line 1, column 139"));
    EXPECT_EQ(results["afterDeep"], json::parse(R"({"ok":true,"value":{"still":"answered"}})"));
    EXPECT_EQ(results["atTheLimit"], true);
    EXPECT_EQ(results["duplicate"],
        refused("the call arguments are not valid JSON: duplicate key \"a\" at line 1, column 10"));
    EXPECT_EQ(results["duplicateInside"],
        refused("invalid args `payload` for command `echo`: duplicate key \"a\" at line 1, column 21"));
    EXPECT_EQ(results["outOfRange"],
        refused("invalid args `n` for command `echo`: number out of range: '1e400' at line 1, column 11"));
    EXPECT_EQ(results["byteOrderMark"],
        refused("the call arguments are not valid JSON: unexpected byte order mark at line 1, column 1"));
    EXPECT_EQ(results["afterNul"],
        refused("the call arguments are not valid JSON: unexpected NUL byte after the value at line 1, column 3"));

    EXPECT_EQ(results["noMessage"]["refused"], "malformed front-end call");
    EXPECT_EQ(results["tokenless"]["refused"], "Command echo not allowed by ACL");
    // Refused about as cheaply as a text that is no message at all: its arguments were not read.
    // Reading them took twice as long or more; a busy machine slows both alike.
    EXPECT_LT(results["tokenless"]["ms"].get<double>(), 1.5 * results["noMessage"]["ms"].get<double>() + 500)
        << results.dump();
}

TEST_F(GtkShell, DeliversShellEventsToThePageAsData)
{
    scenario = "events";
    auto builder = this->builder();
    auto app = build(builder);
    ASSERT_TRUE(app);

    EXPECT_EQ(run_bounded(*app, open_main()), 0);

    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["emitted"], json::parse(R"({"ok":true,"value":true})"));
    const json expected
        = { { "name", "probe" }, { "payload", { { "text", reports[0]["hostile"] }, { "list", { 1, nullptr } } } } };
    EXPECT_EQ(reports[0]["detail"], expected);
}

TEST_F(GtkShell, AnswersAnAsyncSchemeFromAnyThread)
{
    scenario = "media";
    auto app = run_main_page();
    ASSERT_TRUE(app);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["status"], 200);
    EXPECT_EQ(reports[0]["text"], "media bytes");
    EXPECT_EQ(reports[0]["header"], "from a worker");
    // A responder dropped unanswered still answers: 500 with an empty body.
    EXPECT_EQ(reports[0]["dropped"], json::parse(R"({"status":500,"text":""})"));
    EXPECT_EQ(reports[0]["elsewhere"], "refused");
    // A body streamed in pieces arrives whole; one that fails after its status is cut off.
    EXPECT_EQ(reports[0]["streamed"], json::parse(R"({"status":200,"size":10485760,"sum":1126170624})"));
    EXPECT_EQ(reports[0]["cut"]["status"], 200);
    EXPECT_EQ(reports[0]["cut"]["read"], false) << reports[0]["cut"].dump();
    // A page that stops reading in the middle lets the producer go.
    // So does one that aborts while the stream's read waits for bytes: the cancelled read is answered at once.
    EXPECT_EQ(reports[0]["aborted"],
        json::parse(R"({"first":true,"producer":"told","silentFirst":true,"silentProducer":"told"})"));
    EXPECT_LE(most_held.load(), kSchemeBodyHeld + 256 * 1024);
    ASSERT_GE(media_requests.size(), 1u);
    const SchemeRequest& item = media_requests[0];
    EXPECT_EQ(item.method, "GET");
    EXPECT_EQ(item.uri, "kivo-media://localhost/item?size=small");
    EXPECT_EQ(item.webview_label, "main");
    EXPECT_THAT(item.headers, Contains(std::pair<std::string, std::string>("Origin", "kivo://localhost")));
}

TEST_F(GtkShell, AnswersTheMediaPlayerThroughTheBridgeAsThePiecesArrive)
{
    struct Case {
        std::string variant, range;
        int status;
        std::optional<std::string> content_range;
        std::uint64_t first, last;
        std::vector<std::string> pieces;
    };
    const std::string total = "/" + std::to_string(kBridgedSize);
    const std::vector<std::string> all = { "bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-20971519" };
    const std::vector<Case> cases = {
        { "whole", "bytes=0-", 206, "bytes 0-20971519" + total, 0, kBridgedSize - 1, all },
        { "whole", "", 200, std::nullopt, 0, kBridgedSize - 1, all },
        { "whole", "bytes=1000-16777999", 206, "bytes 1000-16777999" + total, 1000, 16777999,
            { "bytes=1000-8389607", "bytes=8389608-16777999" } },
        // Whole in one piece: the handler's answer as it stands.
        { "whole", "bytes=100-199", 206, "bytes 100-199" + total, 100, 199, { "bytes=100-199" } },
        { "whole", "bytes=20000000-", 206, "bytes 20000000-20971519" + total, 20000000, kBridgedSize - 1,
            { "bytes=20000000-28388607" } },
        // Pieces without a length are collected whole first.
        { "unannounced", "bytes=0-", 206, "bytes 0-20971519" + total, 0, kBridgedSize - 1, all },
        { "unannounced", "bytes=100-199", 206, "bytes 100-199" + total, 100, 199, { "bytes=100-199" } },
    };
    struct Seen {
        int status = 0;
        std::optional<std::string> content_range, content_length, content_type;
        std::size_t size = 0;
        bool right_bytes = false;
        std::vector<std::string> pieces;
    };
    std::vector<Seen> seen;
    play_through_bridge("", [&](int port, const std::string& path) {
        for (const auto& c : cases) {
            RawHttpConnection player(port);
            fetch_bridged(player, player_request(port, path + c.variant, c.range));
            std::lock_guard lock(bridged->mutex);
            seen.push_back({ player.status, player.header("Content-Range"), player.header("Content-Length"),
                player.header("Content-Type"), player.body.size(), is_bridged_span(player.body, c.first),
                bridged->ranges });
        }
    });
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& s = seen[i];
        SCOPED_TRACE(c.variant + " Range " + c.range);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.content_range, c.content_range);
        EXPECT_EQ(s.content_length, std::to_string(c.last - c.first + 1));
        EXPECT_EQ(s.content_type, "video/webm");
        EXPECT_EQ(s.size, c.last - c.first + 1);
        EXPECT_TRUE(s.right_bytes);
        EXPECT_EQ(s.pieces, c.pieces);
    }
}

TEST_F(GtkShell, SendsThePlayerAPiecesFirstBytesBeforeThePieceHasArrived)
{
    std::optional<std::uint64_t> taken_at_first_bytes;
    std::size_t size = 0;
    bool right_bytes = false;
    play_through_bridge("held", [&](int port, const std::string& path) {
        RawHttpConnection player(port);
        if (player.ask(player_request(port, path, "bytes=0-"))) {
            while (player.body.empty() && player.read_body() > 0) { }
            if (!player.body.empty()) {
                std::lock_guard lock(bridged->mutex);
                taken_at_first_bytes = bridged->taken;
            }
        }
        {
            std::lock_guard lock(bridged->mutex);
            bridged->released = true;
        }
        bridged->changed.notify_all();
        player.read_to_end();
        size = player.body.size();
        right_bytes = is_bridged_span(player.body, 0);
    });
    // The handler holds the rest of the first piece until the player has its first bytes.
    ASSERT_TRUE(taken_at_first_bytes);
    EXPECT_EQ(*taken_at_first_bytes, kBridgedOffer);
    EXPECT_EQ(size, kBridgedSize);
    EXPECT_TRUE(right_bytes);
}

TEST_F(GtkShell, TakesEachPieceWholeWhileTheMediaPlayerReadsNothing)
{
    // A small receive buffer, so that the system holds little of what the player has not read.
    constexpr int kReceive = 64 * 1024;
    const std::uint64_t unread_most = most_held_unread(kReceive);
    if (unread_most >= gtk::kBridgeLongestAnswer)
        GTEST_SKIP() << "the system holds a whole piece the player has not read: " << unread_most;
    bool first_piece_ended = false;
    std::uint64_t taken_unread = 0;
    std::vector<std::string> asked_unread;
    bool caught_up = false;
    std::size_t size = 0;
    bool right_bytes = false;
    std::vector<std::string> asked;
    std::vector<std::uint64_t> read_when_asked;
    play_through_bridge("whole", [&](int port, const std::string& path) {
        RawHttpConnection player(port, kReceive);
        if (!player.ask(player_request(port, path, "bytes=0-")))
            return;
        // Beyond the head, the player reads nothing until the handler has ended the first piece.
        {
            std::unique_lock lock(bridged->mutex);
            first_piece_ended = bridged->changed.wait_for(lock, kHangGuard, [&] { return bridged->ended > 0; });
        }
        if (!first_piece_ended)
            return;
        // Whatever the bridge does once it has read the piece's end, it has done by now.
        caught_up = main_thread_caught_up();
        {
            std::lock_guard lock(bridged->mutex);
            taken_unread = bridged->taken;
            asked_unread = bridged->ranges;
            bridged->player_read = player.body.size();
        }
        while (player.body.size() < kBridgedSize && player.read_body(64 * 1024) > 0) {
            std::lock_guard lock(bridged->mutex);
            bridged->player_read = player.body.size();
        }
        size = player.body.size();
        right_bytes = is_bridged_span(player.body, 0);
        std::lock_guard lock(bridged->mutex);
        asked = bridged->ranges;
        read_when_asked = bridged->read_when_asked;
    });
    // The piece's transfer went at the handler's pace: nothing of it waited for the player.
    EXPECT_TRUE(first_piece_ended);
    ASSERT_TRUE(caught_up);
    EXPECT_EQ(taken_unread, gtk::kBridgeLongestAnswer);
    // One piece at a time: the next waits for the player.
    EXPECT_THAT(asked_unread, ElementsAre("bytes=0-8388607"));
    EXPECT_EQ(size, kBridgedSize);
    EXPECT_TRUE(right_bytes);
    EXPECT_THAT(asked, ElementsAre("bytes=0-8388607", "bytes=8388608-16777215", "bytes=16777216-20971519"));
    // Each piece was asked for only once the player had read all of the one before but what the
    // system holds for it, and the last read it had yet to report.
    ASSERT_EQ(read_when_asked.size(), asked.size());
    for (std::size_t i = 1; i < read_when_asked.size(); ++i)
        EXPECT_GE(read_when_asked[i] + unread_most + 64 * 1024, i * gtk::kBridgeLongestAnswer) << i;
}

TEST_F(GtkShell, CutsOffTheBridgesAnswerWhenAPieceTurnsOutWrongAfterTheStatus)
{
    struct Case {
        std::string variant;
        int status;
        std::uint64_t least, most; // the bytes the player gets
        std::size_t pieces;
    };
    const std::vector<Case> cases = {
        { "short", 206, kMiB, kMiB, 1 },
        { "failing", 206, kMiB, kMiB, 1 },
        { "long", 206, 0, gtk::kBridgeLongestAnswer, 1 },
        { "second-short", 206, gtk::kBridgeLongestAnswer + kMiB, gtk::kBridgeLongestAnswer + kMiB, 2 },
        // Nothing was sent yet: the answer every failed piece gets.
        { "nothing", 404, 0, 0, 1 },
        // A span no length can announce is refused before the status.
        { "huge-total", 404, 0, 0, 1 },
    };
    struct Seen {
        int status = 0;
        std::optional<std::string> content_length, cache_control;
        std::size_t size = 0;
        bool right_bytes = false;
        std::size_t pieces = 0;
    };
    std::vector<Seen> seen;
    play_through_bridge("", [&](int port, const std::string& path) {
        for (const auto& c : cases) {
            RawHttpConnection player(port);
            fetch_bridged(player, player_request(port, path + c.variant, "bytes=0-"));
            std::unique_lock lock(bridged->mutex);
            // Every piece asked for has ended before the next case asks for its own.
            bridged->changed.wait_for(lock, kHangGuard, [&] { return bridged->producing == 0; });
            seen.push_back({ player.status, player.header("Content-Length"), player.header("Cache-Control"),
                player.body.size(), is_bridged_span(player.body, 0), bridged->ranges.size() });
        }
    });
    ASSERT_EQ(seen.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& s = seen[i];
        SCOPED_TRACE(c.variant);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.cache_control, c.status == 404 ? std::optional<std::string>("no-store") : std::nullopt);
        if (c.status == 206) {
            EXPECT_EQ(s.content_length, std::to_string(kBridgedSize));
        }
        EXPECT_GE(s.size, c.least);
        EXPECT_LE(s.size, c.most);
        EXPECT_TRUE(s.right_bytes);
        EXPECT_EQ(s.pieces, c.pieces);
    }
}

TEST_F(GtkShell, KeepsTheWindowOnItsOwnPagesAndReportsTheWayOut)
{
    scenario = "navigation";
    panel = std::make_unique<LoopbackPage>("<script>parent.postMessage('panel loaded', '*')</script>");
    auto app = run_main_page();
    ASSERT_TRUE(app);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["href"], "kivo://localhost/index.html");
    // Subframes of local pages and of other sites load.
    EXPECT_EQ(reports[0]["frame"], "loaded");
    EXPECT_EQ(reports[0]["panel"], "panel loaded");
    EXPECT_THAT(panel->request_lines(), ElementsAre("GET /panel HTTP/1.1"));
    std::lock_guard lock(hooks->mutex);
    EXPECT_THAT(hooks->navigations,
        ElementsAre("main https://example.invalid/clicked", "main mailto:someone@example.invalid",
            "main http://127.0.0.1:39999/scripted"));
}

TEST_F(GtkShell, HandsLinksTheUserClicksToThePluginsInsteadOfFollowingThem)
{
    scenario = "clicks";
    // Its own title, so that the clicks find this window among those of other tests.
    click_title = "Kivo click test " + std::to_string(::getpid());
    auto app = run_main_page([&](WindowBuilder& prepared) { prepared.declaration.title = click_title; });
    ASSERT_TRUE(app);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["href"], "kivo://localhost/index.html");
    // No navigation even started: a load under way while the user clicked went on.
    EXPECT_EQ(reports[0]["pending"], "media bytes");
    std::lock_guard lock(hooks->mutex);
    EXPECT_THAT(hooks->navigations,
        ElementsAre("main https://example.invalid/real-click", "main https://example.invalid/new-window"));
}

TEST_F(GtkShell, OpensASoftwareRenderedWindowWithItsOwnDataFolder)
{
    const auto folder = dir / "renderer" / "webview";
    bool software = false;
    auto app = run_main_page([&](WindowBuilder& prepared) {
        prepared.set_min_inner_size({ 720, 480 })
            .set_data_directory(folder)
            .set_additional_browser_args("--disable-gpu");
        software = prepared.software_rendering();
    });
    ASSERT_TRUE(app);
    ASSERT_TRUE(software);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["moduleRan"], true);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST_F(GtkShell, FinishesAnswersHarmlesslyOnceTheWindowIsGone)
{
    scenario = "held";
    auto builder = this->builder();
    auto app = build(builder);
    ASSERT_TRUE(app);
    auto handler = open_main();

    const int code = run_bounded(*app, [&](App& app, RunEvent& event) {
        handler(app, event);
        if (event.kind() == RunEventKind::ExitRequested && !event.exit_code().value_or(0))
            event.prevent_exit();
    });

    EXPECT_EQ(code, 7);
    EXPECT_THAT(events, ElementsAre("Ready", "ExitRequested 0", "ExitRequested 7", "Exit 7"));
    EXPECT_EQ(app->get_window("main"), nullptr);
}

TEST_F(GtkShell, DeliversExitRequestedThenExitWithTheCode)
{
    auto builder = this->builder();
    auto app = build(builder);
    ASSERT_TRUE(app);

    const int code = run_bounded(*app, [&](App& app, RunEvent& event) {
        events.push_back(event_text(event));
        if (event.kind() == RunEventKind::Ready)
            app.exit(3);
    });

    EXPECT_EQ(code, 3);
    EXPECT_THAT(events, ElementsAre("Ready", "ExitRequested 3", "Exit 3"));
}

TEST_F(GtkShell, KeepsRunningWhenTheExitIsPrevented)
{
    auto builder = this->builder();
    auto app = build(builder);
    ASSERT_TRUE(app);
    bool ran_after_prevention = false;

    const int code = run_bounded(*app, [&](App& app, RunEvent& event) {
        events.push_back(event_text(event));
        if (event.kind() == RunEventKind::Ready)
            app.exit(3);
        if (event.kind() == RunEventKind::ExitRequested && event.exit_code() == 3) {
            event.prevent_exit();
            app.run_on_main_thread([&] {
                ran_after_prevention = true;
                app.exit(4);
            });
        }
    });

    EXPECT_EQ(code, 4);
    EXPECT_TRUE(ran_after_prevention);
    EXPECT_THAT(events, ElementsAre("Ready", "ExitRequested 3", "ExitRequested 4", "Exit 4"));
}

TEST_F(GtkShell, EndsWithZeroWhenTheLastWindowCloses)
{
    auto builder = this->builder();
    auto app = build(builder);
    ASSERT_TRUE(app);
    auto handler = open_main();

    const int code = run_bounded(*app, [&](App& app, RunEvent& event) {
        handler(app, event);
        if (event.kind() == RunEventKind::Ready) {
            auto again = app.build_window(*app.prepare_window(app.context().config.windows.front()));
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error(), "a window with the label `main` already exists");
            ASSERT_TRUE(app.get_window("main")->destroy());
        }
    });

    EXPECT_EQ(code, 0);
    EXPECT_THAT(events, ElementsAre("Ready", "ExitRequested 0", "Exit 0"));
    std::lock_guard lock(hooks->mutex);
    EXPECT_THAT(hooks->lines, Contains("recorder destroyed main readable"));
}

TEST_F(GtkShell, RunsWorkFromOtherThreadsOnTheMainThreadInOrder)
{
    auto builder = this->builder();
    auto app = build(builder);
    ASSERT_TRUE(app);
    const auto main_thread = std::this_thread::get_id();
    constexpr int kPerThread = 200;
    std::vector<int> seen[2];
    bool all_on_main = true;

    const int code = run_bounded(*app, [&](App& app, RunEvent& event) {
        if (event.kind() != RunEventKind::Ready)
            return;
        for (int producer = 0; producer < 2; ++producer) {
            workers.emplace_back([&, producer] {
                for (int i = 0; i < kPerThread; ++i) {
                    app.run_on_main_thread([&, producer, i] {
                        all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
                        seen[producer].push_back(i);
                        if (seen[0].size() + seen[1].size() == 2 * kPerThread)
                            app.exit(5);
                    });
                }
            });
        }
    });

    EXPECT_EQ(code, 5);
    EXPECT_TRUE(all_on_main);
    for (const auto& sequence : seen) {
        ASSERT_EQ(sequence.size(), std::size_t { kPerThread });
        EXPECT_TRUE(std::is_sorted(sequence.begin(), sequence.end()));
    }
}

TEST_F(GtkShell, FailsTheBuildWithAPluginsSetUpText)
{
    Builder builder;
    builder.plugin(std::make_unique<RecordingPlugin>("first", hooks));
    builder.plugin(std::make_unique<RecordingPlugin>("second", hooks, "no settings"));
    builder.plugin(std::make_unique<RecordingPlugin>("third", hooks));

    auto app = builder.build(*backend, app_context(), environment(), { "kivo-test" });

    ASSERT_FALSE(app);
    EXPECT_EQ(app.error(), "plugin second failed to set up: no settings");
    std::lock_guard lock(hooks->mutex);
    EXPECT_THAT(hooks->lines, ElementsAre("first setup", "second setup"));
}

TEST_F(GtkShell, RefusesSchemesItCannotServe)
{
    for (const std::string name : { "kivo", "https", "Media", "" }) {
        Builder builder;
        builder.register_asynchronous_uri_scheme(name, [](App&, SchemeRequest, std::unique_ptr<SchemeResponder>) {});
        auto app = builder.build(*backend, app_context(), environment(), { "kivo-test" });
        ASSERT_FALSE(app) << name;
        EXPECT_EQ(app.error(), "the URI scheme `" + name + "` cannot be registered");
    }
}

TEST_F(GtkShell, NamesTheDataFoldersAfterTheIdentifier)
{
    auto builder = this->builder();
    auto app = build(builder);
    ASSERT_TRUE(app);

    EXPECT_EQ(app->app_data_dir(), dir / "config" / "com.orvetta.kivo.gtk-test");
    EXPECT_EQ(app->app_local_data_dir(), dir / "data" / "com.orvetta.kivo.gtk-test");
}

// The restart starts the program anew, so it runs in a child: the child logs every run event it
// sees and restarts once, trying to prevent that; its second life, a new process in a session of
// its own, ends with exit(0).
constexpr const char* kRestartLog = "KIVO_GTK_TEST_RESTART_LOG";

TEST_F(GtkShell, RestartsTheProgramWithItsArgumentsAndCannotBePrevented)
{
    if (const char* log_path = std::getenv(kRestartLog)) {
        auto builder = this->builder();
        // The whole environment, so that the second life is handed the display and the log too.
        auto env = platform::Environment::from_process();
        const auto pinned = environment();
        for (const auto& [name, value] : pinned.values())
            env.set(name, value);
        auto app = builder.build(*backend, app_context(), env, own_command_line());
        ASSERT_TRUE(app) << app.error();
        const bool second_life = std::filesystem::exists(log_path);
        std::ofstream log(log_path, std::ios::app);
        const int code = run_bounded(**app, [&](App& app, RunEvent& event) {
            log << event_text(event) << std::endl;
            if (event.kind() == RunEventKind::ExitRequested && (event.is_restart() || event.exit_code() == 9))
                event.prevent_exit();
            if (event.kind() != RunEventKind::Ready)
                return;
            if (!second_life) {
                log << "pid " << ::getpid() << " session " << ::getsid(0) << std::endl;
                app.restart();
                return;
            }
            log << "pid " << ::getpid() << " session " << ::getsid(0) << std::endl;
            log << "arguments " << own_command_line().size() << std::endl;
            // Prevented like the restart was; unlike the restart, this one stays prevented.
            app.exit(9);
            app.exit(0);
        });
        EXPECT_EQ(code, 0);
        return;
    }

    const auto log_path = dir / "restart.log";
    const int status = run_test_in_child("GtkShell.RestartsTheProgramWithItsArgumentsAndCannotBePrevented",
        { std::string(kRestartLog) + "=" + log_path.string() }, {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    // The second life is nobody's child: its log is the only way to see it end.
    std::vector<std::string> lines;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream log(log_path);
        lines.clear();
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        if (!lines.empty() && lines.back() == "Exit 0")
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(lines.size(), 10u) << ::testing::PrintToString(lines);
    // The run-event handler hears the restart's Exit too, marked as a restart.
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 4),
        ElementsAre("Ready", ::testing::StartsWith("pid "), "ExitRequested 0 restart", "Exit 0 restart"));
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 4, lines.end()),
        ElementsAre(
            "Ready", ::testing::StartsWith("pid "), "arguments 3", "ExitRequested 9", "ExitRequested 0", "Exit 0"));
    // A new process in a session of its own, not an exec over the old one.
    EXPECT_NE(lines[1], lines[5]);
    const auto second_pid = lines[5].substr(4, lines[5].find(' ', 4) - 4);
    EXPECT_EQ(lines[5], "pid " + second_pid + " session " + second_pid);
}

// GTK can be set up once per process, so the case without a display runs in a child.
constexpr const char* kNoDisplayProbe = "KIVO_GTK_TEST_NO_DISPLAY";

TEST(GtkBackendWithoutDisplay, RefusesToBuildWithAClearText)
{
    if (std::getenv(kNoDisplayProbe)) {
        Builder builder;
        auto backend = make_gtk_backend();
        auto app = builder.build(*backend, context::AppContext {}, platform::Environment {}, { "kivo-test" });
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error(), "cannot open a display: GTK could not be initialised (is DISPLAY set?)");
        return;
    }
    const int status = run_test_in_child("GtkBackendWithoutDisplay.RefusesToBuildWithAClearText",
        { std::string(kNoDisplayProbe) + "=1" }, { "DISPLAY", "WAYLAND_DISPLAY" });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

constexpr const char* kWrongDisplayProbe = "KIVO_GTK_TEST_WRONG_DISPLAY";

TEST(GtkBackendWithoutDisplay, NamesTheDisplayItCouldNotOpen)
{
    if (std::getenv(kWrongDisplayProbe)) {
        Builder builder;
        auto backend = make_gtk_backend();
        platform::Environment env;
        env.set("DISPLAY", ":987");
        auto app = builder.build(*backend, context::AppContext {}, env, { "kivo-test" });
        ASSERT_FALSE(app);
        EXPECT_EQ(app.error(), "cannot open a display: GTK could not be initialised (DISPLAY=:987)");
        return;
    }
    const int status = run_test_in_child("GtkBackendWithoutDisplay.NamesTheDisplayItCouldNotOpen",
        { std::string(kWrongDisplayProbe) + "=1", "DISPLAY=:987" }, { "DISPLAY", "WAYLAND_DISPLAY" });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

} // namespace
} // namespace kivo::testing
