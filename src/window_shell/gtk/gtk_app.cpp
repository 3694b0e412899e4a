#include "window_shell/gtk/gtk_app.h"

#include "platform/exec.h"
#include "platform/folders.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/process_spawn.h"
#include "window_shell/gtk/lost_display.h"
#include "window_shell/gtk/media_bridge.h"
#include "window_shell/gtk/native_window.h"
#include "window_shell/invoke_routing.h"

#include <gdk/gdk.h>
#include <glib-unix.h>
#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <thread>

namespace kivo::window_shell::gtk {

namespace {

// Schemes the engine serves itself; a registered scheme may be none of them, nor the app's own.
// A run that lost its display did not end as it was asked to.
constexpr int kLostDisplayExitCode = 1;
// How long an end waits for the answers of calls still open, which the tasks give once their
// dialogs are dismissed and their probes ended.
constexpr std::chrono::milliseconds kAnswerGrace { 250 };
// How long a page that got answers at the end (dismissed dialogs among them) may act on them before
// its web process is ended.
constexpr std::chrono::milliseconds kPageActGrace { 500 };

constexpr std::array kReservedSchemes { "about", "blob", "data", "file", "ftp", "http", "https", "javascript", "ws",
    "wss" };

bool is_scheme_name(std::string_view name)
{
    if (name.empty() || name.front() < 'a' || name.front() > 'z')
        return false;
    return std::all_of(name.begin(), name.end(),
        [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; });
}

// Program code runs inside engine signal handlers; an exception must not unwind through them.
template <class Fn> void guarded(std::string_view what, Fn&& fn)
{
    try {
        std::forward<Fn>(fn)();
    } catch (const std::exception& error) {
        std::cerr << "kivo: " << what << " failed: " << error.what() << '\n';
    }
}

std::atomic<int> g_end_signal { 0 };
int g_end_signal_pipe[2] = { -1, -1 };

void on_end_signal(int signal_number)
{
    const int saved = errno;
    int none = 0;
    g_end_signal.compare_exchange_strong(none, signal_number);
    const char byte = 0;
    (void)!::write(g_end_signal_pipe[1], &byte, 1);
    errno = saved;
}

bool end_signal_received()
{
    return g_end_signal.load() != 0;
}

} // namespace

int catch_end_signals()
{
    // Set once, before any thread but the first: the engine may take SIGUSR1 for itself later.
    if (g_end_signal_pipe[0] >= 0)
        return g_end_signal_pipe[0];
    if (::pipe2(g_end_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    struct sigaction action { };
    action.sa_handler = on_end_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : { SIGTERM, SIGINT, SIGHUP })
        ::sigaction(signal_number, &action, nullptr);
    // Nothing of the program is asked for through it; its default would end the run as a crash.
    // SIGUSR1 is the engine's own (guard_engine_signal), which warns when it finds it taken.
    ::signal(SIGUSR2, SIG_IGN);
    return g_end_signal_pipe[0];
}

namespace {

struct sigaction g_engine_action { };

// The engine suspends its threads with pthread_kill of SIGUSR1 from this process; the same signal
// from outside would reach its handler with no suspension under way and crash the process.
void on_engine_signal(int signal_number, siginfo_t* info, void* context)
{
    if (!info || info->si_code != SI_TKILL || info->si_pid != ::getpid())
        return;
    if (g_engine_action.sa_flags & SA_SIGINFO)
        g_engine_action.sa_sigaction(signal_number, info, context);
    else if (g_engine_action.sa_handler != SIG_DFL && g_engine_action.sa_handler != SIG_IGN)
        g_engine_action.sa_handler(signal_number);
}

} // namespace

void guard_engine_signal()
{
    static bool guarded = false;
    if (std::exchange(guarded, true))
        return;
    struct sigaction engine { };
    if (::sigaction(SIGUSR1, nullptr, &engine) != 0)
        return;
    if (!(engine.sa_flags & SA_SIGINFO) && (engine.sa_handler == SIG_DFL || engine.sa_handler == SIG_IGN)) {
        ::signal(SIGUSR1, SIG_IGN);
        return;
    }
    g_engine_action = engine;
    struct sigaction action = engine;
    action.sa_flags |= SA_SIGINFO;
    action.sa_sigaction = on_engine_signal;
    ::sigaction(SIGUSR1, &action, nullptr);
}

GtkApp::GtkApp(AppParts parts)
    : m_parts(std::move(parts))
{
    m_dialogs = std::make_shared<GtkDialogs>(m_queue, [this](const std::string& label) -> _GtkWidget* {
        auto window = std::dynamic_pointer_cast<NativeWindow>(get_window(label));
        return window ? window->toplevel() : nullptr;
    });
    // Read now: once an update replaced the file, /proc/self/exe names a deleted one.
    if (auto executable = platform::current_executable())
        set_restart_program(*executable);
    for (const auto& scheme : m_parts.schemes)
        m_scheme_names.push_back(scheme.name);
    m_routes.own_commands = m_parts.invoke_handler;
    m_routes.groups = m_parts.group_commands;
    m_routes.registered_schemes = m_scheme_names;
}

GtkApp::~GtkApp()
{
    m_state = RunState::Ended;
    // Windows go first, while the plug-ins that watch them still exist.
    for (const auto& window : std::vector(m_windows))
        (void)window->destroy();
    m_windows.clear();
    m_media_bridge.reset();
    m_dialogs->close_all();
    m_queue->close();
    if (m_loop)
        g_main_loop_unref(m_loop);
}

Status GtkApp::set_up()
{
    std::vector<std::string> seen;
    for (const auto& name : m_scheme_names) {
        const bool reserved = name == kAppScheme
            || std::find(kReservedSchemes.begin(), kReservedSchemes.end(), name) != kReservedSchemes.end();
        if (!is_scheme_name(name) || reserved || std::find(seen.begin(), seen.end(), name) != seen.end())
            return fail("the URI scheme `" + name + "` cannot be registered");
        seen.push_back(name);
    }
    for (const auto& plugin : m_parts.plugins) {
        Status status;
        try {
            status = plugin->setup(*this);
        } catch (const std::exception& error) {
            status = fail(error.what());
        }
        if (!status)
            return fail("plugin " + std::string(plugin->name()) + " failed to set up: " + status.error());
    }
    return {};
}

std::shared_ptr<Window> GtkApp::get_window(const std::string& label)
{
    for (const auto& window : m_windows)
        if (window->label() == label)
            return window;
    return nullptr;
}

std::vector<std::shared_ptr<Window>> GtkApp::windows()
{
    return { m_windows.begin(), m_windows.end() };
}

Result<std::shared_ptr<Window>> GtkApp::build_window(const WindowBuilder& builder)
{
    if (m_state == RunState::Ending || m_state == RunState::Ended)
        return fail("the app has ended");
    if (get_window(builder.declaration.label))
        return fail("a window with the label `" + builder.declaration.label + "` already exists");
    KIVO_ASSIGN_OR_RETURN(auto window, NativeWindow::create(*this, builder));
    m_windows.push_back(window);
    for (const auto& plugin : m_parts.plugins)
        guarded("on_window_created", [&] { plugin->on_window_created(*this, *window); });
    return std::shared_ptr<Window>(window);
}

void GtkApp::run_on_main_thread(std::function<void()> work)
{
    m_queue->post(std::move(work));
}

void GtkApp::exit(int code)
{
    m_queue->post([this, code] { request_exit(code, false); });
}

bool GtkApp::restart()
{
    // A call still taken while an end waits for answers must not turn that end into a restart.
    if (m_ending_without_restart.load())
        return false;
    // Known at once: an end that a signal asks before the loop takes this one is still the restart.
    m_restart_asked.store(true);
    m_queue->post([this] { request_exit(0, true); });
    return true;
}

Result<std::filesystem::path> GtkApp::app_data_dir() const
{
    KIVO_ASSIGN_OR_RETURN(auto folder, platform::roaming_data_dir(m_parts.environment));
    return folder / m_parts.context.config.identifier;
}

Result<std::filesystem::path> GtkApp::app_local_data_dir() const
{
    KIVO_ASSIGN_OR_RETURN(auto folder, platform::local_data_dir(m_parts.environment));
    return folder / m_parts.context.config.identifier;
}

Plugin* GtkApp::plugin(std::string_view name) const
{
    for (const auto& plugin : m_parts.plugins)
        if (plugin->name() == name)
            return plugin.get();
    return nullptr;
}

int GtkApp::run(RunEventHandler handler)
{
    if (m_loop) {
        std::cerr << "kivo: the run loop was entered twice\n";
        return 1;
    }
    m_handler = std::move(handler);
    m_loop = g_main_loop_new(nullptr, FALSE);
    // A polite end (logout, shutdown, kill, Ctrl-C) leaves through the ordinary Exit path, so the
    // run marker is retired and the window state saved.
    const int signals = catch_end_signals();
    const guint signal_source = signals < 0 ? 0
                                            : g_unix_fd_add(
                                                signals, G_IO_IN,
                                                [](gint fd, GIOCondition, gpointer data) -> gboolean {
                                                    char bytes[64];
                                                    while (::read(fd, bytes, sizeof bytes) > 0) { }
                                                    static_cast<GtkApp*>(data)->end_for_signal();
                                                    return G_SOURCE_CONTINUE;
                                                },
                                                this);
    m_main_thread = std::this_thread::get_id();
    watch_for_lost_display(gdk_display_get_default(), [this](const std::string& name) {
        if (std::this_thread::get_id() == m_main_thread)
            end_for_lost_display(name);
        // Another thread met the loss: the end runs on the main thread, and this one waits for it.
        m_queue->post([this, name] { end_for_lost_display(name); });
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    });
    watch_for_foreign_destroy(
        gdk_display_get_default(),
        [this](unsigned long xid) {
            return std::any_of(
                m_windows.begin(), m_windows.end(), [xid](const auto& window) { return window->x11_window() == xid; });
        },
        [this](unsigned long xid) { window_destroyed_from_outside(xid); });
    m_queue->post([this] { start(); });
    g_main_loop_run(m_loop);
    if (signal_source != 0)
        g_source_remove(signal_source);
    return m_exit_code;
}

void GtkApp::start()
{
    if (m_state != RunState::NotStarted)
        return;
    m_state = RunState::Running;
    if (m_parts.setup) {
        Status status;
        try {
            status = m_parts.setup(*this);
        } catch (const std::exception& error) {
            status = fail(error.what());
        }
        if (!status) {
            std::cerr << "kivo: the set-up hook failed: " << status.error() << '\n';
            m_state = RunState::Ended;
            m_exit_code = 1;
            g_main_loop_quit(m_loop);
            return;
        }
    }
    RunEvent ready(RunEventKind::Ready);
    deliver(ready);
    // A signal that came before the run started waits in the pipe for this.
    if (end_signal_received())
        request_exit(0, false);
}

void GtkApp::end_for_signal()
{
    // Before the start the signal is kept: the start acts on it.
    if (m_state != RunState::NotStarted)
        request_exit(0, false);
}

void GtkApp::window_destroyed_from_outside(unsigned long xid)
{
    for (const auto& window : std::vector(m_windows))
        if (window->x11_window() == xid)
            window->close_destroyed();
}

void GtkApp::deliver(RunEvent& event)
{
    for (const auto& plugin : m_parts.plugins)
        guarded("on_run_event", [&] { plugin->on_run_event(*this, event); });
    tell_handler(event);
}

void GtkApp::tell_handler(RunEvent& event)
{
    if (m_handler)
        guarded("the run-event handler", [&] { m_handler(*this, event); });
}

void GtkApp::request_exit(int code, bool restart)
{
    if (m_state != RunState::Running)
        return;
    if (m_restart_asked.load()) {
        code = 0;
        restart = true;
    }
    // Known before the request is delivered: a display lost meanwhile ends the run as asked.
    m_end = EndCause { code, restart };
    RunEvent requested(RunEventKind::ExitRequested, code, restart);
    deliver(requested);
    if (requested.exit_prevented()) {
        m_end.reset();
        m_restart_asked.store(false);
        return;
    }
    m_state = RunState::Ending;
    m_ending_without_restart.store(!restart);
    // The handler's Exit work (this run's crash marker, the probes) needs no display: it comes
    // before anything that talks to one, which a lost display could cut short.
    tell_handler_exit(false);
    // A dialog still open would hold its blocking thread, and the pools' shutdown with it.
    m_dialogs->close_all();
    tell_plugins_exit(false);
    media_bridge().close();
    // The dismissed dialogs' answers, and any other the tasks give now, reach the page while it
    // still stands.
    if (m_queue->run_until_calls_answered(kAnswerGrace)) {
        const auto until = std::chrono::steady_clock::now() + kPageActGrace;
        while (std::chrono::steady_clock::now() < until) {
            if (!g_main_context_iteration(nullptr, FALSE))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    end_web_processes();
    if (restart)
        restart_once();
    m_state = RunState::Ended;
    m_exit_code = code;
    g_main_loop_quit(m_loop);
}

RunEvent GtkApp::exit_event(bool display_lost) const
{
    RunEvent event(RunEventKind::Exit, m_end->code, m_end->restart);
    if (display_lost)
        event.set_display_lost();
    return event;
}

void GtkApp::tell_handler_exit(bool display_lost)
{
    if (std::exchange(m_handler_told_exit, true))
        return;
    RunEvent event = exit_event(display_lost);
    tell_handler(event);
}

void GtkApp::tell_plugins_exit(bool display_lost)
{
    if (std::exchange(m_plugins_told_exit, true))
        return;
    const RunEvent event = exit_event(display_lost);
    for (const auto& plugin : m_parts.plugins)
        guarded("on_run_event", [&] { plugin->on_run_event(*this, event); });
}

void GtkApp::restart_once()
{
    if (!std::exchange(m_restart_started, true))
        start_restart_program();
}

void GtkApp::end_for_lost_display(const std::string& name)
{
    std::cerr << "kivo: the display " << name << " was lost; the run ends\n";
    // A signal that came before the loss, and is not yet seen by the loop, is the first cause.
    if (m_state == RunState::Running && !m_end)
        m_end = EndCause { end_signal_received() ? 0 : kLostDisplayExitCode, false };
    if (m_end) {
        // An end already under way keeps its cause; what it had still to do is done here, without
        // the display.
        m_state = RunState::Ended;
        tell_handler_exit(true);
        tell_plugins_exit(true);
        end_web_processes();
        if (m_end->restart)
            restart_once();
        m_exit_code = m_end->code;
    } else if (m_state == RunState::NotStarted) {
        m_exit_code = kLostDisplayExitCode;
    }
    // Tearing the windows down would talk to the dead display: the process ends here.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(m_exit_code);
}

void GtkApp::end_web_processes()
{
    for (const auto& window : std::vector(m_windows))
        window->end_web_process();
}

void GtkApp::start_restart_program()
{
    std::vector<std::string> arguments;
    if (m_parts.arguments.size() > 1)
        arguments.assign(m_parts.arguments.begin() + 1, m_parts.arguments.end());
    std::vector<std::pair<std::string, std::string>> environment(
        m_parts.environment.values().begin(), m_parts.environment.values().end());
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // A new process rather than exec: this one still has live WebKit children to let go of.
    auto child = platform::spawn_process({ .program = restart_program(),
        .arguments = std::move(arguments),
        .environment = std::move(environment),
        .session = platform::Session::New,
        .standard_input = platform::ChildStream::inherit(),
        .standard_output = platform::ChildStream::inherit(),
        .standard_error = platform::ChildStream::inherit() });
    if (!child)
        std::cerr << "kivo: restart failed: " << child.error().text() << '\n';
}

const AsyncSchemeHandler* GtkApp::scheme_handler(std::string_view name) const
{
    for (const auto& scheme : m_parts.schemes)
        if (scheme.name == name)
            return &scheme.handler;
    return nullptr;
}

MediaBridge& GtkApp::media_bridge()
{
    if (!m_media_bridge)
        m_media_bridge = std::make_unique<MediaBridge>(*this);
    return *m_media_bridge;
}

bool GtkApp::is_local(std::string_view url) const
{
    return is_local_origin(url, m_scheme_names);
}

void GtkApp::route_call(Invoke invoke)
{
    auto responder = invoke.responder;
    try {
        route_invoke(*this, m_routes, std::move(invoke));
    } catch (const std::exception& error) {
        std::cerr << "kivo: a front-end call failed: " << error.what() << '\n';
        responder->reject(error.what());
    }
}

void GtkApp::report_external_navigation(NativeWindow& window, const std::string& url)
{
    for (const auto& plugin : m_parts.plugins)
        guarded("on_external_navigation", [&] { (void)plugin->on_external_navigation(*this, window, url); });
}

void GtkApp::report_web_process_ended(NativeWindow& window, WebProcessEnd reason)
{
    if (m_state != RunState::Running || !window.alive())
        return;
    std::cerr << "kivo: the web process of window " << window.label() << " ended\n";
    // Handled on a later turn of the loop: a view destroyed inside its own termination signal
    // leaves the engine unable to start a web process for the view that replaces it.
    m_queue->post([this, label = window.label(), reason] {
        if (m_state != RunState::Running)
            return;
        RunEvent event = RunEvent::web_process_ended(label, reason);
        deliver(event);
    });
}

void GtkApp::window_close_requested(NativeWindow& window)
{
    for (const auto& plugin : m_parts.plugins)
        guarded("on_window_close_requested", [&] { plugin->on_window_close_requested(*this, window); });
}

void GtkApp::window_destroyed(NativeWindow& window)
{
    for (const auto& plugin : m_parts.plugins)
        guarded("on_window_destroyed", [&] { plugin->on_window_destroyed(*this, window); });
    std::erase_if(m_windows, [&](const auto& held) { return held.get() == &window; });
    if (!m_windows.empty() || m_state != RunState::Running)
        return;
    // Asked on the next turn of the loop, when the window is gone; a window built in between
    // (a renderer swap) keeps the app running.
    m_queue->post([this] {
        if (m_windows.empty())
            request_exit(0, false);
    });
}

} // namespace kivo::window_shell::gtk
