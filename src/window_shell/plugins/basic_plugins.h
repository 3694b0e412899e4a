#pragma once

#include "window_shell/plugin.h"
#include "window_shell/plugins/updater/updater_plugin.h"

#include <string>
#include <vector>

namespace kivo::window_shell {

// FIXME: the page's dialog commands (message, open, save) are not offered yet; the native dialogs
// they will use are App::dialogs().
class DialogPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "dialog";
    [[nodiscard]] std::string_view name() const override { return kName; }
};

} // namespace kivo::window_shell
