#pragma once

#include "window_shell/plugin.h"

#include <functional>
#include <string>
#include <string_view>

namespace kivo::window_shell {

// The opener's default URL scope: only these leave the window, to the system's default handler.
[[nodiscard]] bool opener_scope_allows(std::string_view url);

struct OpenerSettings {
    // Links clicked in the page open outside the window instead of inside it.
    bool open_links_externally = true;
    // Hands a URL to the system's default handler; tests pass a recorder.
    std::function<void(const std::string&)> launcher;
};

class OpenerPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "opener";
    explicit OpenerPlugin(OpenerSettings settings);

    [[nodiscard]] std::string_view name() const override { return kName; }
    NavigationDecision on_external_navigation(App& app, Window& window, const std::string& url) override;

    // "Not allowed to open url <url>" outside the scope.
    [[nodiscard]] Status open_url(const std::string& url);

private:
    OpenerSettings m_settings;
};

}  // namespace kivo::window_shell
