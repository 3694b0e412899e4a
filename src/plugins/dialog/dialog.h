#pragma once

#include "window_shell/plugin.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::window_shell {

// The page's dialogs open at once, at most this many; a page that asks for more is refused.
inline constexpr std::size_t kMaxOpenPageDialogs = 4;
// The longest texts a dialog shows, in bytes, checked before anything is shown: laying out a
// longer text would hold the main thread for seconds.
inline constexpr std::size_t kMaxDialogMessageBytes = 16'384;
inline constexpr std::size_t kMaxDialogTitleBytes = 1'024;
inline constexpr std::size_t kMaxDialogButtonBytes = 256;
inline constexpr std::size_t kMaxDialogButtons = 8;
// "Too many dialogs are open: at most 4 at once".
[[nodiscard]] std::string too_many_dialogs_text();

// The page's native dialogs: a message with buttons, picking files or folders, choosing where
// to save. Each call returns at once; its answer comes when the user closes the dialog, or as
// dismissed when the app ends first. No thread waits for the user.
class DialogPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "dialog";

    DialogPlugin();
    ~DialogPlugin() override;

    [[nodiscard]] std::string_view name() const override { return kName; }
    // "plugin:dialog|message", "plugin:dialog|open" and "plugin:dialog|save".
    void add_group_commands(GroupCommands& groups) override;

private:
    struct OpenCount;
    std::shared_ptr<OpenCount> m_open;
};

} // namespace kivo::window_shell
