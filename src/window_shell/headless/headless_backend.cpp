/*
 * Simulates a windowing shell with no display, for tests: windows, dialogs, the run loop, command
 * calls and custom-scheme requests all happen in memory on a private GLib main context. Each
 * operation appends a text line to a shared Recorder, and HeadlessOptions decides the rest:
 * geometry, monitors, dialog scripts, and failures keyed by operation name. HeadlessBackend::build
 * makes a HeadlessApp and sets up its plug-ins. run then runs setup, delivers Ready and loops
 * until request_exit quits. Work from other threads reaches the loop through run_on_main_thread,
 * which keeps its own FIFO queue. The free functions at the end feed simulated calls, scheme
 * requests and web-process ends into an App that must be a HeadlessApp.
 */
#include "window_shell/headless/headless_backend.h"

#include "platform/folders.h"
#include "support/guarded.h"
#include "window_shell/call_arguments.h"
#include "window_shell/invoke_routing.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>

namespace kivo::window_shell::headless {

// Appends under the mutex, so windows, responders and other threads can all record concurrently.
void Recorder::record(std::string line)
{
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
}

// Returns a copy taken under the lock, so lines recorded afterwards do not change what the caller
// holds.
std::vector<std::string> Recorder::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> Recorder::assembly_log() const
{
    std::lock_guard lock(m_mutex);
    return m_assembly_log;
}

// Replaces the whole log rather than appending to it; build and run both set it from the same
// AppParts log.
void Recorder::set_assembly_log(std::vector<std::string> log)
{
    std::lock_guard lock(m_mutex);
    m_assembly_log = std::move(log);
}

namespace {

class HeadlessApp;

// Formats as width then height, e.g. {800, 600} gives "800x600".
std::string size_text(PhysicalSize size)
{
    return std::to_string(size.width) + "x" + std::to_string(size.height);
}

std::string position_text(PhysicalPosition position)
{
    return std::to_string(position.x) + "," + std::to_string(position.y);
}

// Keeps geometry and window state in plain fields. Each recorded operation goes through step
// first, so a scripted failure returns before any field changes.
class HeadlessWindow final : public Window {
public:
    HeadlessWindow(HeadlessApp& app, WindowBuilder builder, PhysicalPosition position, PhysicalSize outer)
        : m_app(app)
        , m_builder(std::move(builder))
        , m_position(position)
        , m_outer(outer)
    {
    }

    const std::string& label() const override { return m_builder.declaration.label; }
    const WindowBuilder& builder() const { return m_builder; }

    // Set by HeadlessApp::remove_window once the plug-ins have been told; is_alive reports its
    // negation.
    bool destroyed = false;

protected:
    bool is_alive() const override { return !destroyed; }
    Status show_impl() override;
    Status set_focus_impl() override;
    Status destroy_impl() override;
    Status reload_front_end_impl() override { return step("reload_front_end"); }
    Result<PhysicalPosition> outer_position_impl() override;
    Result<PhysicalSize> outer_size_impl() override;
    Result<double> scale_factor_impl() override;
    Result<std::optional<Monitor>> current_monitor_impl() override;
    Result<std::optional<Monitor>> primary_monitor_impl() override;
    Result<std::vector<Monitor>> available_monitors_impl() override;
    Status set_min_size_impl(PhysicalSize size) override;
    Status set_size_impl(PhysicalSize size) override;
    Status set_outer_position_impl(PhysicalPosition position) override;
    bool is_maximized_impl() override { return m_maximized; }
    bool is_fullscreen_impl() override { return m_fullscreen; }
    bool is_decorated_impl() override { return m_decorated; }
    Status set_maximized_impl(bool value) override;
    Status set_fullscreen_impl(bool value) override;
    Status set_decorations_impl(bool value) override;
    Result<PhysicalPosition> inner_position_impl() override;
    Result<PhysicalSize> inner_size_impl() override;
    Result<std::string> title_impl() override { return m_builder.declaration.title; }
    Result<WindowFlags> flags_impl() override;
    Result<std::optional<std::string>> theme_impl() override { return std::optional<std::string> {}; }
    Result<PhysicalPosition> cursor_position_impl() override;
    Result<std::optional<Monitor>> monitor_from_point_impl(PhysicalPosition point) override;
    Status hide_impl() override;
    Status start_dragging_impl() override { return step("start_dragging"); }
    Status toggle_devtools_impl() override;
    Status emit_shell_event_impl(std::string_view name, const nlohmann::json& payload) override;

private:
    // Checks the scripted failure for `operation` and records either the failure or the operation
    // with its detail.
    [[nodiscard]] Status step(const std::string& operation, const std::string& detail = {});
    // The monitor whose work area is closest to the window's centre; reads record nothing.
    [[nodiscard]] std::optional<Monitor> nearest_monitor() const;

    // The owning app, used for failure lookup, options, recording and removal on destroy.
    HeadlessApp& m_app;
    WindowBuilder m_builder;
    PhysicalPosition m_position;
    // Outer size in physical pixels, which includes the frame from the options; the inner size is
    // derived from it.
    PhysicalSize m_outer;
    bool m_maximized = false;
    bool m_fullscreen = false;
    bool m_decorated = true;
    bool m_visible = false;
    bool m_focused = false;
};

// Joins filters with ";" and each filter's extensions with ",", e.g. {Images: png, jpg} and {All:
// *} give "Images:png,jpg;All:*".
std::string filters_text(const std::vector<FileFilter>& filters)
{
    std::string text;
    for (std::size_t i = 0; i < filters.size(); ++i) {
        text += (i == 0 ? "" : ";") + filters[i].name + ":";
        for (std::size_t j = 0; j < filters[i].extensions.size(); ++j)
            text += (j == 0 ? "" : ",") + filters[i].extensions[j];
    }
    return text;
}

// "-" marks an absent folder in the recorded line, the same placeholder used for missing titles
// and owners.
std::string folder_text(const std::optional<std::filesystem::path>& folder)
{
    return folder ? folder->string() : std::string("-");
}

std::string dialog_line(const SaveDialogOptions& options)
{
    return "save_dialog name=" + options.default_name + " title=" + options.title.value_or("-")
        + " folder=" + folder_text(options.starting_folder) + " owner=" + options.owner.value_or("-")
        + " filters=" + filters_text(options.filters);
}

std::string dialog_line(const MessageDialogOptions& options)
{
    // Indexed by the kind's underlying integer, so this order has to follow the order of the kind
    // enumerators.
    static constexpr const char* kKinds[] = { "info", "warning", "error" };
    std::string buttons;
    for (std::size_t i = 0; i < options.buttons.size(); ++i)
        buttons += (i == 0 ? "" : ",") + options.buttons[i];
    return "message_dialog title=" + options.title.value_or("-") + " kind=" + kKinds[static_cast<int>(options.kind)]
        + " buttons=" + buttons + " owner=" + options.owner.value_or("-") + " message=" + options.message;
}

std::string dialog_line(const OpenDialogOptions& options)
{
    return "open_dialog title=" + options.title.value_or("-") + " folder=" + folder_text(options.starting_folder)
        + " owner=" + options.owner.value_or("-")
        + " target=" + (options.target == OpenTarget::Folders ? "folders" : "files") + " selection="
        + (options.selection == OpenSelection::Many ? "many" : "one") + " filters=" + filters_text(options.filters);
}

// One object serves as both the App and its Dialogs; dialogs() returns *this.
class HeadlessApp final : public App, public Dialogs {
public:
    HeadlessApp(AppParts parts, HeadlessOptions options, std::shared_ptr<Recorder> recorder)
        : m_parts(std::move(parts))
        , m_options(std::move(options))
        , m_recorder(std::move(recorder))
    {
        // A private context rather than the global default; run pushes it as the thread default
        // for the length of the run.
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        // Routes are fixed at construction from the parts, so commands added to the parts later
        // are not routed.
        m_routes.own_commands = m_parts.invoke_handler;
        m_routes.groups = m_parts.group_commands;
        for (const auto& scheme : m_parts.schemes)
            m_routes.registered_schemes.push_back(scheme.name);
    }

    ~HeadlessApp() override
    {
        // Cleared before the loop and context are released, so later run_on_main_thread calls are
        // dropped instead of touching freed GLib objects.
        m_accepting = false;
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

    const context::AppContext& context() const override { return m_parts.context; }
    const ManagedStates& states() const override { return m_parts.states; }
    const platform::Environment& environment() const override { return m_parts.environment; }

    ResourceTable* resource_table() override
    {
        // Null when the parts carry no group commands.
        return m_parts.group_commands ? &m_parts.group_commands->resources() : nullptr;
    }

    Plugin* plugin(std::string_view name) const override
    {
        // Linear search that returns the first plug-in with that name; nullptr when none matches.
        for (const auto& plugin : m_parts.plugins)
            if (plugin->name() == name)
                return plugin.get();
        return nullptr;
    }

    std::shared_ptr<Window> get_window(const std::string& label) override
    {
        for (const auto& window : m_windows)
            if (window->label() == label)
                return window;
        return nullptr;
    }

    std::vector<std::shared_ptr<Window>> windows() override { return { m_windows.begin(), m_windows.end() }; }

    // Steps in order: scripted failure, duplicate-label check, position, physical size, record,
    // register, then notify plug-ins. A failure at either check creates nothing and records
    // nothing.
    Result<std::shared_ptr<Window>> build_window(const WindowBuilder& builder) override
    {
        const auto& declaration = builder.declaration;
        if (auto failure = failure_for("build_window"))
            return fail(*failure);
        if (get_window(declaration.label))
            return fail("a window with the label `" + declaration.label + "` already exists");
        // The declared position is used only when both x and y are given; otherwise the configured
        // initial position is used.
        PhysicalPosition position = m_options.initial_position;
        if (declaration.x && declaration.y)
            position = { static_cast<std::int32_t>(*declaration.x), static_cast<std::int32_t>(*declaration.y) };
        // Scale comes from the first monitor, not the one the window lands on. With width 800,
        // scale 1.5 and frame width 16, the outer width is lround(1200) + 16 = 1216.
        const double scale = m_options.monitors.empty() ? 1.0 : m_options.monitors.front().scale_factor;
        const PhysicalSize outer { static_cast<std::uint32_t>(std::lround(declaration.width * scale))
                + m_options.frame.width,
            static_cast<std::uint32_t>(std::lround(declaration.height * scale)) + m_options.frame.height };
        auto window = std::make_shared<HeadlessWindow>(*this, builder, position, outer);
        // The recorded size is the declared logical size, cut to int, not the physical outer size
        // computed above.
        std::string line = "build_window " + declaration.label + " url=" + app_page_url(declaration.url)
            + " title=" + declaration.title + " size=" + std::to_string(static_cast<int>(declaration.width)) + "x"
            + std::to_string(static_cast<int>(declaration.height));
        if (builder.min_inner_size)
            line += " min=" + std::to_string(static_cast<int>(builder.min_inner_size->width)) + "x"
                + std::to_string(static_cast<int>(builder.min_inner_size->height));
        if (builder.software_rendering())
            line += " renderer=software";
        else
            line += " renderer=hardware";
        if (builder.data_directory)
            line += " data=" + builder.data_directory->string();
        if (builder.additional_browser_args)
            line += " args=" + *builder.additional_browser_args;
        record(line);
        // The window is registered before the plug-in callbacks, so a plug-in that calls
        // get_window from on_window_created finds it.
        m_windows.push_back(window);
        for (const auto& plugin : m_parts.plugins)
            plugin->on_window_created(*this, *window);
        return std::shared_ptr<Window>(window);
    }

    void run_on_main_thread(std::function<void()> work) override
    {
        // After the run ends or the app begins destruction, posted work is dropped silently.
        if (!m_accepting)
            return;
        // The work crosses threads under our own lock, not inside the GLib source: GLib's locks are
        // futexes that a race detector cannot see. Each source runs the oldest work posted.
        m_posted.with_lock([&](std::deque<std::function<void()>>& posted) { posted.push_back(std::move(work)); });
        // GLib runs the function at once when the calling thread owns or can acquire the context
        // (as inside the loop or during run before the loop starts); otherwise it queues an idle
        // source for the loop.
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer app) -> gboolean {
                static_cast<HeadlessApp*>(app)->run_oldest_posted();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }

    // The lock is held only to pop, and the work runs outside it, so the work can post more work
    // without deadlock. When the queue is already empty, nothing runs.
    void run_oldest_posted()
    {
        auto work = m_posted.with_lock([](std::deque<std::function<void()>>& posted) {
            std::function<void()> oldest;
            if (!posted.empty()) {
                oldest = std::move(posted.front());
                posted.pop_front();
            }
            return oldest;
        });
        if (work)
            work();
    }

    // Goes through the main thread even when called from it; request_exit ignores the request once
    // the run has finished.
    void exit(int code) override
    {
        run_on_main_thread([this, code] { request_exit(code, false); });
    }

    // Reports false once an end without restart is under way. The flag is atomic because restart
    // may be called from any thread.
    bool restart() override
    {
        if (m_ending_without_restart)
            return false;
        run_on_main_thread([this] { request_exit(0, true); });
        return true;
    }

    Result<std::filesystem::path> app_data_dir() const override
    {
        // A scripted failure takes precedence over the platform lookup. On success the result is
        // the platform folder joined with the configured identifier.
        if (auto failure = failure_for("app_data_dir"))
            return fail(*failure);
        KIVO_ASSIGN_OR_RETURN(auto folder, platform::roaming_data_dir(m_parts.environment));
        return folder / m_parts.context.config.identifier;
    }

    Result<std::filesystem::path> app_local_data_dir() const override
    {
        if (auto failure = failure_for("app_local_data_dir"))
            return fail(*failure);
        KIVO_ASSIGN_OR_RETURN(auto folder, platform::local_data_dir(m_parts.environment));
        return folder / m_parts.context.config.identifier;
    }

    Dialogs& dialogs() override { return *this; }

    void show_save(SaveDialogOptions options, SaveDialogAnswer answer) override
    {
        show_scripted(
            std::move(options), std::move(answer), m_options.save_dialog,
            [](const ScriptedSaveDialog& script, const SaveDialogAnswer& give) {
                // Gives the scripted location only for Choose; any other non-staying action
                // answers with no path.
                give(script.action == ScriptedSaveDialog::Action::Choose ? std::optional(script.location)
                                                                         : std::nullopt);
            },
            std::nullopt);
    }

    void show_message(MessageDialogOptions options, MessageDialogAnswer answer) override
    {
        show_scripted(
            std::move(options), std::move(answer), m_options.message_dialog,
            [](const ScriptedMessageDialog& script, const MessageDialogAnswer& give) {
                give(script.action == ScriptedMessageDialog::Action::Press ? std::optional(script.button)
                                                                           : std::nullopt);
            },
            std::nullopt);
    }

    void show_open(OpenDialogOptions options, OpenDialogAnswer answer) override
    {
        show_scripted(
            std::move(options), std::move(answer), m_options.open_dialog,
            [](const ScriptedOpenDialog& script, const OpenDialogAnswer& give) {
                // Anything but Choose answers an empty list, the same value a dialog closed at
                // exit receives.
                give(script.action == ScriptedOpenDialog::Action::Choose ? script.locations
                                                                         : std::vector<DialogLocation> {});
            },
            std::vector<DialogLocation> {});
    }

    int run(RunEventHandler handler) override
    {
        m_handler = std::move(handler);
        // Set again here, so the recorder shows the run's log even if a different log was set
        // since build.
        m_recorder->set_assembly_log(m_parts.assembly_log);
        g_main_context_push_thread_default(m_context);
        if (m_parts.setup) {
            record("setup");
            // A failing setup ends the run with 1 before Ready. No plug-in or handler hears any
            // event, and the loop never starts.
            if (auto status = m_parts.setup(*this); !status) {
                record("setup failed: " + status.error());
                g_main_context_pop_thread_default(m_context);
                return 1;
            }
        }
        deliver(RunEvent(RunEventKind::Ready));
        // Without an after_ready script, the run asks to exit right after Ready, so a bare run
        // ends with the handler seeing ExitRequested and Exit.
        if (m_options.after_ready)
            run_on_main_thread([this] { m_options.after_ready(*this); });
        else
            exit(0);
        // While the context is the thread default, the exit posted above may already have run and
        // quit the loop. A quit issued before g_main_loop_run starts is lost, so running the loop
        // then would block forever.
        if (!m_finished)
            g_main_loop_run(m_loop);
        // Work still queued is dropped unrun when the context goes, as a real loop's would be.
        g_main_context_pop_thread_default(m_context);
        // Teardown order: stop accepting posts, answer every open dialog as dismissed, then drop
        // the app's references to the windows.
        m_accepting = false;
        m_open_dialogs.close_all();
        m_windows.clear();
        return m_exit_code;
    }

    // Stops at the first plug-in that fails and prefixes its name to the error; later plug-ins are
    // not set up.
    [[nodiscard]] Status setup_plugins()
    {
        for (const auto& plugin : m_parts.plugins) {
            if (auto status = plugin->setup(*this); !status)
                return fail("plugin " + std::string(plugin->name()) + " failed to set up: " + status.error());
        }
        return {};
    }

    // Simulation entries used by the free functions below.
    void call(SimulatedCall call, std::function<void(CallAnswer)> on_answer);
    void scheme_request(
        const std::string& scheme, SchemeRequest request, std::function<void(SchemeResponse)> on_response);

    void record(std::string line) { m_recorder->record(std::move(line)); }

    // As the real backend tells it: only for a window that stands, and not once the run ends.
    void web_process_ended(const std::string& label, WebProcessEnd reason)
    {
        if (m_finished || !get_window(label))
            return;
        deliver(RunEvent::web_process_ended(label, reason));
    }

    // Exact match on the operation name; the mapped value becomes the error message returned to
    // the caller.
    std::optional<std::string> failure_for(const std::string& operation) const
    {
        auto found = m_options.failures.find(operation);
        if (found == m_options.failures.end())
            return std::nullopt;
        return found->second;
    }

    const HeadlessOptions& options() const { return m_options; }

    // The plug-ins see the window still standing, as a native window's destroy signal shows it.
    void remove_window(HeadlessWindow& window)
    {
        for (const auto& plugin : m_parts.plugins)
            plugin->on_window_destroyed(*this, window);
        window.destroyed = true;
        // Matches by address, so only this window is removed even if another has the same label.
        std::erase_if(m_windows, [&](const auto& held) { return held.get() == &window; });
        if (m_windows.empty())
            run_on_main_thread([this] { request_exit(0, false); });
    }

private:
    // Records the request and answers it on the main loop as the script says (`act` gives the
    // script's answer); a dialog that stays open answers `dismissed` at Exit.
    template <class Options, class Answer, class Script, class Act, class Dismissed>
    void show_scripted(Options options, Answer answer, const std::function<Script(const Options&)>& script_for, Act act,
        Dismissed dismissed)
    {
        // The answer is shared between the dismissal callback kept by m_open_dialogs and the
        // scripted reply, so whichever path wins reaches the same callable.
        auto shared_answer = std::make_shared<Answer>(std::move(answer));
        const auto id = m_open_dialogs.add([shared_answer, dismissed] { (*shared_answer)(dismissed); });
        // When no id is issued, the request is neither recorded nor answered.
        if (!id)
            return;
        record(dialog_line(options));
        run_on_main_thread([this, id = *id, options = std::move(options), shared_answer, script_for, act] {
            // With no script function, a default-constructed Script decides the answer.
            const Script script = script_for ? script_for(options) : Script {};
            // StayOpen leaves the dialog registered for close_all. When finish fails, the scripted
            // answer is skipped, so act runs only for a dialog this call could finish.
            if (script.action == Script::Action::StayOpen || !m_open_dialogs.finish(id))
                return;
            act(script, *shared_answer);
        });
    }

    void deliver(RunEvent event)
    {
        static constexpr const char* kNames[] = { "Ready", "ExitRequested", "Exit", "WebProcessEnded", "Other" };
        // Indexed by the kind's underlying integer, so this order has to follow the RunEventKind
        // enumerators.
        record(std::string("event ") + kNames[static_cast<int>(event.kind())]);
        // The handler hears Exit first, as the real backend has it tell the handler before anything
        // that needs the display.
        if (event.kind() == RunEventKind::Exit && m_handler)
            m_handler(*this, event);
        for (const auto& plugin : m_parts.plugins)
            plugin->on_run_event(*this, event);
        // For every kind but Exit, plug-ins hear the event before the handler, so the handler sees
        // any prevention a plug-in made.
        if (event.kind() != RunEventKind::Exit && m_handler)
            m_handler(*this, event);
        if (event.exit_prevented())
            record("exit prevented");
        // Only the most recent event's flag is kept; request_exit reads it straight after
        // delivering ExitRequested.
        m_last_prevented = event.exit_prevented();
    }

    void request_exit(int code, bool restart)
    {
        if (m_finished)
            return;
        // A prevented ExitRequested stops everything here. No flag changes, dialogs stay open and
        // the loop keeps running.
        deliver(RunEvent(RunEventKind::ExitRequested, code, restart));
        if (m_last_prevented)
            return;
        // Set before Exit is delivered, so a restart() attempted from an Exit handler or plug-in
        // already returns false.
        m_ending_without_restart = !restart;
        // Open dialogs are answered as dismissed before Exit, while the handler can still take
        // their answers.
        m_open_dialogs.close_all();
        deliver(RunEvent(RunEventKind::Exit, code, restart));
        if (restart) {
            const auto program = restart_program();
            // Records the program path from restart_program, or a bare "restart" when that path is
            // empty.
            record(program.empty() ? "restart" : "restart " + program.string());
        }
        m_exit_code = code;
        // m_finished makes any later request_exit and web_process_ended calls no-ops.
        m_finished = true;
        g_main_loop_quit(m_loop);
    }

    AppParts m_parts;
    HeadlessOptions m_options;
    std::shared_ptr<Recorder> m_recorder;
    InvokeRoutes m_routes;
    std::vector<std::shared_ptr<HeadlessWindow>> m_windows;
    RunEventHandler m_handler;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    std::atomic<bool> m_accepting { true };
    Guarded<std::deque<std::function<void()>>> m_posted;
    OpenDialogs m_open_dialogs;
    bool m_finished = false;
    // Set once an end without a restart has gone past its ExitRequested.
    std::atomic<bool> m_ending_without_restart { false };
    bool m_last_prevented = false;
    int m_exit_code = 0;

    friend void simulate_call(App&, SimulatedCall, std::function<void(CallAnswer)>);
};

// On success records "<label> <operation> <detail>", e.g. set_size of 800x600 on "main" gives
// "main set_size 800x600". On failure the detail is left out and the scripted message is returned.
Status HeadlessWindow::step(const std::string& operation, const std::string& detail)
{
    if (auto failure = m_app.failure_for(operation)) {
        m_app.record(label() + " " + operation + " failed");
        return fail(*failure);
    }
    m_app.record(label() + " " + operation + (detail.empty() ? "" : " " + detail));
    return {};
}

// Showing also focuses, so flags report visible and focused together until hide clears both.
Status HeadlessWindow::show_impl()
{
    KIVO_TRY(step("show"));
    m_visible = true;
    m_focused = true;
    return {};
}

Status HeadlessWindow::set_focus_impl()
{
    KIVO_TRY(step("set_focus"));
    m_focused = true;
    return {};
}

Status HeadlessWindow::hide_impl()
{
    KIVO_TRY(step("hide"));
    m_visible = false;
    m_focused = false;
    return {};
}

// Returns the same point as the outer position, and without step, so it is never recorded and
// cannot be scripted to fail.
Result<PhysicalPosition> HeadlessWindow::inner_position_impl()
{
    return m_position;
}

// Subtracts the frame, clamped so an outer size smaller than the frame gives 0 rather than
// wrapping the unsigned width.
Result<PhysicalSize> HeadlessWindow::inner_size_impl()
{
    const auto frame = m_app.options().frame;
    return PhysicalSize { m_outer.width - std::min(frame.width, m_outer.width),
        m_outer.height - std::min(frame.height, m_outer.height) };
}

// Mixes live state (focus, visibility, maximized, decorations, fullscreen) with values fixed by
// the declaration; neither is recorded.
Result<WindowFlags> HeadlessWindow::flags_impl()
{
    const auto& declaration = m_builder.declaration;
    WindowFlags flags;
    flags.focused = m_focused;
    flags.visible = m_visible;
    flags.resizable = declaration.resizable;
    flags.closable = declaration.closable;
    flags.maximizable = declaration.maximizable;
    flags.minimizable = declaration.minimizable;
    flags.maximized = m_maximized;
    flags.decorated = m_decorated;
    flags.fullscreen = m_fullscreen;
    flags.always_on_top = declaration.always_on_top;
    return flags;
}

Result<PhysicalPosition> HeadlessWindow::cursor_position_impl()
{
    return m_app.options().cursor;
}

// Works in 64-bit so that position plus size cannot overflow. Areas are half-open, so a point on
// the right or bottom edge falls outside, and the first matching monitor in option order wins.
Result<std::optional<Monitor>> HeadlessWindow::monitor_from_point_impl(PhysicalPosition point)
{
    for (const auto& monitor : m_app.options().monitors) {
        const std::int64_t left = monitor.work_position.x;
        const std::int64_t top = monitor.work_position.y;
        if (point.x >= left && point.y >= top && point.x < left + monitor.work_size.width
            && point.y < top + monitor.work_size.height)
            return std::optional<Monitor>(monitor);
    }
    return std::optional<Monitor> {};
}

Status HeadlessWindow::toggle_devtools_impl()
{
    // The devtools check comes before step, so a build without devtools fails without recording
    // anything.
    if (!m_builder.declaration.devtools.value_or(false))
        return fail("developer tools are not enabled in this build");
    return step("toggle_devtools");
}

Status HeadlessWindow::destroy_impl()
{
    // A scripted destroy failure returns before remove_window, so the window stays registered and
    // alive.
    KIVO_TRY(step("destroy"));
    m_app.remove_window(*this);
    return {};
}

Result<PhysicalPosition> HeadlessWindow::outer_position_impl()
{
    KIVO_TRY(step("outer_position"));
    return m_position;
}

Result<PhysicalSize> HeadlessWindow::outer_size_impl()
{
    KIVO_TRY(step("outer_size"));
    return m_outer;
}

Result<double> HeadlessWindow::scale_factor_impl()
{
    KIVO_TRY(step("scale_factor"));
    // The scale of the nearest monitor, or 1.0 when no monitors are configured.
    const auto monitor = nearest_monitor();
    return monitor ? monitor->scale_factor : 1.0;
}

Result<std::optional<Monitor>> HeadlessWindow::current_monitor_impl()
{
    KIVO_TRY(step("current_monitor"));
    return nearest_monitor();
}

// Measures the squared distance from the window centre to each work area, counting 0 inside an
// area, and ties keep the earlier monitor. E.g. window at (0,0) with outer 800x600 has centre
// (400,300), inside a 1920-wide area at x=0, so that one wins over an area starting at x=1920
// (dx=1520).
std::optional<Monitor> HeadlessWindow::nearest_monitor() const
{
    const auto& monitors = m_app.options().monitors;
    if (monitors.empty())
        return std::nullopt;
    // Nearest monitor: the one whose work area is closest to the window's centre.
    const std::int64_t cx = m_position.x + static_cast<std::int64_t>(m_outer.width) / 2;
    const std::int64_t cy = m_position.y + static_cast<std::int64_t>(m_outer.height) / 2;
    std::optional<Monitor> best;
    std::int64_t best_distance = 0;
    for (const auto& monitor : monitors) {
        const std::int64_t left = monitor.work_position.x;
        const std::int64_t top = monitor.work_position.y;
        // Right and bottom count as inside here, unlike monitor_from_point, so a centre on a
        // shared edge picks the earlier monitor.
        const std::int64_t right = left + monitor.work_size.width;
        const std::int64_t bottom = top + monitor.work_size.height;
        const std::int64_t dx = cx < left ? left - cx : (cx > right ? cx - right : 0);
        const std::int64_t dy = cy < top ? top - cy : (cy > bottom ? cy - bottom : 0);
        const std::int64_t distance = dx * dx + dy * dy;
        if (!best || distance < best_distance) {
            best = monitor;
            best_distance = distance;
        }
    }
    return best;
}

Result<std::optional<Monitor>> HeadlessWindow::primary_monitor_impl()
{
    KIVO_TRY(step("primary_monitor"));
    const auto& options = m_app.options();
    // An unset or out-of-range primary index answers no monitor rather than failing.
    if (!options.primary_monitor || *options.primary_monitor >= options.monitors.size())
        return std::optional<Monitor> {};
    return std::optional<Monitor>(options.monitors[*options.primary_monitor]);
}

Result<std::vector<Monitor>> HeadlessWindow::available_monitors_impl()
{
    KIVO_TRY(step("available_monitors"));
    return m_app.options().monitors;
}

Status HeadlessWindow::set_min_size_impl(PhysicalSize size)
{
    // Only recorded; the minimum size is not stored or enforced by later resizes.
    return step("set_min_size", size_text(size));
}

// Takes an inner size and adds the frame, e.g. 800x600 with a 10x30 frame stores an outer 810x630.
Status HeadlessWindow::set_size_impl(PhysicalSize size)
{
    KIVO_TRY(step("set_size", size_text(size)));
    const auto frame = m_app.options().frame;
    m_outer = { size.width + frame.width, size.height + frame.height };
    return {};
}

Status HeadlessWindow::set_outer_position_impl(PhysicalPosition position)
{
    KIVO_TRY(step("set_outer_position", position_text(position)));
    m_position = position;
    return {};
}

Status HeadlessWindow::set_maximized_impl(bool value)
{
    KIVO_TRY(step("set_maximized", value ? "true" : "false"));
    m_maximized = value;
    return {};
}

Status HeadlessWindow::set_fullscreen_impl(bool value)
{
    KIVO_TRY(step("set_fullscreen", value ? "true" : "false"));
    m_fullscreen = value;
    return {};
}

Status HeadlessWindow::set_decorations_impl(bool value)
{
    KIVO_TRY(step("set_decorations", value ? "true" : "false"));
    m_decorated = value;
    return {};
}

Status HeadlessWindow::emit_shell_event_impl(std::string_view name, const nlohmann::json& payload)
{
    // The replace error handler substitutes invalid UTF-8 in payload strings instead of throwing
    // from dump.
    return step("emit_shell_event",
        std::string(name) + " " + payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Answers once, on the main thread, whichever thread answers.
class HeadlessCallResponder final : public CallResponder {
public:
    HeadlessCallResponder(HeadlessApp& app, std::function<void(CallAnswer)> on_answer)
        : m_app(app)
        , m_on_answer(std::make_shared<std::function<void(CallAnswer)>>(std::move(on_answer)))
    {
    }

    ~HeadlessCallResponder() override
    {
        // A responder released without an answer rejects with "command was not answered", so every
        // call gets exactly one answer.
        if (!m_answered.exchange(true))
            deliver(CallAnswer { false, nullptr, "command was not answered" });
    }

    void resolve(nlohmann::ordered_json value) override
    {
        if (m_answered.exchange(true)) {
            m_app.record("answered twice");
            return;
        }
        deliver(CallAnswer { true, std::move(value), {} });
    }

    void reject(std::string error) override
    {
        if (m_answered.exchange(true)) {
            m_app.record("answered twice");
            return;
        }
        deliver(CallAnswer { false, nullptr, std::move(error) });
    }

private:
    void deliver(CallAnswer answer)
    {
        auto callback = m_on_answer;
        m_app.run_on_main_thread([callback, answer = std::move(answer)]() mutable { (*callback)(std::move(answer)); });
    }

    HeadlessApp& m_app;
    std::shared_ptr<std::function<void(CallAnswer)>> m_on_answer;
    std::atomic<bool> m_answered { false };
};

// Same one-answer rule as the call responder; an unanswered request gets a 500 response when the
// responder is destroyed.
class HeadlessSchemeResponder final : public SchemeResponder {
public:
    HeadlessSchemeResponder(HeadlessApp& app, std::function<void(SchemeResponse)> on_response)
        : m_app(app)
        , m_on_response(std::make_shared<std::function<void(SchemeResponse)>>(std::move(on_response)))
    {
    }

    ~HeadlessSchemeResponder() override
    {
        if (!m_answered.exchange(true))
            deliver(SchemeResponse { 500, {}, {} });
    }

    void respond(SchemeResponse response) override
    {
        if (m_answered.exchange(true)) {
            m_app.record("scheme answered twice");
            return;
        }
        deliver(std::move(response));
    }

private:
    void deliver(SchemeResponse response)
    {
        auto callback = m_on_response;
        m_app.run_on_main_thread(
            [callback, response = std::move(response)]() mutable { (*callback)(std::move(response)); });
    }

    HeadlessApp& m_app;
    std::shared_ptr<std::function<void(SchemeResponse)>> m_on_response;
    std::atomic<bool> m_answered { false };
};

void HeadlessApp::call(SimulatedCall call, std::function<void(CallAnswer)> on_answer)
{
    auto responder = std::make_shared<HeadlessCallResponder>(*this, std::move(on_answer));
    // As in a real window, the arguments of a call without the token are not read.
    if (call.arguments_text && call.from_main_frame) {
        auto decoded = decode_call_arguments(call.command, *call.arguments_text);
        if (!decoded) {
            // A decode failure rejects through the responder, so the answer still arrives on the
            // main thread and the command is never routed.
            responder->reject(std::move(decoded.error()));
            return;
        }
        call.body = std::move(*decoded);
    }
    Invoke invoke;
    invoke.command = std::move(call.command);
    invoke.body = std::move(call.body);
    // Null when no window carries the label; the label is still passed on as the webview label.
    invoke.window = get_window(call.window_label);
    invoke.webview_label = call.window_label;
    invoke.origin_url = std::move(call.origin_url);
    invoke.from_main_frame = call.from_main_frame;
    invoke.responder = std::move(responder);
    route_invoke(*this, m_routes, std::move(invoke));
}

// The first registered scheme with the name takes ownership of the responder; an unregistered
// scheme answers 404.
void HeadlessApp::scheme_request(
    const std::string& scheme, SchemeRequest request, std::function<void(SchemeResponse)> on_response)
{
    auto responder = std::make_unique<HeadlessSchemeResponder>(*this, std::move(on_response));
    for (const auto& registered : m_parts.schemes) {
        if (registered.name == scheme) {
            registered.handler(*this, std::move(request), std::move(responder));
            return;
        }
    }
    responder->respond(SchemeResponse { 404, {}, {} });
}

} // namespace

HeadlessBackend::HeadlessBackend(HeadlessOptions options)
    : m_options(std::move(options))
{
}

Result<std::unique_ptr<App>> HeadlessBackend::build(AppParts parts)
{
    // Set before the failure check, so the assembly log is visible even when build is scripted to
    // fail.
    m_recorder->set_assembly_log(parts.assembly_log);
    if (auto failure = m_options.failures.find("build"); failure != m_options.failures.end())
        return fail(failure->second);
    // The app gets its own copy of the options; changes to this backend's options after build do
    // not reach it.
    auto app = std::make_unique<HeadlessApp>(std::move(parts), m_options, m_recorder);
    KIVO_TRY(app->setup_plugins());
    return std::unique_ptr<App>(std::move(app));
}

// The App must be one built by HeadlessBackend, since the cast is unchecked.
void simulate_call(App& app, SimulatedCall call, std::function<void(CallAnswer)> on_answer)
{
    static_cast<HeadlessApp&>(app).call(std::move(call), std::move(on_answer));
}

void simulate_web_process_end(App& app, const std::string& window_label, WebProcessEnd reason)
{
    static_cast<HeadlessApp&>(app).web_process_ended(window_label, reason);
}

void simulate_scheme_request(
    App& app, const std::string& scheme, SchemeRequest request, std::function<void(SchemeResponse)> on_response)
{
    static_cast<HeadlessApp&>(app).scheme_request(scheme, std::move(request), std::move(on_response));
}

} // namespace kivo::window_shell::headless
