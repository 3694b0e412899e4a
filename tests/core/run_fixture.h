/*
 * Runs the whole program once per test on the headless backend, inside a temporary folder. Tests
 * set the public fields before start(): backend options, the context adjustment, arguments and
 * watchdog timings. start() copies them into core::RunOptions and calls core::run. Afterwards out,
 * err, the recorder, watchdogs and opened_externally hold what the run produced. call_in_order
 * wraps start() to send page calls one at a time after Ready.
 */
#pragma once

#include "context/app_context.h"
#include "core/run.h"
#include "temp_dir.h"
#include "window_shell/headless/headless_backend.h"

#include <sstream>
#include <string>
#include <vector>

namespace kivo::testing {

// A start of the program on the headless backend inside a temporary home: HOME, the data
// folders and TMPDIR all point into the fixture's folder.
struct RunFixture {
    TempDir dir;
    platform::Environment env;
    window_shell::headless::HeadlessOptions headless;
    std::ostringstream out;
    std::ostringstream err;
    // Copied into the built context's config, so a test can pick another flavour by its
    // identifier.
    std::string identifier = "com.orvetta.kivo";
    // Runs on each newly built context before start() hands it to the run; tests use it to change
    // the config or to throw.
    std::function<void(context::AppContext&)> adjust_context;
    // Program arguments, starting with the program name as argv does; tests append switches.
    std::vector<std::string> arguments { "kivo-desktop" };
    // Set by start() from the backend; null before the first start, which calls() treats as no
    // lines.
    std::shared_ptr<window_shell::headless::Recorder> recorder;
    shell::WatchdogTimings watchdog_timings;
    // URLs the run asked to open; they are recorded and never opened.
    std::vector<std::string> opened_externally;
    // Watchdog bodies handed to the thread starter; tests run them when they want.
    std::vector<std::function<void()>> watchdogs;

    // Only home and tmp are made here; the config and data folders are left for the run or the
    // test to create.
    RunFixture()
    {
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "tmp");
        env.set("HOME", (dir / "home").string());
        env.set("XDG_CONFIG_HOME", (dir / "config").string());
        env.set("XDG_DATA_HOME", (dir / "data").string());
        env.set("TMPDIR", (dir / "tmp").string());
    }

    int start()
    {
        // The backend lives only for this start, while the recorder is kept through its
        // shared_ptr, so calls() still works afterwards.
        window_shell::headless::HeadlessBackend backend(headless);
        recorder = backend.recorder();
        core::RunOptions options;
        options.arguments = arguments;
        options.environment = env;
        options.backend = &backend;
        options.build_context = [this](const context::EmbeddedAssetTable& assets) {
            auto context = context::build_app_context(assets);
            context.config.identifier = identifier;
            if (adjust_context)
                adjust_context(context);
            return context;
        };
        options.out = &out;
        options.err = &err;
        options.watchdog_timings = watchdog_timings;
        // Thread bodies are stored and not run, so a watchdog runs only when a test calls it.
        options.start_thread = [this](std::function<void()> body) { watchdogs.push_back(std::move(body)); };
        options.open_externally = [this](const std::string& url) -> kivo::Status {
            opened_externally.push_back(url);
            return {};
        };
        // The run's exit code.
        return core::run(std::move(options));
    }

    // Makes the calls one after another once Ready was handled, then exits; answers in order.
    std::vector<window_shell::headless::CallAnswer> call_in_order(
        std::vector<window_shell::headless::SimulatedCall> calls)
    {
        // The lambdas capture answers by reference; this holds because start() returns only after
        // the run has ended.
        std::vector<window_shell::headless::CallAnswer> answers;
        auto remaining = std::make_shared<std::vector<window_shell::headless::SimulatedCall>>(std::move(calls));
        // next holds itself through the shared_ptr, so each answer can send the next call. Setting
        // it to null after start() breaks that cycle.
        auto next = std::make_shared<std::function<void(window_shell::App&)>>();
        *next = [&answers, remaining, next](window_shell::App& app) {
            if (remaining->empty()) {
                app.exit(0);
                return;
            }
            // Calls are taken from the front in the given order, and each one goes out only after
            // the previous one was answered. A call that is never answered leaves the rest unsent,
            // so answers can be shorter than calls.
            auto call = std::move(remaining->front());
            remaining->erase(remaining->begin());
            window_shell::headless::simulate_call(
                app, std::move(call), [&answers, &app, next](window_shell::headless::CallAnswer answer) {
                    answers.push_back(std::move(answer));
                    (*next)(app);
                });
        };
        // Replaces any after_ready the test set.
        headless.after_ready = [next](window_shell::App& app) { (*next)(app); };
        start();
        *next = nullptr;
        return answers;
    }

    // Splits err at newlines; a last line without a newline is still returned.
    [[nodiscard]] std::vector<std::string> err_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(err.str());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    [[nodiscard]] std::vector<std::string> calls() const
    {
        return recorder ? recorder->lines() : std::vector<std::string> {};
    }
};

} // namespace kivo::testing
