/*
 * Maps "group|command" keys to handlers and keeps the table of resources that pages hold by
 * number. add_sync wraps a function so that its result goes through GroupCall::answer, which
 * rejects on an error and resolves otherwise. ResourceTable hands out nonzero ids. Each lookup
 * checks that the caller's window owns the entry and is alive, and, for typed lookups, that the
 * type matches. Entries of dead windows are dropped whenever a resource is added.
 */
#include "window_shell/group_commands.h"

#include "window_shell/window.h"

namespace kivo::window_shell {

namespace {

std::string handler_key(std::string_view group, std::string_view command)
{
    // Group "event" with command "listen" gives "event|listen".
    std::string key(group);
    key += '|';
    key += command;
    return key;
}

} // namespace

std::uint32_t ResourceTable::add_entry(
    const std::shared_ptr<Window>& owner, std::shared_ptr<void> resource, std::type_index type)
{
    std::lock_guard lock(m_mutex);
    prune();
    // Skips 0 and any id still in use, so a new id is never one that a live entry holds.
    while (m_next == 0 || m_entries.contains(m_next))
        ++m_next;
    const std::uint32_t rid = m_next++;
    m_entries.emplace(rid, Entry { owner, std::move(resource), type });
    return rid;
}

Result<std::shared_ptr<void>> ResourceTable::get(const Window& caller, std::uint32_t rid) const
{
    return get_typed(caller, rid, std::nullopt);
}

Result<std::shared_ptr<void>> ResourceTable::get_typed(
    const Window& caller, std::uint32_t rid, std::optional<std::type_index> type) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(rid);
    if (found == m_entries.end())
        return fail("resource id " + std::to_string(rid) + " is invalid");
    auto owner = found->second.owner.lock();
    // Every mismatch gives the same message as a missing id, so a caller cannot tell another
    // window's resource from none.
    if (owner.get() != &caller || !owner->alive() || (type && *type != found->second.type))
        return fail("resource id " + std::to_string(rid) + " is invalid");
    return found->second.resource;
}

Status ResourceTable::close(const Window& caller, std::uint32_t rid)
{
    // Ownership is checked first, so a window can close only its own resources.
    KIVO_TRY(get(caller, rid));
    std::lock_guard lock(m_mutex);
    m_entries.erase(rid);
    return {};
}

void ResourceTable::prune()
{
    // Resources of windows that are gone are never reachable again: a new window with the same
    // label is another window.
    std::erase_if(m_entries, [](const auto& entry) {
        auto owner = entry.second.owner.lock();
        return !owner || !owner->alive();
    });
}

void GroupCall::answer(Result<nlohmann::ordered_json> result) const
{
    if (!result) {
        invoke.responder->reject(std::move(result.error()));
        return;
    }
    invoke.responder->resolve(std::move(*result));
}

void GroupCommands::add(std::string_view group, std::string_view command, GroupHandler handler)
{
    m_handlers.insert_or_assign(handler_key(group, command), std::move(handler));
}

void GroupCommands::add_sync(
    std::string_view group, std::string_view command, std::function<Result<nlohmann::ordered_json>(GroupCall&)> work)
{
    add(group, command, [work = std::move(work)](GroupCall& call) { call.answer(work(call)); });
}

const GroupHandler* GroupCommands::find(std::string_view group, std::string_view command) const
{
    auto found = m_handlers.find(handler_key(group, command));
    // Null when no handler is registered under the key.
    return found == m_handlers.end() ? nullptr : &found->second;
}

std::string unsupported_here(std::string_view key)
{
    return "Command " + std::string(key) + " is not supported on Linux";
}

} // namespace kivo::window_shell
