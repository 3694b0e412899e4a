/*
 * Maps numeric ids to shared resources per webview, each table behind its own lock;
 * WebviewResources hands out one table per label, made on first use.
 */
#include "window_shell/resource_table.h"

namespace kivo::window_shell {

// next only grows: the first add gets 1, the second 2, and closing 1 does not make it available
// again.
ResourceId ResourceTable::add(std::shared_ptr<Resource> resource)
{
    return m_entries.with_lock([&](Entries& entries) {
        const ResourceId id = entries.next++;
        entries.resources.emplace(id, std::move(resource));
        return id;
    });
}

// The caller gets its own shared pointer, so the resource outlives a close that happens meanwhile.
std::shared_ptr<Resource> ResourceTable::get(ResourceId id) const
{
    return m_entries.with_lock([&](const Entries& entries) -> std::shared_ptr<Resource> {
        auto found = entries.resources.find(id);
        return found == entries.resources.end() ? nullptr : found->second;
    });
}

bool ResourceTable::close(ResourceId id)
{
    // The resource itself goes outside the lock: its destructor may take time.
    std::shared_ptr<Resource> closed = m_entries.with_lock([&](Entries& entries) -> std::shared_ptr<Resource> {
        auto found = entries.resources.find(id);
        if (found == entries.resources.end())
            return nullptr;
        auto resource = std::move(found->second);
        entries.resources.erase(found);
        return resource;
    });
    return closed != nullptr;
}

// operator[] inserts an empty pointer for a new label, which is filled here; later calls with that
// label get the same table.
std::shared_ptr<ResourceTable> WebviewResources::table(const std::string& webview_label)
{
    return m_tables.with_lock([&](auto& tables) {
        auto& table = tables[webview_label];
        if (!table)
            table = std::make_shared<ResourceTable>();
        return table;
    });
}

}  // namespace kivo::window_shell
