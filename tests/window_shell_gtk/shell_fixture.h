#pragma once

#include "temp_dir.h"
#include "window_shell/builder.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::testing {

// What the plug-in hooks saw, in order; safe to read from the test's thread after run.
struct HookLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> navigations;

    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
};

class RecordingPlugin final : public window_shell::Plugin {
public:
    RecordingPlugin(std::string name, std::shared_ptr<HookLog> log, std::optional<std::string> setup_failure = {})
        : m_name(std::move(name))
        , m_log(std::move(log))
        , m_setup_failure(std::move(setup_failure))
    {
    }

    [[nodiscard]] std::string_view name() const override { return m_name; }
    Status setup(window_shell::App&) override;
    void on_window_created(window_shell::App&, window_shell::Window& window) override;
    void on_window_destroyed(window_shell::App&, window_shell::Window& window) override;
    void on_run_event(window_shell::App&, const window_shell::RunEvent& event) override;
    window_shell::NavigationDecision on_external_navigation(
        window_shell::App&, window_shell::Window& window, const std::string& url) override;

private:
    std::string m_name;
    std::shared_ptr<HookLog> m_log;
    std::optional<std::string> m_setup_failure;
};

[[nodiscard]] std::string event_text(const window_shell::RunEvent& event);

// A minimal HTTP server on 127.0.0.1 that answers every request with one fixed page.
class LoopbackPage {
public:
    explicit LoopbackPage(std::string html);
    ~LoopbackPage();
    LoopbackPage(const LoopbackPage&) = delete;
    LoopbackPage& operator=(const LoopbackPage&) = delete;

    [[nodiscard]] std::string url(std::string_view path) const;
    [[nodiscard]] std::vector<std::string> request_lines();

private:
    void serve();

    std::string m_html;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stopping { false };
    std::mutex m_mutex;
    std::vector<std::string> m_request_lines;
    std::thread m_thread;
};

// The titles of the display's top-level windows, read from the X server itself.
[[nodiscard]] std::vector<std::string> x11_window_titles();

// A real click of the first mouse button at a point of the top-level window with this title,
// through the XTEST extension; false when there is no such window or no extension.
[[nodiscard]] bool x11_click(const std::string& title, int x, int y);

// The command line this process was started with (argv[0] first).
[[nodiscard]] std::vector<std::string> own_command_line();

} // namespace kivo::testing
