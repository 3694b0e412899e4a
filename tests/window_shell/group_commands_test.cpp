/*
 * Drives a headless app through simulated front-end calls to check the command gate and the
 * built-in command groups. run_calls builds the windows and installs the opener and window-state
 * plug-ins, a media scheme and the program's own handler. It then makes each call in turn from
 * after_ready and gathers answers, launched URLs, surviving windows and recorder lines into a
 * GateRun. The gate tests hold every group command against the granted key set, then against
 * window, origin, frame and command-text variants that must all be refused. The group tests run
 * calls in order on one shared app.
 */
#include "context/app_context.h"
#include "plugins/opener/opener.h"
#include "plugins/window_state/window_state.h"
#include "support/surrogate_json.h"
#include "temp_dir.h"
#include "window_shell/builder.h"
#include "window_shell/headless/headless_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace kivo::window_shell;
using kivo::window_shell::headless::CallAnswer;
using kivo::window_shell::headless::SimulatedCall;

namespace {

// Makes the calls in order on a headless app whose windows bear `labels`; the program's own
// handler answers "own <name>" for every name and records what reached it.
struct GateRun {
    // One answer per call, in call order; the tests index it alongside their own call lists.
    std::vector<CallAnswer> answers;
    // Commands that reached the program's own handler; a plugin: key here means the gate let one
    // through.
    std::vector<std::string> own_commands;
    // URLs the opener's launcher was asked to open, in order; URLs refused before launching never
    // appear.
    std::vector<std::string> launched;
    // Labels of the windows still open after the last call, filled just before exit.
    std::vector<std::string> windows_at_exit;
    // The config home inside the temporary directory; expected answers holding CONFIG are
    // rewritten with it.
    std::filesystem::path config;
    // Whether the window-state file existed under the config home when the calls ended.
    bool state_file_written = false;
    // Lines from the headless backend's recorder, read after the run; the event test picks out the
    // emit_shell_event ones.
    std::vector<std::string> recorded;
};

// `before` runs after the windows exist and before the first call, so a test can work on the live
// app. `labels` defaults to main plus near-miss labels that the gate must not take for main.
GateRun run_calls(std::vector<SimulatedCall> calls,
    std::vector<std::string> labels = { "main", "Main", "main2", "mai", "second" },
    std::function<void(App&)> before = {})
{
    // Holds the home, config and data directories for the run; run.config names its config
    // subdirectory.
    kivo::testing::TempDir dir;
    GateRun run;
    run.config = dir / "config";
    // Each call goes out once the one before is answered; the loop, not recursion, moves on, so
    // a long list of calls cannot exhaust the stack.
    auto remaining = std::make_shared<std::vector<SimulatedCall>>(std::move(calls));
    // `next` sits behind a shared pointer so after_ready can reach it through a copy, and the test
    // can clear it once the run is over.
    auto next = std::make_shared<std::function<void(App&)>>();
    *next = [&run, remaining](App& app) {
        while (!remaining->empty()) {
            auto call = std::move(remaining->front());
            remaining->erase(remaining->begin());
            // The answer count before the call. The check below expects exactly one more, so a
            // call answered twice or not at all fails there.
            const std::size_t before = run.answers.size();
            headless::simulate_call(
                app, std::move(call), [&run](CallAnswer answer) { run.answers.push_back(std::move(answer)); });
            // The headless loop answers a synchronous command at once.
            EXPECT_EQ(run.answers.size(), before + 1);
        }
        for (const auto& window : app.windows())
            run.windows_at_exit.push_back(window->label());
        // Checked before exit, so it shows what the calls themselves wrote.
        run.state_file_written = std::filesystem::exists(run.config / "com.orvetta.kivo/.window-state.json");
        // Exiting here makes run() below return once every call is answered.
        app.exit(0);
    };
    headless::HeadlessOptions options;
    // Windows are built in `labels` order before any call, so any call may name any of them.
    options.after_ready = [labels, next, before](App& app) {
        for (const auto& label : labels) {
            WindowBuilder builder;
            builder.declaration.label = label;
            ASSERT_TRUE(app.build_window(builder));
        }
        if (before)
            before(app);
        (*next)(app);
    };
    headless::HeadlessBackend backend(options);
    Builder builder;
    // A scheme whose handler answers nothing; the gate test below expects a kivo-media origin to
    // count as a local page.
    builder.register_asynchronous_uri_scheme(
        "kivo-media", [](App&, SchemeRequest, std::unique_ptr<SchemeResponder>) {});
    // The launcher records each URL it is handed; tel: links fail, which gives the error answer
    // the group test checks.
    builder.plugin(std::make_unique<OpenerPlugin>(
        OpenerSettings { .launcher = launcher_answering_at_once([&run](const std::string& url) -> kivo::Status {
            run.launched.push_back(url);
            // A desktop with no handler for telephone links.
            if (url.starts_with("tel:"))
                return kivo::fail("Operation not supported");
            return {};
        }) }));
    // Only the window labelled exactly main is tracked, so restore_state for second fails as not
    // tracked.
    builder.plugin(std::make_unique<WindowStatePlugin>(
        WindowStateSettings { .filter = [](std::string_view label) { return label == "main"; } }));
    // The program's own handler records the command and resolves at once with "own " plus the
    // command, so an answer shows which commands came here.
    builder.invoke_handler([&run](App&, Invoke& invoke) {
        run.own_commands.push_back(invoke.command);
        invoke.responder->resolve("own " + invoke.command);
        return true;
    });
    // HOME and the XDG homes point into the temporary directory, so the app-data path and the
    // window-state file both lie under run.config.
    kivo::platform::Environment env;
    env.set("HOME", dir.path().string());
    env.set("XDG_CONFIG_HOME", (dir / "config").string());
    env.set("XDG_DATA_HOME", (dir / "data").string());
    auto app = builder.build(backend, kivo::context::build_app_context({}), env, {});
    EXPECT_TRUE(app);
    // run() returns after the exit in `next`. Without a built app, no calls are made and the
    // answers stay empty, which fails the tests' size checks.
    if (app)
        (*app)->run([](App&, RunEvent&) {});
    *next = nullptr;
    run.recorded = backend.recorder()->lines();
    return run;
}

std::string refusal(const std::string& text)
{
    // The exact refusal text the gate gives, e.g. "Command get_home not allowed by ACL".
    return "Command " + text + " not allowed by ACL";
}

bool refused(const CallAnswer& answer, const std::string& text)
{
    // True only for an error answer whose text is that refusal; other errors, such as missing
    // arguments, count as admitted.
    return !answer.ok && answer.error == refusal(text);
}

// "plugin:app|VERSION": the command part in upper case.
std::string upper_command(const std::string& key)
{
    // Upper-cases from the '|' to the end, so "plugin:app|version" becomes "plugin:app|VERSION".
    // With no '|', find gives npos, the loop never runs and the text is unchanged.
    std::string text = key;
    for (auto at = text.find('|'); at < text.size(); ++at)
        text[at] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
    return text;
}

std::set<std::string> granted_keys()
{
    // A set makes membership a lookup and iteration sorted.
    const auto keys = kivo::context::main_window_command_keys();
    return { keys.begin(), keys.end() };
}

} // namespace

TEST(CommandGate, AdmitsExactlyTheGrantedKeysOfAllManifestCommandsToALocalMainPage)
{
    std::vector<SimulatedCall> calls;
    std::vector<std::string> keys;
    for (const auto& group : kivo::context::command_group_tables()) {
        const std::string key(group.key);
        // Group keys with the core: prefix are served without it, so core:app becomes
        // plugin:app|<command>; other keys are served as they stand.
        const std::string served = key.starts_with("core:") ? key.substr(5) : key;
        for (std::string_view command : group.commands) {
            keys.push_back("plugin:" + served + "|" + std::string(command));
            calls.push_back({ .command = keys.back() });
        }
    }
    // Pins the manifest: 192 commands in all, of which 125 below must be granted.
    ASSERT_EQ(keys.size(), 192u);
    const auto run = run_calls(calls);
    ASSERT_EQ(run.answers.size(), keys.size());
    const auto granted = granted_keys();
    std::size_t admitted = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const bool is_granted = granted.contains(keys[i]);
        // A granted key must pass the gate, though it may still fail for another reason. Every
        // other key must get the exact refusal.
        EXPECT_EQ(refused(run.answers[i], keys[i]), !is_granted) << keys[i] << ": " << run.answers[i].error;
        // Counts keys that are granted and not refused; this reaches 125 only if every granted key
        // was admitted.
        admitted += is_granted && !refused(run.answers[i], keys[i]);
    }
    EXPECT_EQ(admitted, 125u);
    EXPECT_TRUE(run.own_commands.empty()) << "a plugin: key reached the program's own commands";
}

TEST(CommandGate, RefusesEveryGrantedKeyOutsideALocalTopFramePageOfMain)
{
    struct Variant {
        std::string name;
        std::function<SimulatedCall(const std::string& key)> make;
        // The command text the refusal is expected to quote: the key by default, overridden where
        // a variant changes the command.
        std::function<std::string(const std::string& key)> text = [](const std::string& key) { return key; };
    };
    // Each variant moves one thing away from a local top-frame page of main: the window label (by
    // case, suffix or prefix), the origin (remote, localhost subdomain, port, userinfo), the
    // frame, or the command text. The core: variant drops the 7 characters of "plugin:", so
    // plugin:X|y becomes plugin:core:X|y.
    const std::vector<Variant> variants {
        { "window Main",
            [](const std::string& key) { return SimulatedCall { .command = key, .window_label = "Main" }; } },
        { "window main2",
            [](const std::string& key) { return SimulatedCall { .command = key, .window_label = "main2" }; } },
        { "window mai",
            [](const std::string& key) { return SimulatedCall { .command = key, .window_label = "mai" }; } },
        { "window second",
            [](const std::string& key) { return SimulatedCall { .command = key, .window_label = "second" }; } },
        { "remote origin",
            [](const std::string& key) {
                return SimulatedCall { .command = key, .origin_url = "https://example.com/" };
            } },
        { "localhost subdomain",
            [](const std::string& key) {
                return SimulatedCall { .command = key, .origin_url = "http://kivo.localhost/" };
            } },
        { "port",
            [](const std::string& key) {
                return SimulatedCall { .command = key, .origin_url = "kivo://localhost:8080/index.html" };
            } },
        { "userinfo",
            [](const std::string& key) {
                return SimulatedCall { .command = key, .origin_url = "kivo://user@localhost/index.html" };
            } },
        { "subframe",
            [](const std::string& key) { return SimulatedCall { .command = key, .from_main_frame = false }; } },
        { "core: prefix",
            [](const std::string& key) { return SimulatedCall { .command = "plugin:core:" + key.substr(7) }; },
            [](const std::string& key) { return "plugin:core:" + key.substr(7); } },
        { "trailing blank", [](const std::string& key) { return SimulatedCall { .command = key + " " }; },
            [](const std::string& key) { return key + " "; } },
        { "case change", [](const std::string& key) { return SimulatedCall { .command = upper_command(key) }; },
            upper_command },
    };
    const auto granted = granted_keys();
    std::vector<SimulatedCall> calls;
    std::vector<std::string> expected;
    std::vector<std::string> labels;
    // Every variant is tried with every granted key, and each is labelled so a failure names both.
    for (const auto& variant : variants) {
        for (const auto& key : granted) {
            calls.push_back(variant.make(key));
            expected.push_back(variant.text(key));
            labels.push_back(variant.name + ": " + key);
        }
    }
    const auto run = run_calls(calls);
    ASSERT_EQ(run.answers.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_TRUE(refused(run.answers[i], expected[i])) << labels[i] << ": " << run.answers[i].error;
    EXPECT_TRUE(run.own_commands.empty());
}

TEST(CommandGate, SendsOtherTextsToTheProgramFromLocalPagesInAnyWindow)
{
    // In order, the program's own command is served from window second and from a kivo-media page.
    // It is refused from a remote origin and from a subframe. A call naming a window that does not
    // exist is malformed. An unknown plugin command is refused by the ACL instead of reaching the
    // program.
    const auto run = run_calls({
        { .command = "get_home", .window_label = "second" },
        { .command = "get_home", .origin_url = "kivo-media://localhost/abc" },
        { .command = "get_home", .origin_url = "https://example.com/" },
        { .command = "get_home", .from_main_frame = false },
        { .command = "plugin:app|version", .window_label = "gone" },
        { .command = "plugin:app|nope" },
    });
    ASSERT_EQ(run.answers.size(), 6u);
    EXPECT_EQ(run.answers[0].value, "own get_home");
    EXPECT_EQ(run.answers[1].value, "own get_home");
    EXPECT_EQ(run.answers[2].error, refusal("get_home"));
    EXPECT_EQ(run.answers[3].error, refusal("get_home"));
    EXPECT_EQ(run.answers[4].error, "malformed front-end call");
    EXPECT_EQ(run.answers[5].error, refusal("plugin:app|nope"));
    EXPECT_THAT(run.own_commands, ::testing::ElementsAre("get_home", "get_home"));
}

TEST(GroupCommands, AnswerWithTheShapesTheyDocument)
{
    using nlohmann::ordered_json;
    struct Case {
        std::string command;
        // Null means the call is sent with an empty object.
        nlohmann::json args;
        // The answer's JSON text, or the error text.
        std::string answer;
        // False when `answer` is the expected error text rather than JSON.
        bool ok = true;
    };
    // CONFIG marks where run.config goes; it is replaced once the run has made that path.
    const std::string app_data = "CONFIG/com.orvetta.kivo";
    // The cases run in this order on one app, so some depend on earlier ones. The second
    // remove_listener fails because the first already removed the listener. Each is_visible
    // follows the show or hide before it, and is_maximized follows the toggle. The window near
    // made here is counted at exit.
    const std::vector<Case> cases {
        { "plugin:app|version", {}, R"("1.2.1")" },
        { "plugin:app|name", {}, R"("Kivo")" },
        { "plugin:app|identifier", {}, R"("com.orvetta.kivo")" },
        { "plugin:app|shell_version", {}, R"("1.0.0")" },
        { "plugin:app|bundle_type", {}, "null" },
        { "plugin:app|supports_multiple_windows", {}, "true" },
        { "plugin:app|register_listener", { { "event", "reopen" }, { "handler", 4 } }, "null" },
        { "plugin:app|remove_listener", { { "event", "reopen" }, { "handler", 4 } }, "null" },
        { "plugin:app|remove_listener", { { "event", "reopen" }, { "handler", 4 } },
            "listener 4 of `reopen` is not registered", false },
        { "plugin:path|resolve_directory", { { "directory", "appData" } }, '"' + app_data + '"' },
        { "plugin:path|resolve_directory", { { "directory", "appConfig" }, { "path", "a/../b.json" } },
            '"' + app_data + "/b.json\"" },
        { "plugin:path|resolve_directory", { { "directory", "desk" } }, "unknown base directory `desk`", false },
        { "plugin:path|normalize", { { "path", "/a//b/./c/.." } }, R"("/a/b")" },
        { "plugin:path|normalize", { { "path", "../x/../../y/" } }, R"("../../y/")" },
        { "plugin:path|normalize", { { "path", true } },
            "invalid args `path` for command `normalize`: invalid type: boolean `true`, expected a string", false },
        { "plugin:path|join", { { "paths", { "a", "", "b/../c" } } }, R"("a/c")" },
        { "plugin:path|join", { { "paths", nlohmann::json::array() } }, R"(".")" },
        { "plugin:path|resolve", { { "paths", { "/x", "y", "/z", "w/" } } }, R"("/z/w")" },
        { "plugin:path|dirname", { { "path", "/a/b/" } }, R"("/a")" },
        { "plugin:path|dirname", { { "path", "b" } }, R"(".")" },
        { "plugin:path|basename", { { "path", "/a/b.txt" }, { "ext", ".txt" } }, R"("b")" },
        { "plugin:path|extname", { { "path", "a.tar.gz" } }, R"(".gz")" },
        { "plugin:path|extname", { { "path", "/home/.bashrc" } }, R"("")" },
        { "plugin:path|is_absolute", { { "path", "a/b" } }, "false" },
        { "plugin:resources|close", { { "rid", 7 } }, "resource id 7 is invalid", false },
        { "plugin:window|title", {}, R"("Kivo")" },
        { "plugin:window|inner_size", {}, R"({"width":1100,"height":760})" },
        { "plugin:window|outer_position", { { "label", "second" } }, R"({"x":100,"y":100})" },
        { "plugin:window|inner_position", { { "label", "nope" } }, "window `nope` not found", false },
        { "plugin:window|scale_factor", {}, "1.0" },
        { "plugin:window|current_monitor", {},
            R"({"name":"headless-0","workArea":{"position":{"x":0,"y":0},"size":{"width":1920,"height":1040}},"scaleFactor":1.0})" },
        { "plugin:window|monitor_from_point", { { "x", 5000 }, { "y", 0 } }, "null" },
        { "plugin:window|activity_name", {}, "Command plugin:window|activity_name is not supported on Linux", false },
        { "plugin:window|is_visible", {}, "false" },
        { "plugin:window|show", {}, "null" },
        { "plugin:window|is_visible", {}, "true" },
        { "plugin:window|hide", {}, "null" },
        { "plugin:window|is_visible", {}, "false" },
        { "plugin:window|is_resizable", {}, "true" },
        { "plugin:window|internal_toggle_maximize", {}, "null" },
        { "plugin:window|is_maximized", {}, "true" },
        { "plugin:window|get_all_windows", {}, R"(["main","second"])" },
        { "plugin:webview|get_all_webviews", {},
            R"([{"label":"main","windowLabel":"main"},{"label":"second","windowLabel":"second"}])" },
        { "plugin:webview|webview_position", {}, R"({"x":0,"y":0})" },
        { "plugin:webview|webview_size", {}, R"({"width":1100,"height":760})" },
        { "plugin:webview|internal_toggle_devtools", {}, "developer tools are not enabled in this build", false },
        { "plugin:webview|create_webview_window", { { "label", "far" }, { "url", "https://example.com/" } },
            "a new window may show only the app's own pages, not https://example.com/", false },
        { "plugin:webview|create_webview_window", { { "label", "near" }, { "url", "kivo://localhost/index.html" } },
            "null" },
        { "plugin:window-state|filename", {}, R"(".window-state.json")" },
        { "plugin:window-state|save_window_state", { { "flags", 3 } }, "null" },
        { "plugin:window-state|restore_state", { { "label", "main" }, { "flags", 63 } }, "null" },
        { "plugin:window-state|restore_state", { { "label", "second" }, { "flags", 1 } },
            "window `second` is not tracked", false },
        { "plugin:opener|open_url", { { "url", "mailto:someone@example.com" } }, "null" },
        { "plugin:opener|open_url", { { "url", "tel:+100" } }, "Operation not supported", false },
        { "plugin:opener|open_url", { { "url", "file:///etc/passwd" } }, "Not allowed to open url file:///etc/passwd",
            false },
        // As the page's JSON.stringify sends a lone surrogate: it reaches the binder, which names it.
        { "plugin:opener|open_url", kivo::support::parse_json_keeping_surrogates(R"({"url":"file:///\uD800"})").value(),
            "invalid args `url` for command `open_url`: invalid value: string \"file:///\\ud800\", expected text "
            "without a lone surrogate",
            false },
        { "plugin:event|emit",
            kivo::support::parse_json_keeping_surrogates(R"({"event":"e","payload":["\uD800"]})").value(),
            "invalid args `payload` for command `emit`: invalid value: string \"\\ud800\", expected text without a "
            "lone surrogate",
            false },
        { "plugin:opener|open_url", { { "url", "https://example.com/" }, { "with", "firefox" } },
            "Opening a url with a named program is not allowed", false },
        { "plugin:opener|reveal_item_in_dir", { { "path", "relative/file" } },
            "the path to reveal must be absolute: relative/file", false },
    };
    // Each case becomes one call; null args turn into an empty object.
    std::vector<SimulatedCall> calls;
    for (const auto& c : cases)
        calls.push_back({ .command = c.command, .body = c.args.is_null() ? nlohmann::json::object() : c.args });
    const auto run = run_calls(calls, { "main", "second" });
    ASSERT_EQ(run.answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& answer = run.answers[i];
        std::string expected = cases[i].answer;
        // Only the first CONFIG is replaced; each case holds at most one.
        if (auto at = expected.find("CONFIG"); at != std::string::npos)
            expected.replace(at, 6, run.config.string());
        EXPECT_EQ(answer.ok, cases[i].ok) << cases[i].command << " " << cases[i].args << ": " << answer.error;
        // Success is compared as the answer's JSON text and failure as the error text, so a case
        // pins either one exactly.
        EXPECT_EQ(answer.ok ? answer.value.dump() : answer.error, expected) << cases[i].command << " " << cases[i].args;
    }
    // near is the window made by create_webview_window; far was refused before being made.
    EXPECT_THAT(run.windows_at_exit, ::testing::ElementsAre("main", "second", "near"));
    // Only the mailto and tel URLs reached the launcher; the file URL, the lone-surrogate URL and
    // the named-program call were refused first.
    EXPECT_THAT(run.launched, ::testing::ElementsAre("mailto:someone@example.com", "tel:+100"));
    // The save_window_state call left the state file under run.config.
    EXPECT_TRUE(run.state_file_written);
}

TEST(GroupCommands, MenuAndTrayAnswerThatTheyAreNotSupportedHere)
{
    std::vector<SimulatedCall> calls;
    // Collects every command of the core:menu and core:tray groups, served as plugin:menu| and
    // plugin:tray| keys, each with a rid argument.
    for (const auto& group : kivo::context::command_group_tables())
        if (group.key == "core:menu" || group.key == "core:tray")
            for (std::string_view command : group.commands)
                calls.push_back({ .command = "plugin:" + std::string(group.key.substr(5)) + "|" + std::string(command),
                    .body = nlohmann::json { { "rid", 1 } } });
    // 34 commands in the two groups together, so a change to the manifest shows up here.
    ASSERT_EQ(calls.size(), 34u);
    const auto run = run_calls(calls, { "main" });
    ASSERT_EQ(run.answers.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_FALSE(run.answers[i].ok) << calls[i].command;
        EXPECT_EQ(run.answers[i].error, "Command " + calls[i].command + " is not supported on Linux");
    }
}

TEST(GroupCommands, AResourceBelongsToTheWindowThatMadeIt)
{
    // No calls are made; the whole test runs in `before` on a table of its own, with windows main
    // and second.
    run_calls({}, { "main", "second" }, [](App& app) {
        ResourceTable table;
        auto main = app.get_window("main");
        auto second = app.get_window("second");
        const auto rid = table.add(main, std::make_shared<int>(7));
        // A rid is found only through the window that added it. From second, both get and close
        // fail and leave the entry in place.
        EXPECT_TRUE(table.get(*main, rid));
        EXPECT_FALSE(table.get(*second, rid));
        EXPECT_FALSE(table.close(*second, rid));
        EXPECT_TRUE(table.get(*main, rid));
        EXPECT_TRUE(table.close(*main, rid));
        EXPECT_EQ(table.get(*main, rid).error(), "resource id " + std::to_string(rid) + " is invalid");
        // A window that is gone takes its resources along: a new one of the same label gets none.
        const auto kept = table.add(second, std::make_shared<int>(8));
        ASSERT_TRUE(second->destroy());
        WindowBuilder again;
        again.declaration.label = "second";
        auto reborn = *app.build_window(again);
        EXPECT_FALSE(table.get(*reborn, kept));
    });
}

TEST(GroupCommands, EventsReachTheirListenersAndEmitToOnlyTheNamedWindow)
{
    // From main, the calls listen on ping as handler 7 and emit_to second, which is not the
    // listener's window. They then emit_to main, which is delivered, and emit pong with no
    // listener. Next they unlisten id 1 and emit ping, which finds no listener left. Last, they
    // try to listen on a name containing a space.
    const auto run = run_calls(
        {
            { .command = "plugin:event|listen", .body = nlohmann::json { { "event", "ping" }, { "handler", 7 } } },
            { .command = "plugin:event|emit_to",
                .body = nlohmann::json { { "target", "second" }, { "event", "ping" }, { "payload", 1 } } },
            { .command = "plugin:event|emit_to",
                .body = nlohmann::json { { "target", "main" }, { "event", "ping" }, { "payload", 2 } } },
            { .command = "plugin:event|emit", .body = nlohmann::json { { "event", "pong" } } },
            { .command = "plugin:event|unlisten", .body = nlohmann::json { { "event", "ping" }, { "eventId", 1 } } },
            { .command = "plugin:event|emit", .body = nlohmann::json { { "event", "ping" }, { "payload", 3 } } },
            { .command = "plugin:event|listen", .body = nlohmann::json { { "event", "a b" }, { "handler", 1 } } },
        },
        { "main", "second" });
    ASSERT_EQ(run.answers.size(), 7u);
    // listen answers the event id, which unlisten later passes as eventId 1.
    EXPECT_EQ(run.answers[0].value, 1);
    EXPECT_EQ(run.answers[6].error, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    std::vector<std::string> events;
    for (const auto& line : run.recorded)
        if (line.find("emit_shell_event") != std::string::npos)
            events.push_back(line);
    // Only the emit_to main reached a page: one line for window main, carrying payload 2 with the
    // listener's handler and id.
    EXPECT_THAT(events,
        ::testing::ElementsAre(R"(main emit_shell_event event {"event":"ping","handler":7,"id":1,"payload":2})"));
}
