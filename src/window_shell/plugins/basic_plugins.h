#pragma once

#include "window_shell/plugin.h"
#include "window_shell/plugins/updater/updater_plugin.h"

#include <string>
#include <vector>

namespace kivo::window_shell {

// FIXME: the page's notification commands are not offered yet.
class NotificationPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "notification";
    [[nodiscard]] std::string_view name() const override { return kName; }
};

} // namespace kivo::window_shell
