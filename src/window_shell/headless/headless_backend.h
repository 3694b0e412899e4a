#pragma once

#include "window_shell/builder.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivo::window_shell::headless {

// What the scripted save dialog does with one request.
struct ScriptedSaveDialog {
    enum class Action { Choose, Dismiss, StayOpen };
    Action action = Action::Dismiss;
    DialogLocation location = {};
};

// What the scripted message dialog does: press the button of that index, close, or stay open.
struct ScriptedMessageDialog {
    enum class Action { Press, Dismiss, StayOpen };
    Action action = Action::Dismiss;
    std::size_t button = 0;
};

// What the scripted open dialog does; Choose answers `locations` as they stand.
struct ScriptedOpenDialog {
    enum class Action { Choose, Dismiss, StayOpen };
    Action action = Action::Dismiss;
    std::vector<DialogLocation> locations = {};
};

// What a test scripts: the monitors, the window frame, failures of shell operations, and the work
// to run on the main loop after Ready.
struct HeadlessOptions {
    std::vector<Monitor> monitors = { Monitor { "headless-0", { 0, 0 }, { 1920, 1040 }, 1.0 } };
    // Index into monitors of the one holding (0, 0); none means no primary monitor.
    std::optional<std::size_t> primary_monitor = 0;
    // Added to a set size to give the outer size (borders and title bar).
    PhysicalSize frame { 0, 0 };
    // Where new windows appear (outer position), unless the declaration gives one.
    PhysicalPosition initial_position { 100, 100 };
    // Where the pointer is (physical pixels).
    PhysicalPosition cursor { 0, 0 };
    // Runs on the main loop after Ready; without it the app exits with 0 once Ready is handled.
    std::function<void(App&)> after_ready;
    // Shell operations that fail with the given text: "build_window", "show", "set_focus",
    // "destroy", "outer_position", "outer_size", "scale_factor", "current_monitor",
    // "primary_monitor", "available_monitors", "set_min_size", "set_size", "set_outer_position",
    // "app_data_dir", "app_local_data_dir", and "build" (the app cannot be built).
    std::map<std::string, std::string> failures;
    // Answers each save dialog (recorded as "save_dialog ..."); without it the user dismisses
    // every dialog. A dialog that stays open answers as dismissed at Exit.
    std::function<ScriptedSaveDialog(const SaveDialogOptions&)> save_dialog;
    // The same for message dialogs ("message_dialog ...") and open dialogs ("open_dialog ...").
    std::function<ScriptedMessageDialog(const MessageDialogOptions&)> message_dialog;
    std::function<ScriptedOpenDialog(const OpenDialogOptions&)> open_dialog;
};

// Every call the shell was asked to make, in order; readable from any thread.
class Recorder {
public:
    void record(std::string line);
    [[nodiscard]] std::vector<std::string> lines() const;
    [[nodiscard]] std::vector<std::string> assembly_log() const;
    void set_assembly_log(std::vector<std::string> log);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_assembly_log;
};

// The answer a simulated front-end call received.
struct CallAnswer {
    bool ok = false;
    nlohmann::ordered_json value;
    std::string error;
};

class HeadlessBackend final : public Backend {
public:
    explicit HeadlessBackend(HeadlessOptions options = {});
    [[nodiscard]] Result<std::unique_ptr<App>> build(AppParts parts) override;
    [[nodiscard]] std::shared_ptr<Recorder> recorder() const { return m_recorder; }

private:
    HeadlessOptions m_options;
    std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
};

// Simulates the page of a window calling a command; the answer arrives on the main thread.
struct SimulatedCall {
    std::string command;
    InvokeBody body = nlohmann::json::object();
    // The arguments as the page's script sends them, JSON text; when given, they are decoded as a
    // real window decodes them and stand in place of `body`.
    std::optional<std::string> arguments_text;
    std::string window_label = "main";
    std::string origin_url = "kivo://localhost/index.html";
    bool from_main_frame = true;
};
void simulate_call(App& app, SimulatedCall call, std::function<void(CallAnswer)> on_answer);

// Simulates the web process of a window ending by itself (main thread): the handler hears
// WebProcessEnded, as from the real backend.
void simulate_web_process_end(App& app, const std::string& window_label, WebProcessEnd reason);

// Simulates a webview asking one of the registered schemes; the response arrives on the main thread.
void simulate_scheme_request(
    App& app, const std::string& scheme, SchemeRequest request, std::function<void(SchemeResponse)> on_response);

} // namespace kivo::window_shell::headless
