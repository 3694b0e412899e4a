#pragma once

#include "window_shell/plugin.h"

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

// FIXME: the page's notification commands are not offered yet.
class NotificationPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "notification";
    [[nodiscard]] std::string_view name() const override { return kName; }
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

// Holds the update endpoints and the signature key. FIXME: manifest checks and installs are not
// offered to the page yet.
class UpdaterPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "updater";
    explicit UpdaterPlugin(UpdaterSettings settings) : m_settings(std::move(settings)) {}
    [[nodiscard]] std::string_view name() const override { return kName; }
    [[nodiscard]] const UpdaterSettings& settings() const { return m_settings; }

private:
    UpdaterSettings m_settings;
};

}  // namespace kivo::window_shell
