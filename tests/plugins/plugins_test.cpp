/*
 * Tests the window-state and opener plug-ins on the headless backend. run_app builds an app whose
 * window-state plug-in keeps only the window labelled "main". It points HOME and XDG_CONFIG_HOME
 * into a temporary folder, runs the test's work after Ready and then exits, and returns the
 * backend's recorder so that a second run can show which calls the restored state made.
 * run_with_opener builds an app whose only plug-in is an opener, with its launcher, open_path and
 * show_item replaced by recording lambdas, and leaves the exit to the test. StateWrites drains
 * inotify events to count how often a state file was moved into place.
 */
#include "context/app_context.h"
#include "plugins/opener/opener.h"
#include "plugins/window_state/window_state.h"
#include "temp_dir.h"
#include "window_shell/builder.h"
#include "window_shell/headless/headless_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

using namespace kivo::window_shell;
using ::testing::Contains;
using ::testing::Not;

namespace {

// Runs an app with one window "main" (and one "other") on the headless backend; `work` runs after
// Ready on the main loop, before the app exits; `after_run` once the run loop has ended, while the
// app still stands.
std::shared_ptr<headless::Recorder> run_app(
    const kivo::testing::TempDir& dir, std::function<void(App&)> work, std::function<void(App&)> after_run = {})
{
    // The Ready hook runs the test's work and then asks the app to exit, so run() below returns as
    // soon as the work is done.
    headless::HeadlessOptions options;
    options.after_ready = [work](App& app) {
        work(app);
        app.exit(0);
    };
    // The recorder is held by shared_ptr, so the value returned at the end still lives after this
    // backend is destroyed.
    headless::HeadlessBackend backend(options);
    Builder builder;
    // The filter admits only the label "main", so a window "other" is neither saved nor restored,
    // whatever its state.
    builder.plugin(std::make_unique<WindowStatePlugin>(
        WindowStateSettings { .flags = { StateFlags::kSize | StateFlags::kPosition | StateFlags::kMaximized
                                  | StateFlags::kDecorations | StateFlags::kFullscreen },
            .filter = [](std::string_view label) { return label == "main"; },
            .file_name = ".window-state.json" }));
    kivo::platform::Environment env;
    // Both variables lead into the temporary folder, so the plug-in's config folder resolves to
    // dir/config and each test starts from what it wrote there itself.
    env.set("HOME", dir.path().string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    auto app = builder.build(backend, kivo::context::build_app_context({}), env, {});
    // EXPECT_TRUE is used here because gtest's ASSERT macros can only be used in functions
    // returning void, and this one returns the recorder.
    EXPECT_TRUE(app);
    (*app)->run([](App&, RunEvent&) {});
    // after_run comes after the run loop has ended but before the app is destroyed, which lets a
    // test act on windows it kept, as AnEndWritesTheStateOnce does.
    if (after_run)
        after_run(**app);
    return backend.recorder();
}

// Runs an app whose only plug-in is the opener: `after_ready` once Ready was handled, `after_run`
// once the run loop has ended, while the app still stands.
void run_with_opener(std::unique_ptr<OpenerPlugin> opener, std::function<void(App&)> after_ready,
    std::function<void(App&)> after_run = {})
{
    headless::HeadlessOptions options;
    options.after_ready = std::move(after_ready);
    headless::HeadlessBackend backend(options);
    Builder builder;
    builder.plugin(std::move(opener));
    // An empty Environment is passed, as the opener in these tests reads no config folder.
    auto app = builder.build(backend, kivo::context::build_app_context({}), {}, {});
    ASSERT_TRUE(app);
    (*app)->run([](App&, RunEvent&) {});
    if (after_run)
        after_run(**app);
}

// Only the label is set; it is what the state filter matches and what the recorder's lines start
// with.
WindowBuilder declared(const std::string& label)
{
    WindowBuilder builder;
    builder.declaration.label = label;
    return builder;
}

} // namespace

// Stage files are named after the state file plus a writer id and ".tmp". The expected listing
// holds the final file, the stage of the running writer (id 1) and the user's ".tmp.md" file. The
// ended writer's stage is gone, and the plug-in's own stage has been renamed into place.
TEST(WindowState, RemovesTheStagesOfEndedWritersBeforeItStagesItsOwn)
{
    kivo::testing::TempDir dir;
    // Ids above any pid range name writers that have ended; process 1 always runs.
    dir.write("config/com.orvetta.kivo/.window-state.json.4000000001.tmp", "killed mid-write");
    dir.write("config/com.orvetta.kivo/.window-state.json.1.tmp", "still being written");
    dir.write("config/com.orvetta.kivo/.window-state.json.4000000001.tmp.md", "a user's file");
    run_app(dir, [](App& app) {
        // A size is set so the save has real geometry to write.
        ASSERT_TRUE((*app.build_window(declared("main")))->set_size({ 1300, 900 }));
        // The plug-in is looked up by its name and cast to reach save_window_state, which the App
        // interface does not offer.
        auto* plugin = dynamic_cast<WindowStatePlugin*>(app.plugin("window-state"));
        ASSERT_TRUE(plugin->save_window_state(app, StateFlags::all()));
    });
    EXPECT_EQ(kivo::testing::names_in(dir / "config/com.orvetta.kivo"),
        (std::vector<std::string> {
            ".window-state.json", ".window-state.json.1.tmp", ".window-state.json.4000000001.tmp.md" }));
}

TEST(WindowState, RemembersTheMainWindowAcrossRunsAndNothingElse)
{
    kivo::testing::TempDir dir;
    run_app(dir, [](App& app) {
        auto main = *app.build_window(declared("main"));
        auto other = *app.build_window(declared("other"));
        ASSERT_TRUE(main->set_size({ 1300, 900 }));
        ASSERT_TRUE(main->set_outer_position({ 40, 60 }));
        ASSERT_TRUE(main->set_decorations(false));
        ASSERT_TRUE(other->set_size({ 500, 500 }));
        auto* plugin = dynamic_cast<WindowStatePlugin*>(app.plugin("window-state"));
        ASSERT_TRUE(plugin->save_window_state(app, StateFlags::all()));
    });
    // The file is read straight from disk, so these checks see what the next run will load.
    const auto saved
        = nlohmann::json::parse(kivo::testing::read_file(dir / "config/com.orvetta.kivo/.window-state.json"));
    EXPECT_FALSE(saved.contains("other"));
    EXPECT_EQ(saved["main"]["width"], 1300);
    EXPECT_EQ(saved["main"]["x"], 40);
    EXPECT_EQ(saved["main"]["decorated"], false);

    // The second run uses the same folder, so it reads the file the first run saved; its recorder
    // lines show the calls made to restore each window.
    auto recorder = run_app(dir, [](App& app) {
        (void)app.build_window(declared("main"));
        (void)app.build_window(declared("other"));
    });
    const auto calls = recorder->lines();
    EXPECT_THAT(calls, Contains("main set_size 1300x900"));
    EXPECT_THAT(calls, Contains("main set_outer_position 40,60"));
    EXPECT_THAT(calls, Contains("main set_decorations false"));
    // The other window was never saved, so its size from the first run is not replayed.
    EXPECT_THAT(calls, Not(Contains("other set_size 500x500")));
}

// Each input is damaged in a different way: unparsable text, an array instead of an object, a
// negative width, a width of 4294967296 (one past the largest 32-bit unsigned value) and a
// fractional x. Each must still let the window build, but no size may be restored.
TEST(WindowState, ADamagedStateFileCostsOnlyTheRememberedGeometry)
{
    for (const std::string text : { "{not json", "[]", R"({"main":{"x":1,"y":2,"width":-1,"height":5}})",
             R"({"main":{"x":1,"y":2,"width":4294967296,"height":5}})",
             R"({"main":{"x":1.5,"y":2,"width":700,"height":500}})" }) {
        // A fresh folder for each case, so each run sees only its own damaged file.
        kivo::testing::TempDir dir;
        dir.write("config/com.orvetta.kivo/.window-state.json", text);
        auto recorder = run_app(dir, [](App& app) { (void)app.build_window(declared("main")); });
        // Every recorded call is checked, and a failure names both the input and the offending
        // call.
        for (const auto& call : recorder->lines())
            EXPECT_FALSE(call.starts_with("main set_size")) << text << ": " << call;
    }
}

// Counts the state files moved into place in a folder while it lives.
class StateWrites {
public:
    // The descriptor is non-blocking, so count's read loop ends once the queue is empty instead of
    // waiting for further events.
    explicit StateWrites(const std::filesystem::path& folder)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // The folder must exist before inotify_add_watch can watch it, and the plug-in will only
        // write into it later.
        std::filesystem::create_directories(folder);
        // Creations between the moves keep the kernel from folding two equal moves into one event.
        EXPECT_GE(inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO | IN_CREATE), 0);
    }
    // The watch goes away with the descriptor.
    ~StateWrites() { close(m_fd); }
    // count drains every queued event and counts only IN_MOVED_TO events whose name equals the
    // given one. A rename into place counts once, while a create does not count. Because the
    // events are consumed, a later call sees only newer moves.
    int count(std::string_view name) const
    {
        int seen = 0;
        // The buffer is aligned for inotify_event so the reinterpret_cast below reads a properly
        // aligned header.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0 && name == event->name)
                    ++seen;
                // Each event is its fixed header followed by len bytes of name, so the next event
                // starts sizeof(inotify_event) + len bytes further on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return seen;
    }

private:
    int m_fd;
};

// Whichever comes first, the destroy or the end of the run loop, exactly one state file must be
// moved into place, and it must hold the size set before the end.
TEST(WindowState, AnEndWritesTheStateOnce)
{
    // How the run ends: the window is destroyed first, as when its last window closes, or after
    // the run loop, as when the backend tears its windows down.
    for (const bool destroyed_first : { true, false }) {
        kivo::testing::TempDir dir;
        StateWrites writes(dir / "config/com.orvetta.kivo");
        // The shared_ptr keeps the window alive beyond the work lambda, so after_run can destroy
        // it once the loop has ended.
        std::shared_ptr<Window> kept;
        run_app(
            dir,
            [&](App& app) {
                kept = *app.build_window(declared("main"));
                ASSERT_TRUE(kept->set_size({ 1300, 900 }));
                if (destroyed_first) {
                    ASSERT_TRUE(kept->destroy());
                }
            },
            [&](App&) {
                if (!destroyed_first) {
                    ASSERT_TRUE(kept->destroy());
                }
            });
        EXPECT_EQ(writes.count(".window-state.json"), 1) << (destroyed_first ? "destroyed first" : "exit first");
        const auto saved
            = nlohmann::json::parse(kivo::testing::read_file(dir / "config/com.orvetta.kivo/.window-state.json"));
        EXPECT_EQ(saved["main"]["width"], 1300);
    }
}

// Only the opener's default scope from the built allowlist is used. https, http, mailto and tel
// are launched, while file, javascript, the app's own scheme, plain text and ftp are refused with
// an error naming the URL. An upper-case scheme and host are accepted and handed to the launcher
// in lower case.
TEST(Opener, OnlyTheDefaultScopeLeavesTheWindow)
{
    std::vector<std::string> launched;
    const auto allowlist = kivo::context::build_command_allowlist();
    ASSERT_TRUE(allowlist);
    const auto& scope = allowlist->global_scopes.at("opener");
    OpenerPlugin opener(OpenerSettings { .open_links_externally = true,
        .launcher = kivo::window_shell::launcher_answering_at_once([&](const std::string& url) {
            launched.push_back(url);
            return kivo::Status {};
        }) });
    struct Case {
        std::string url;
        bool allowed;
    };
    for (const auto& c : std::vector<Case> { { "https://example.com/a", true }, { "http://example.com/", true },
             { "mailto:someone@example.com", true }, { "tel:+123", true }, { "file:///etc/passwd", false },
             { "javascript:alert(1)", false }, { "kivo-media://localhost/x", false }, { "HTTPS://Example.com/", true },
             { "not a url", false }, { "ftp://example.com/", false } }) {
        // Cleared on every case, so launched.size() counts launches for this URL only.
        launched.clear();
        std::optional<kivo::Status> answered;
        opener.open_url(&scope, c.url, [&](kivo::Status status) { answered = std::move(status); });
        ASSERT_TRUE(answered) << c.url;
        const auto& opened = *answered;
        EXPECT_EQ(opened.has_value(), c.allowed) << c.url;
        EXPECT_EQ(launched.size(), c.allowed ? 1u : 0u) << c.url;
        if (c.url == "HTTPS://Example.com/") {
            EXPECT_EQ(launched.at(0), "https://example.com/");
        }
        if (!c.allowed) {
            EXPECT_EQ(opened.error(), "Not allowed to open url " + c.url);
        }
    }
}

// A worker thread calls open_path and reveal_path, and each call returns only once its answer has
// come back. open_path's callback records whether it ran on the main thread. When the file manager
// fails to show gone.png, the opener instead opens its folder /w on the main thread and still
// answers success. Once the manager answers, only the show is made.
TEST(Opener, OpensOnTheMainThreadAndRevealsThroughTheFolderWhenNoFileManagerAnswers)
{
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> lines;
        void add(std::string line)
        {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        }
    };
    auto seen = std::make_shared<Seen>();
    // Filled in by after_ready, so the recording lambdas compare against the thread that runs the
    // main loop.
    auto main_thread = std::make_shared<std::thread::id>();
    bool manager_answers = false;
    auto opener = std::make_unique<OpenerPlugin>(OpenerSettings { .open_links_externally = true,
        .launcher = {},
        .open_path =
            [seen, main_thread](const std::filesystem::path& path, kivo::window_shell::OpenerAnswer done) {
                seen->add(std::string(std::this_thread::get_id() == *main_thread ? "main " : "other ") + "open "
                    + path.string());
                done({});
            },
        .show_item =
            [seen, &manager_answers](const std::filesystem::path& path, const kivo::platform::Environment&,
                kivo::window_shell::OpenerAnswer done) {
                seen->add("show " + path.string());
                done(manager_answers ? kivo::Status {} : kivo::fail("no file manager"));
            } });
    OpenerPlugin* plugin = opener.get();
    std::vector<kivo::Status> answers;
    std::thread worker;
    kivo::Status late;
    run_with_opener(
        std::move(opener),
        [&](App& app) {
            *main_thread = std::this_thread::get_id();
            // The worker exits the app itself after its third answer, so the run loop ends only
            // after every call has been answered.
            worker = std::thread([&, &app = app] {
                answers.push_back(plugin->open_path(app, "/w/notes.md"));
                answers.push_back(plugin->reveal_path(app, "/w/gone.png"));
                manager_answers = true;
                answers.push_back(plugin->reveal_path(app, "/w/here.png"));
                app.exit(0);
            });
        },
        [&](App& app) {
            // Joined before answers is read, as the worker is the only writer of that vector.
            worker.join();
            late = plugin->open_path(app, "/w/late.md");
        });
    EXPECT_EQ(answers, (std::vector<kivo::Status> { {}, {}, {} }));
    EXPECT_EQ(seen->lines,
        (std::vector<std::string> { "main open /w/notes.md", "show /w/gone.png", "main open /w", "show /w/here.png" }));
    // Once the app has ended nothing waits for a main thread that will not come.
    EXPECT_EQ(late, kivo::fail("the app has ended"));
}

// The reveal goes through the simulated call "plugin:opener|reveal_item_in_dir", as a page would
// send it. The first call succeeds on the manager's show. Before the second call, manager_answers
// is turned off, so that call shows, fails and then opens the file's folder. Both calls answer ok,
// and all three actions run on the main thread.
TEST(Opener, RevealsAnItemOfThePageSelectedInTheFileManagerElseOpensItsFolder)
{
    kivo::testing::TempDir dir;
    dir.write("files/notes.md", "# notes\n");
    const std::string item = (dir / "files/notes.md").string();
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> lines;
        bool manager_answers = true;
    };
    auto seen = std::make_shared<Seen>();
    auto main_thread = std::make_shared<std::thread::id>();
    auto opener = std::make_unique<OpenerPlugin>(OpenerSettings { .open_links_externally = true,
        .launcher = {},
        .open_path =
            [seen, main_thread](const std::filesystem::path& path, kivo::window_shell::OpenerAnswer done) {
                {
                    std::lock_guard lock(seen->mutex);
                    seen->lines.push_back(std::string(std::this_thread::get_id() == *main_thread ? "main " : "other ")
                        + "open " + path.string());
                }
                done({});
            },
        .show_item =
            [seen, main_thread](const std::filesystem::path& path, const kivo::platform::Environment&,
                kivo::window_shell::OpenerAnswer done) {
                bool answers = false;
                {
                    std::lock_guard lock(seen->mutex);
                    seen->lines.push_back(std::string(std::this_thread::get_id() == *main_thread ? "main " : "other ")
                        + "show " + path.string());
                    answers = seen->manager_answers;
                }
                done(answers ? kivo::Status {} : kivo::fail("no file manager"));
            } });
    std::vector<headless::CallAnswer> answers;
    auto reveal = std::make_shared<std::function<void(App&)>>();
    *reveal = [&, reveal](App& app) {
        headless::simulate_call(app,
            { .command = "plugin:opener|reveal_item_in_dir", .body = nlohmann::json { { "path", item } } },
            [&, reveal](headless::CallAnswer answer) {
                answers.push_back(std::move(answer));
                if (answers.size() == 2)
                    return app.exit(0);
                {
                    std::lock_guard lock(seen->mutex);
                    seen->manager_answers = false;
                }
                (*reveal)(app);
            });
    };
    run_with_opener(std::move(opener), [&](App& app) {
        *main_thread = std::this_thread::get_id();
        ASSERT_TRUE(app.build_window(declared("main")));
        (*reveal)(app);
    });
    *reveal = nullptr;
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers)
        EXPECT_TRUE(answer.ok) << answer.error;
    // The file manager is asked from the main loop, which never waits for its answer; the folder
    // opens there too.
    EXPECT_EQ(seen->lines,
        (std::vector<std::string> {
            "main show " + item, "main show " + item, "main open " + (dir / "files").string() }));
}
