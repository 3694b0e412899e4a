/*
 * Keeps one shared object per static type: manage stores (or replaces) it under typeid(T), try_get
 * casts it back with static_pointer_cast, and get throws std::logic_error when none is stored. A
 * lookup must name the exact type the object was stored as.
 */
#pragma once

#include <memory>
#include <stdexcept>
#include <typeindex>
#include <unordered_map>

namespace kivo::window_shell {

// State objects by type, registered before the app is built and alive until it ends.
class ManagedStates {
public:
    template <class T> void manage(std::shared_ptr<T> value)
    {
        m_states[std::type_index(typeid(T))] = std::move(value);
    }

    template <class T> [[nodiscard]] std::shared_ptr<T> try_get() const
    {
        auto found = m_states.find(std::type_index(typeid(T)));
        if (found == m_states.end())
            return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

    template <class T> [[nodiscard]] T& get() const
    {
        auto value = try_get<T>();
        if (!value)
            throw std::logic_error("state is not managed");
        return *value;
    }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

} // namespace kivo::window_shell
