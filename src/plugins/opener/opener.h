#pragma once

#include "context/permissions.h"
#include "platform/environment.h"
#include "window_shell/plugin.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::window_shell {

// Whether the URL text matches a "url" pattern of the scope's allowed values and none of its
// denied ones (shell-style wildcards over the whole text).
[[nodiscard]] bool opener_scope_allows(const context::ScopeGrant& scope, std::string_view url);

// Gets the answer of an opener hook, once, on the main thread.
using OpenerAnswer = std::function<void(Status)>;

struct OpenerSettings {
    // Links clicked in the page open outside the window instead of inside it.
    bool open_links_externally = true;
    // Hands a URL to the system's default handler (main thread) and answers whether it opened;
    // tests pass a recorder. The hooks never wait: each answers through `done`, at once or later
    // from the main loop.
    std::function<void(const std::string&, OpenerAnswer)> launcher = {};
    // Opens a local file or folder with its default application (main thread).
    std::function<void(const std::filesystem::path&, OpenerAnswer)> open_path = {};
    // Asks the file manager to show an item (main thread).
    std::function<void(const std::filesystem::path&, const platform::Environment&, OpenerAnswer)> show_item = {};
};

// A launcher hook from a function that answers at once.
[[nodiscard]] std::function<void(const std::string&, OpenerAnswer)> launcher_answering_at_once(
    std::function<Status(const std::string&)> launch);

class OpenerPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "opener";

    explicit OpenerPlugin(OpenerSettings settings);
    ~OpenerPlugin() override;

    [[nodiscard]] std::string_view name() const override { return kName; }
    NavigationDecision on_external_navigation(App& app, Window& window, const std::string& url) override;
    void on_run_event(App& app, const RunEvent& event) override;
    // "plugin:opener|open_url" and "plugin:opener|reveal_item_in_dir"; the reveal answers as
    // reveal_path does, once the file manager or the folder's application has taken the item.
    void add_group_commands(GroupCommands& groups) override;

    // Main thread: "Not allowed to open url <url>" outside the scope (none: no scope, nothing
    // opens), at once; the launcher's failure when the system opened nothing.
    void open_url(const context::ScopeGrant* scope, const std::string& url, OpenerAnswer done);

    // From a thread other than the main one; they wait for the main thread, and fail once the
    // app has ended.
    // Opens the file with the system's default application.
    [[nodiscard]] Status open_path(App& app, const std::filesystem::path& path);
    // The same without waiting: `done` gets the answer on the main thread, or at once once the
    // app has ended.
    void open_path_then(App& app, const std::filesystem::path& path, std::function<void(Status)> done);
    // Shows the item in the file manager, selected; where no file manager answers, opens the
    // folder that holds it instead. The item itself is never opened or run.
    [[nodiscard]] Status reveal_path(App& app, const std::filesystem::path& path);
    // The same without waiting: `done` gets the answer on the main thread, or at once once the
    // app has ended.
    void reveal_path_then(App& app, const std::filesystem::path& path, std::function<void(Status)> done);

private:
    struct MainThreadCalls;
    struct Revealer;

    OpenerSettings m_settings;
    std::shared_ptr<MainThreadCalls> m_calls;
};

} // namespace kivo::window_shell
