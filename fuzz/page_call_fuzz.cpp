// Starts the program on the headless backend in a home of its own and makes each input one call
// from the page: the command name, then its body (JSON text as the page's script sends it, or raw
// bytes when it does not start as JSON does), then optionally the page's origin, separated by
// "\n--\n". A listener of the event "x" is registered first, so that an emit of it fans out.
#include "commands/command.h"
#include "core/run.h"
#include "fuzz_input.h"
#include "window_shell/headless/headless_backend.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::window_shell::headless::CallAnswer;
using kivo::window_shell::headless::SimulatedCall;

// Calls that reach beyond this machine (the update and crash-intake hosts are real names) or hand
// work to other programs (a browser, the file manager, the notification service) are not made.
constexpr std::array<std::string_view, 3> kRefusedPrefixes
    = { "plugin:updater|", "plugin:opener|", "plugin:notification|" };
constexpr std::array<std::string_view, 2> kRefusedCommands = { "submit_crash_report", "desktop_check_update" };

bool refused(std::string_view command)
{
    for (const auto prefix : kRefusedPrefixes)
        if (command.starts_with(prefix))
            return true;
    for (const auto name : kRefusedCommands)
        if (command == name)
            return true;
    return false;
}

// Read as the real window reads a call's body: JSON text goes through its decoder, with its limits.
void set_body(SimulatedCall& call, std::string_view text)
{
    const auto start = text.find_first_not_of(" \t\r\n");
    const char first = start == std::string_view::npos ? '\0' : text[start];
    if (std::string_view("{[\"-0123456789tfn\xEF").find(first) != std::string_view::npos)
        call.arguments_text = std::string(text);
    else
        call.body = std::vector<std::uint8_t>(text.begin(), text.end());
}

// A folder of the run's own; everything the program writes goes there and goes with it.
struct Scratch {
    fs::path path;
    Scratch()
    {
        std::string name = (fs::temp_directory_path() / "kivo-page-call-fuzz-XXXXXX").string();
        if (!::mkdtemp(name.data()))
            std::abort();
        path = name;
        for (const char* folder : { "home", "tmp", "empty-path" })
            fs::create_directory(path / folder);
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kivo::fuzz::FuzzInput input(data, size);
    SimulatedCall call;
    call.command = std::string(input.next());
    if (refused(call.command))
        return 0;
    set_body(call, input.next());
    if (const auto origin = input.next(); !origin.empty())
        call.origin_url = std::string(origin);

    const Scratch scratch;
    kivo::platform::Environment environment;
    environment.set("HOME", (scratch.path / "home").string());
    environment.set("XDG_CONFIG_HOME", (scratch.path / "config").string());
    environment.set("XDG_DATA_HOME", (scratch.path / "data").string());
    environment.set("TMPDIR", (scratch.path / "tmp").string());
    // No engine, panel or tool can be found to start; the terminal probe runs a plain shell.
    environment.set("PATH", (scratch.path / "empty-path").string());
    environment.set("SHELL", "/bin/sh");

    bool answered = false;
    kivo::window_shell::headless::HeadlessOptions headless;
    headless.after_ready = [&](kivo::window_shell::App& app) {
        SimulatedCall listen;
        listen.command = "plugin:event|listen";
        listen.body = nlohmann::json { { "event", "x" }, { "handler", 1 } };
        kivo::window_shell::headless::simulate_call(app, std::move(listen), [&call, &answered, &app](CallAnswer) {
            kivo::window_shell::headless::simulate_call(app, call, [&answered, &app](CallAnswer) {
                answered = true;
                app.exit(0);
            });
        });
    };
    kivo::window_shell::headless::HeadlessBackend backend(headless);
    std::ostringstream out;
    std::ostringstream err;
    kivo::core::RunOptions options;
    options.arguments = { "kivo-desktop" };
    options.environment = environment;
    options.backend = &backend;
    options.out = &out;
    options.err = &err;
    // The renderer watchdog and clicked links have no place in one call's run.
    options.start_thread = [](std::function<void()>) {};
    options.open_externally = [](const std::string&) -> kivo::Status { return {}; };
    (void)kivo::core::run(std::move(options));
    // Every call of the program's own is answered, but a restart that went ahead.
    const bool own = std::find(kivo::commands::kCommandNames.begin(), kivo::commands::kCommandNames.end(), call.command)
        != kivo::commands::kCommandNames.end();
    if (own && !answered && call.command != "restart_after_update" && call.command != "desktop_restart_for_update")
        std::abort();
    return 0;
}
