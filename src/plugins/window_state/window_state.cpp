/*
 * Loads the remembered window states from a JSON file in the app data folder at setup and puts
 * them back on each tracked window as it is created. It captures state into m_states when a close
 * is requested, when a window is destroyed, on the save command and at Exit, then rewrites the
 * whole file atomically. m_captured_on_close lets a destroy skip capturing a window already
 * captured while it was shown. m_ended stops all capturing after Exit, and m_written skips a write
 * whose text equals the last one written.
 */
#include "plugins/window_state/window_state.h"

#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/staged_files.h"
#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string>

namespace kivo::window_shell {

namespace {

// 1 MiB; a larger file is ignored whole rather than read in part.
constexpr std::size_t kMaxStateFileBytes = 1 << 20;

// The JSON library narrows silently (-1 becomes 4294967295): check the range first.
template <class T> bool read_integer(const nlohmann::json& object, const char* key, T& out)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return false;
    // Unsigned values only need the upper bound: for an int32 x, 3000000000 exceeds 2147483647 and
    // is refused.
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return false;
        out = static_cast<T>(value);
        return true;
    }
    // Signed values are checked against both bounds, since T may be unsigned with a minimum of 0.
    const auto value = found->get<std::int64_t>();
    if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min())
        || value > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return false;
    out = static_cast<T>(value);
    return true;
}

bool read_flag(const nlohmann::json& object, const char* key, bool fallback)
{
    auto found = object.find(key);
    return found != object.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

std::optional<SavedWindowState> state_from_json(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::nullopt;
    SavedWindowState state;
    // All four geometry integers are required; one missing or out of range drops the whole window
    // entry.
    if (!read_integer(value, "x", state.x) || !read_integer(value, "y", state.y)
        || !read_integer(value, "width", state.width) || !read_integer(value, "height", state.height))
        return std::nullopt;
    // A missing or non-boolean flag falls back to the same default SavedWindowState gives it.
    state.maximized = read_flag(value, "maximized", false);
    state.visible = read_flag(value, "visible", true);
    state.decorated = read_flag(value, "decorated", true);
    state.fullscreen = read_flag(value, "fullscreen", false);
    return state;
}

nlohmann::json state_to_json(const SavedWindowState& state)
{
    return nlohmann::json { { "x", state.x }, { "y", state.y }, { "width", state.width }, { "height", state.height },
        { "maximized", state.maximized }, { "visible", state.visible }, { "decorated", state.decorated },
        { "fullscreen", state.fullscreen } };
}

} // namespace

std::map<std::string, SavedWindowState> parse_window_states(std::string_view text)
{
    std::map<std::string, SavedWindowState> states;
    // A damaged state file only costs the remembered geometry.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object())
        return states;
    for (const auto& [label, value] : json.items()) {
        if (auto state = state_from_json(value))
            states.emplace(label, *state);
    }
    return states;
}

Status WindowStatePlugin::setup(App& app)
{
    // Set before any early return; every failure below (no folder, unreadable, not a regular file,
    // too large) leaves m_states empty and setup still succeeds.
    m_loaded = true;
    auto folder = app.app_data_dir();
    if (!folder)
        return {};
    const auto path = *folder / m_settings.file_name;
    auto file = platform::open_for_reading(path);
    if (!file)
        return {};
    auto info = file->info();
    // The size is checked before reading; read_up_to is also bounded in case the file grows in
    // between.
    if (!info || !info->is_regular() || info->size > kMaxStateFileBytes)
        return {};
    auto text = file->read_up_to(kMaxStateFileBytes);
    if (!text)
        return {};
    m_states = parse_window_states(*text);
    return {};
}

void WindowStatePlugin::on_window_created(App&, Window& window)
{
    // The status is dropped so that a failed restore never disturbs window creation.
    if (tracks(window.label()))
        (void)restore_state(window, m_settings.flags);
}

Status WindowStatePlugin::restore_state(Window& window, StateFlags flags)
{
    if (!tracks(window.label()))
        return fail("window `" + window.label() + "` is not tracked");
    auto found = m_states.find(window.label());
    if (found == m_states.end())
        return {};
    const SavedWindowState& state = found->second;
    if (flags.has(StateFlags::kDecorations))
        (void)window.set_decorations(state.decorated);
    // A zero width or height, as in an entry whose size was never captured, is not applied.
    if (flags.has(StateFlags::kSize) && state.width > 0 && state.height > 0)
        (void)window.set_size({ state.width, state.height });
    if (flags.has(StateFlags::kPosition))
        (void)window.set_outer_position({ state.x, state.y });
    // Maximized and full screen are only ever turned on, never off, and come after size and
    // position, which hold the normal geometry captured before maximizing.
    if (flags.has(StateFlags::kMaximized) && state.maximized)
        (void)window.set_maximized(true);
    if (flags.has(StateFlags::kFullscreen) && state.fullscreen)
        (void)window.set_fullscreen(true);
    return {};
}

void WindowStatePlugin::add_group_commands(GroupCommands& groups)
{
    groups.add_sync(
        kName, "filename", [this](GroupCall&) -> Result<nlohmann::ordered_json> { return m_settings.file_name; });
    groups.add_sync(kName, "save_window_state", [this](GroupCall& call) -> Result<nlohmann::ordered_json> {
        // Unknown bits from the page are masked off: flags 0x41 become 0x01, size only.
        KIVO_ASSIGN_OR_RETURN(auto flags, ArgumentBinder(call.command, call.invoke.body).unsigned32("flags"));
        KIVO_TRY(save_window_state(call.app, StateFlags { flags & StateFlags::all().bits }));
        return nullptr;
    });
    groups.add_sync(kName, "restore_state", [this](GroupCall& call) -> Result<nlohmann::ordered_json> {
        const ArgumentBinder arguments(call.command, call.invoke.body);
        KIVO_ASSIGN_OR_RETURN(auto label, arguments.text("label"));
        KIVO_ASSIGN_OR_RETURN(auto flags, arguments.unsigned32("flags"));
        // Checked before the lookup, so an untracked label fails even when that window exists.
        if (!tracks(label))
            return fail("window `" + label + "` is not tracked");
        auto window = call.app.get_window(label);
        if (!window)
            return fail("window `" + label + "` not found");
        KIVO_TRY(restore_state(*window, StateFlags { flags & StateFlags::all().bits }));
        return nullptr;
    });
}

void WindowStatePlugin::capture(Window& window, StateFlags flags)
{
    // operator[] creates a default entry for a new label; the kinds not named in flags keep their
    // earlier or default values.
    SavedWindowState& state = m_states[window.label()];
    const bool maximized = window.is_maximized();
    const bool fullscreen = window.is_fullscreen();
    if (flags.has(StateFlags::kMaximized))
        state.maximized = maximized;
    if (flags.has(StateFlags::kFullscreen))
        state.fullscreen = fullscreen;
    if (flags.has(StateFlags::kDecorations))
        state.decorated = window.is_decorated();
    // Visibility is recorded as true rather than queried from the window.
    if (flags.has(StateFlags::kVisible))
        state.visible = true;
    // A maximized or full-screen window keeps the normal geometry it had before.
    if (!maximized && !fullscreen) {
        if (flags.has(StateFlags::kSize)) {
            if (auto size = window.outer_size(); size && size->width > 0 && size->height > 0) {
                state.width = size->width;
                state.height = size->height;
            }
        }
        if (flags.has(StateFlags::kPosition)) {
            if (auto position = window.outer_position()) {
                state.x = position->x;
                state.y = position->y;
            }
        }
    }
}

Status WindowStatePlugin::save_window_state(App& app, StateFlags flags)
{
    // Entries of windows no longer open stay in m_states and are written again with the rest.
    for (const auto& window : app.windows())
        if (tracks(window->label()))
            capture(*window, flags);
    return write(app);
}

void WindowStatePlugin::on_window_close_requested(App& app, Window& window)
{
    if (m_ended || !tracks(window.label()))
        return;
    capture(window, m_settings.flags);
    // Marks the window so that its destroy event does not capture it a second time.
    m_captured_on_close.insert(window.label());
    (void)write(app);
}

void WindowStatePlugin::on_window_destroyed(App& app, Window& window)
{
    // Windows torn down after Exit were saved there, while they still stood.
    if (m_ended || !tracks(window.label()))
        return;
    // A window closed by the user was captured while it was still shown: a destroyed window's
    // geometry is the default one and would overwrite it.
    if (m_captured_on_close.erase(window.label()) == 0)
        capture(window, m_settings.flags);
    (void)write(app);
}

void WindowStatePlugin::on_run_event(App& app, const RunEvent& event)
{
    if (event.kind() != RunEventKind::Exit)
        return;
    // Without a display the windows answer nothing true: the state stays as it was last saved.
    if (!event.display_lost())
        (void)save_window_state(app, m_settings.flags);
    // Set even when the display was lost, so the destroy events that follow Exit do not overwrite
    // the saved state.
    m_ended = true;
}

Status WindowStatePlugin::write(App& app)
{
    // Without an app data folder the write fails.
    KIVO_ASSIGN_OR_RETURN(auto folder, app.app_data_dir());
    if (auto made = platform::create_directories(folder); !made)
        return fail("create window state folder: " + made.error().text());
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [label, state] : m_states)
        json[label] = state_to_json(state);
    // nlohmann::json keeps object keys sorted, so the same states always dump to the same text and
    // the comparison below can match.
    std::string text = json.dump();
    // Each write costs two flushes to disk; a state this run already wrote needs none.
    if (m_written && *m_written == text)
        return {};
    const auto target = folder / m_settings.file_name;
    const auto staged = platform::default_staged_path(target);
    // A stage left by an earlier write of this process would block the new one; those of ended
    // writers would only pile up.
    (void)platform::remove_file(staged);
    const std::string staged_prefix = m_settings.file_name + ".";
    (void)platform::remove_abandoned_staged_files(
        folder, { .prefix = staged_prefix, .numbers = 0, .suffix = ".tmp" }, platform::current_process_id());
    KIVO_TRY(platform::write_file_atomically(target, text, "write window state", staged));
    // Recorded only after a successful write, so a failed write is tried again on the next call.
    m_written = std::move(text);
    return {};
}

} // namespace kivo::window_shell
