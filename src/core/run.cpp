/*
 * Starts the program and answers its exit code. It builds the application context on a thread with
 * a large stack, then refuses or diverts some starts by flavour or switch, rewrites the updater's
 * endpoints to the stable channel and sweeps old update files. After that it assembles the window
 * shell with its plug-ins and handlers and runs the shell's loop. Start-up faults are written as
 * single lines to the error stream and answered as exit codes rather than thrown. The dispatcher,
 * the run-event services and the async runtime are shared pointers captured by the shell's
 * callbacks, and after the loop ends the runtime gets a short grace to finish its tasks.
 */
#include "core/run.h"

#include "context/build_settings.h"
#include "context/flavours.h"
#include "core/app_events.h"
#include "core/dispatcher.h"
#include "engine/legacy_fixture.h"
#include "engine/owned_panels.h"
#include "media/media_scheme.h"
#include "platform/folders.h"
#include "platform/home.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "plugins/dialog/dialog.h"
#include "plugins/notification/notification.h"
#include "plugins/opener/opener.h"
#include "plugins/updater/updater_plugin.h"
#include "plugins/window_state/window_state.h"
#include "shell/placement.h"
#include "shell/renderer_boot.h"
#include "shell/update_channels.h"
#include "shell/updater_leftovers.h"
#include "window_shell/app_handle.h"

#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace kivo::core {

namespace {

// The exit code for every fatal start-up fault and for a context whose creation failed.
constexpr int kFatalExitCode = 101;

// One line at a time, whole, from any thread.
class LineWriter {
public:
    explicit LineWriter(std::ostream& stream)
        : m_stream(stream)
    {
    }
    void line(const std::string& text)
    {
        // The lock covers the text, the newline and the flush together, so lines from the watchdog
        // thread and the main thread never interleave.
        std::lock_guard lock(m_mutex);
        m_stream << text << '\n' << std::flush;
    }

private:
    std::ostream& m_stream;
    std::mutex m_mutex;
};

// Writes the message, adds ": cause" only when a cause is given, and answers 101 so callers can
// return the result directly.
int fatal_fault(LineWriter& err, const std::string& message, const std::string& cause = {})
{
    err.line("Kivo start-up fault: " + message + (cause.empty() ? "" : ": " + cause));
    return kFatalExitCode;
}

// Carries the builder's inputs to the context thread and its result back; the pointers borrow from
// RunOptions, which stays alive across the thread's run.
struct ContextJob {
    const context::EmbeddedAssetTable* assets = nullptr;
    const std::function<context::AppContext(const context::EmbeddedAssetTable&)>* build = nullptr;
    std::optional<context::AppContext> result;
};

enum class ContextOutcome { Built, ThreadUnavailable, Failed };

// Gives three outcomes: ThreadUnavailable when no thread could be made, Failed when the build
// threw, and Built when a context came back.
ContextOutcome build_context_on_own_thread(ContextJob& job)
{
    const bool ran = platform::run_on_thread_with_stack(kContextThreadStackBytes, [&job] {
        // Nothing may escape the thread: the outcome travels back through the join.
        try {
            job.result = (*job.build)(*job.assets);
        } catch (...) {
            job.result.reset();
        }
    });
    if (!ran)
        return ContextOutcome::ThreadUnavailable;
    return job.result ? ContextOutcome::Built : ContextOutcome::Failed;
}

// The endpoint diagnostic: answers the exit code.
int endpoint_diagnostic(const context::AppContext& context, std::ostream& out, LineWriter& err)
{
    // Each check below leaves its cause in fault and skips the later checks, so only the first
    // problem is reported, and any cause is fatal.
    const auto& plugins = context.config.plugins;
    auto found = plugins.find("updater");
    std::optional<std::string> fault;
    std::vector<std::string> configured;
    if (found == plugins.end()) {
        fault = "updater plugin configuration is required";
    } else if (!found->second.is_object()) {
        fault = "updater plugin configuration must be an object";
    } else {
        auto endpoints = found->second.find("endpoints");
        if (endpoints == found->second.end() || !endpoints->is_array()) {
            fault = "updater endpoints must be an array";
        } else {
            // The JSON array is copied into a vector of elements, because the collector takes
            // elements rather than the array.
            const std::vector<nlohmann::json> elements(endpoints->begin(), endpoints->end());
            auto collected = shell::collect_configured_endpoints(elements);
            if (!collected)
                fault = collected.error();
            else
                configured = std::move(*collected);
        }
    }
    if (fault)
        return fatal_fault(err, "release updater endpoint diagnostics require valid generated configuration", *fault);

    // The configured list must equal the stable channel's list element by element and in order. A
    // mismatch exits with 2, while a broken configuration or channel exits with 101.
    auto contract = shell::update_endpoints_for_channel("stable");
    if (!contract || configured != *contract) {
        if (!contract)
            return fatal_fault(err, "valid update channel", contract.error());
        err.line("generated updater endpoints do not match the release contract");
        return 2;
    }
    std::string line;
    try {
        line = nlohmann::json(*contract).dump();
    } catch (const nlohmann::json::exception& error) {
        return fatal_fault(err, "release updater endpoints must serialize as JSON", error.what());
    }
    // On success the stable endpoints go to standard output as one JSON array line, and the exit
    // code is 0.
    out << line << '\n' << std::flush;
    return 0;
}

// Answers the refusal's cause, or none when the candidate may start.
std::optional<std::string> redesign_candidate_refusal(const platform::Environment& env)
{
    // The checks run in order and the first that fails gives the refusal text.
    auto root = env.get(std::string(context::kWorkspaceRootVariable));
    if (!root)
        return "Redesign candidate requires its explicit private Workspace root";
    const std::filesystem::path root_path(*root);
    if (auto verified = platform::verify_canonical_directory(root_path); !verified)
        return verified.error();
    auto temp = platform::canonical_temp_dir(env);
    if (!temp)
        return "Cannot verify candidate temporary root";
    auto home = platform::resolve_home_directory(env);
    if (!home)
        return home.error();
    if (auto verified = platform::verify_canonical_directory(*home); !verified)
        return verified.error();
    const auto rules = platform::native_path_rules();
    // Both the Workspace root and the home must lie under the temporary directory, be distinct and
    // share one parent. For example, root /tmp/x/root with home /tmp/x/home passes, but home
    // /tmp/y/home fails the shared-parent check.
    const bool separate = platform::lies_under(root_path, *temp, rules) && platform::lies_under(*home, *temp, rules)
        && !platform::same_canonical_path(root_path, *home, rules)
        && platform::same_canonical_parent(root_path, *home, rules);
    if (!separate)
        return "Redesign candidate must use its own temporary Workspace Home";
    auto user_home = platform::user_home_directory(env);
    if (!user_home)
        return user_home.error();
    std::optional<std::filesystem::path> source;
    // The legacy source home is optional; when the variable is unset, nullopt is passed on.
    if (auto value = env.get("KIVO_DESKTOP_LEGACY_SOURCE_HOME"))
        source = std::filesystem::path(*value);
    // The fixture is marked Required, so a candidate whose legacy fixture does not verify is
    // refused.
    if (auto fixture
        = engine::verify_candidate_legacy_fixture(*user_home, source, engine::LegacyFixture::Required, env);
        !fixture)
        return fixture.error();
    return std::nullopt;
}

// What the updater needs beside its settings: where to stage, which installation it may change,
// and (test flavours only) whom to trust.
window_shell::updater::UpdaterOptions updater_options(const platform::Environment& environment)
{
    window_shell::updater::UpdaterOptions options;
    options.temp_dir = platform::system_temp_dir(environment);
    // The page must not reach around the check's refusal through the plug-in's own commands.
    options.refuses_public_updates = [] { return context::isolated_candidate_flag(); };
    // When the current executable cannot be found, installation keeps its default.
    if (auto executable = platform::current_executable()) {
        std::error_code error;
        const auto resolved = std::filesystem::canonical(*executable, error);
        // If canonical resolution fails, the executable path is used as given.
        options.installation = window_shell::updater::find_installation(error ? *executable : resolved);
    }
    // Only builds that name a trust file read one; the file's whole contents, taken as text,
    // become the trusted certificates.
    if (!context::build_settings::updater_test_trust_file.empty()) {
        std::ifstream file { std::filesystem::path(context::build_settings::updater_test_trust_file) };
        std::ostringstream pem;
        pem << file.rdbuf();
        options.trusted_certificates = pem.str();
    }
    return options;
}

std::unique_ptr<window_shell::Plugin> updater_plugin(
    const context::AppContext& context, const platform::Environment& environment)
{
    // Only string endpoints and a string pubkey are taken; other entries are skipped, and a
    // missing or non-object updater entry gives default settings.
    window_shell::UpdaterSettings settings;
    auto found = context.config.plugins.find("updater");
    if (found != context.config.plugins.end() && found->second.is_object()) {
        const auto& value = found->second;
        if (auto endpoints = value.find("endpoints"); endpoints != value.end() && endpoints->is_array())
            for (const auto& endpoint : *endpoints)
                if (endpoint.is_string())
                    settings.endpoints.push_back(endpoint.get<std::string>());
        if (auto key = value.find("pubkey"); key != value.end() && key->is_string())
            settings.pubkey = key->get<std::string>();
    }
    return std::make_unique<window_shell::UpdaterPlugin>(std::move(settings), updater_options(environment));
}

} // namespace

int run(RunOptions options)
{
    // A null stream in the options selects the standard stream.
    std::ostream& out = options.out ? *options.out : std::cout;
    // The writer is shared because the diagnostics closure stored in the services keeps using it
    // for the rest of the run.
    auto err = std::make_shared<LineWriter>(options.err ? *options.err : std::cerr);

    // 1. The context, on a thread with an 8 MiB stack.
    ContextJob job { &options.assets, &options.build_context, std::nullopt };
    switch (build_context_on_own_thread(job)) {
    case ContextOutcome::ThreadUnavailable:
        return fatal_fault(*err, "unable to create thread with 8MiB stack");
    case ContextOutcome::Failed:
        err->line("Kivo could not start: the generated application context failed during its creation");
        return kFatalExitCode;
    case ContextOutcome::Built:
        break;
    }
    // The context is moved out of the job here and moved again into the builder at step 8, so
    // nothing may read it after that point.
    context::AppContext context = std::move(*job.result);
    // A copy is kept because the flavour checks at steps 2 and 6 compare it.
    const std::string identifier = context.config.identifier;

    // 2. The lab flavour never starts.
    if (identifier == context::kWorkspaceLabIdentifier) {
        err->line(
            "Kivo lab flavour was not started with its isolated fixture and home; no fallback start-up was performed");
        // A refused lab start answers 0, not a fault code.
        return 0;
    }

    // 3. The endpoint diagnostic ends the start in every outcome.
    for (std::size_t i = 1; i < options.arguments.size(); ++i)
        if (options.arguments[i] == kEndpointDiagnosticSwitch)
            return endpoint_diagnostic(context, out, *err);

    // 4. Update routing.
    auto stable = shell::update_endpoints_for_channel("stable");
    // A broken stable route is reported, and the start stops with exit code 0.
    if (!stable) {
        err->line("Invalid Kivo update routing");
        return 0;
    }
    // Only an updater entry that exists is rewritten. Null becomes an empty object, a non-object
    // is fatal, and the configured endpoints are replaced by the stable channel's list whatever
    // they were.
    if (auto updater = context.config.plugins.find("updater"); updater != context.config.plugins.end()) {
        nlohmann::json& value = updater->second;
        if (value.is_null())
            value = nlohmann::json::object();
        if (!value.is_object())
            return fatal_fault(*err, "updater plugin configuration must be an object");
        value["endpoints"] = nlohmann::json(*stable);
    }

    // 5. Leftover sweep.
    const auto report = shell::clean_updater_leftovers(
        platform::system_temp_dir(options.environment), shell::kStartupLeftoverMaxAgeSeconds, options.now());
    // Sweep failures are only reported, and start-up goes on.
    if (report.failed_entries != 0 || !report.scan_complete)
        err->line("Kivo update temporary-file cleanup was incomplete (failed: " + std::to_string(report.failed_entries)
            + ", scan complete: " + (report.scan_complete ? "true" : "false") + ")");

    // 6. Redesign-candidate gate.
    if (identifier == context::kRedesignCandidateIdentifier) {
        // Only the redesign-candidate flavour is checked here; other flavours skip the gate.
        if (auto refusal = redesign_candidate_refusal(options.environment)) {
            err->line(*refusal + "; candidate was not started");
            return 0;
        }
    }

    // 7. Window-shell assembly, in its order.
    auto runtime = std::make_shared<commands::AsyncRuntime>(std::max(2u, std::thread::hardware_concurrency()), 8);
    auto dispatcher = std::make_shared<CommandDispatcher>(commands::Services { runtime, options.now });
    auto services = std::make_shared<RunEventServices>();
    services->diagnostics = [err](const std::string& line) { err->line(line); };
    services->watchdog_timings = options.watchdog_timings;
    services->now = options.now;
    // When no starter is given, the body runs on a detached std::thread, so nothing joins it.
    services->start_thread = options.start_thread ? options.start_thread : [](std::function<void()> body) {
        std::thread(std::move(body)).detach();
    };

    window_shell::Builder builder;
    builder.register_asynchronous_uri_scheme(std::string(media::kMediaScheme), media::handle_workspace_media_request);
    builder.manage("OwnedPanels", engine::OwnedPanels {});
    builder.manage("RendererBootState", shell::RendererBootState {});
    builder.plugin(
        std::make_unique<window_shell::OpenerPlugin>(window_shell::OpenerSettings { .open_links_externally = true,
            .launcher
            = options.open_externally ? window_shell::launcher_answering_at_once(options.open_externally) : nullptr }));
    builder.plugin(std::make_unique<window_shell::DialogPlugin>());
    builder.plugin(std::make_unique<window_shell::NotificationPlugin>());
    // Called after step 4, so the endpoints it reads are already the stable channel's list; the
    // context has not yet been moved away.
    builder.plugin(updater_plugin(context, options.environment));
    // The window state is saved and restored only for windows whose label is_main_window_label
    // accepts.
    builder.plugin(std::make_unique<window_shell::WindowStatePlugin>(window_shell::WindowStateSettings { .flags
        = { window_shell::StateFlags::kSize | window_shell::StateFlags::kPosition | window_shell::StateFlags::kMaximized
            | window_shell::StateFlags::kDecorations | window_shell::StateFlags::kFullscreen },
        .filter = shell::is_main_window_label,
        .file_name = ".window-state.json" }));
    // The setup and invoke closures hold shared_ptr copies, so the services and the dispatcher
    // stay alive as long as the shell keeps those closures.
    builder.setup([services](window_shell::App& app) { return setup_app(app, *services); });
    builder.invoke_handler([dispatcher](window_shell::App& app, window_shell::Invoke& invoke) {
        return dispatch_command(*dispatcher, app, invoke);
    });

    // 8. Build the application.
    auto app = builder.build(*options.backend, std::move(context), options.environment, options.arguments);
    // A failed build is fatal, and its error text is reported as the cause.
    if (!app)
        return fatal_fault(*err, "building the application failed", app.error());

    // 9. The run loop.
    services->handle = std::make_shared<window_shell::AppHandle>(**app);
    const int code = (*app)->run(
        [services](window_shell::App& a, window_shell::RunEvent& event) { handle_run_event(a, event, *services); });
    services->handle->release();
    // When the runtime stops within kExitGrace, the application, dispatcher, services and runtime
    // are destroyed normally as the function returns.
    if (!runtime->shutdown_within(kExitGrace)) {
        // A task still at work (an engine start waiting for readiness) must not hold the process:
        // what it refers to stays alive until the process ends, which follows at once.
        static auto* kept_for_running_tasks = new std::vector<std::shared_ptr<void>>();
        *kept_for_running_tasks = { std::shared_ptr<void>(std::move(*app)), dispatcher, services, runtime };
    }
    // The exit code is the run loop's own code.
    return code;
}

} // namespace kivo::core
