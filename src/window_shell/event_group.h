#pragma once

#include <string_view>

namespace kivo::window_shell {

class GroupCommands;

// The shell event that carries a page event to a listener: its payload is
// {"event", "id" (the listener), "handler" (the page's callback), "payload"}.
inline constexpr std::string_view kPageEventShellEvent = "event";

// Letters, digits, "-", "/", ":" and "_", as labels.
[[nodiscard]] bool is_event_name(std::string_view name);

// "plugin:event|listen", "…|unlisten", "…|emit" and "…|emit_to".
void add_event_group(GroupCommands& groups);

} // namespace kivo::window_shell
