#pragma once

#include "context/permissions.h"
#include "window_shell/plugin.h"

#include <functional>
#include <string>
#include <string_view>

namespace kivo::window_shell {

// Whether the URL text matches a "url" pattern of the scope's allowed values and none of its
// denied ones (shell-style wildcards over the whole text).
[[nodiscard]] bool opener_scope_allows(const context::ScopeGrant& scope, std::string_view url);

struct OpenerSettings {
    // Links clicked in the page open outside the window instead of inside it.
    bool open_links_externally = true;
    // Hands a URL to the system's default handler; tests pass a recorder.
    std::function<void(const std::string&)> launcher;
    // Shows a folder with the system's file manager; tests pass a recorder.
    std::function<Status(const std::string&)> folder_shower = {};
};

class OpenerPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "opener";
    explicit OpenerPlugin(OpenerSettings settings);

    [[nodiscard]] std::string_view name() const override { return kName; }
    NavigationDecision on_external_navigation(App& app, Window& window, const std::string& url) override;
    // "plugin:opener|open_url" and "plugin:opener|reveal_item_in_dir".
    void add_group_commands(GroupCommands& groups) override;

    // "Not allowed to open url <url>" outside the scope (none: no scope, nothing opens).
    Status open_url(const context::ScopeGrant* scope, const std::string& url);
    // Shows the folder that holds an existing item given by its absolute path.
    Status reveal_item_in_dir(const std::string& path);

private:
    OpenerSettings m_settings;
};

}  // namespace kivo::window_shell
