#pragma once

#include "support/guarded.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kivo::window_shell {

// An object a webview's page refers to by number (an update found by a check, for example).
class Resource {
public:
    virtual ~Resource() = default;
};

using ResourceId = std::uint32_t;

// One webview's resources. Ids start at 1 and are never reused within the table; any thread
// may use it, and its lock is held only for the one operation.
class ResourceTable {
public:
    ResourceId add(std::shared_ptr<Resource> resource);
    [[nodiscard]] std::shared_ptr<Resource> get(ResourceId id) const;
    template <class T>
    [[nodiscard]] std::shared_ptr<T> get_as(ResourceId id) const
    {
        return std::dynamic_pointer_cast<T>(get(id));
    }
    // False when no resource has the id.
    bool close(ResourceId id);

private:
    struct Entries {
        ResourceId next = 1;
        std::map<ResourceId, std::shared_ptr<Resource>> resources;
    };
    Guarded<Entries> m_entries;
};

// The tables of all webviews, by webview label.
class WebviewResources {
public:
    [[nodiscard]] std::shared_ptr<ResourceTable> table(const std::string& webview_label);

private:
    Guarded<std::map<std::string, std::shared_ptr<ResourceTable>>> m_tables;
};

}  // namespace kivo::window_shell
