#pragma once

#include "context/permissions.h"
#include "support/result.h"
#include "window_shell/invoke.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

namespace kivo::window_shell {

class App;
class Window;

// Objects the page holds by number (images and the like), each owned by the window that made it.
class ResourceTable {
public:
    // Answers the new resource id.
    std::uint32_t add(const std::shared_ptr<Window>& owner, std::shared_ptr<void> resource)
    {
        return add_entry(owner, std::move(resource), typeid(void));
    }
    template <class T> std::uint32_t add(const std::shared_ptr<Window>& owner, std::shared_ptr<T> resource)
    {
        return add_entry(owner, std::move(resource), typeid(T));
    }
    // Fails unless the id names a resource of this window.
    [[nodiscard]] Result<std::shared_ptr<void>> get(const Window& caller, std::uint32_t rid) const;
    // Fails as get does, and also when the resource under the id is of another kind.
    template <class T> [[nodiscard]] Result<std::shared_ptr<T>> get_as(const Window& caller, std::uint32_t rid) const
    {
        KIVO_ASSIGN_OR_RETURN(auto resource, get_typed(caller, rid, typeid(T)));
        return std::static_pointer_cast<T>(resource);
    }
    [[nodiscard]] Status close(const Window& caller, std::uint32_t rid);

private:
    struct Entry {
        std::weak_ptr<Window> owner;
        std::shared_ptr<void> resource;
        std::type_index type = typeid(void);
    };
    std::uint32_t add_entry(const std::shared_ptr<Window>& owner, std::shared_ptr<void> resource, std::type_index type);
    [[nodiscard]] Result<std::shared_ptr<void>> get_typed(
        const Window& caller, std::uint32_t rid, std::optional<std::type_index> type) const;
    void prune();

    mutable std::mutex m_mutex;
    std::map<std::uint32_t, Entry> m_entries;
    std::uint32_t m_next = 1;
};

// One admitted call of a group command, as its handler sees it. Answer exactly once, through
// `answer` or the responder, from any thread.
struct GroupCall {
    App& app;
    Invoke invoke;
    std::string group;
    std::string command;
    // The global scope of the group, none when it has none.
    const context::ScopeGrant* scope = nullptr;
    ResourceTable& resources;

    // The key as the page sent it: "plugin:<group>|<command>".
    [[nodiscard]] std::string key() const { return invoke.command; }
    void answer(Result<nlohmann::ordered_json> result) const;
};

using GroupHandler = std::function<void(GroupCall&)>;

// The handlers of the window shell's command groups; the core groups and each plug-in add theirs
// while the app is assembled. Read-only once the app runs.
class GroupCommands {
public:
    // A second handler under the same group and command replaces the first.
    void add(std::string_view group, std::string_view command, GroupHandler handler);
    // A handler that answers its result at once, on the main thread.
    void add_sync(std::string_view group, std::string_view command,
        std::function<Result<nlohmann::ordered_json>(GroupCall&)> work);

    [[nodiscard]] const GroupHandler* find(std::string_view group, std::string_view command) const;
    [[nodiscard]] ResourceTable& resources() { return m_resources; }

private:
    std::map<std::string, GroupHandler, std::less<>> m_handlers;
    ResourceTable m_resources;
};

// The text of a command that exists but cannot act on this platform.
[[nodiscard]] std::string unsupported_here(std::string_view key);

} // namespace kivo::window_shell
