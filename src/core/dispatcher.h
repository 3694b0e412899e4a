#pragma once

#include "commands/command.h"
#include "window_shell/app.h"
#include "window_shell/invoke.h"

namespace kivo::core {

// Holds no state of its own between calls: only the services it hands to the work.
class CommandDispatcher {
public:
    explicit CommandDispatcher(commands::Services services)
        : m_services(std::move(services))
    {
    }
    [[nodiscard]] const commands::Services& services() const { return m_services; }

private:
    commands::Services m_services;
};

// Runs one front-end call: false only for a name it does not know (left unanswered); otherwise
// the call is answered exactly once, on the main thread or by a task.
bool dispatch_command(const CommandDispatcher& dispatcher, window_shell::App& app, window_shell::Invoke& invoke);

// The name of every command some module offers, for tests of the table.
[[nodiscard]] std::vector<std::string_view> offered_command_names();

} // namespace kivo::core
