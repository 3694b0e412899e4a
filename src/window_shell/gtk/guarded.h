#pragma once

#include <mutex>
#include <utility>

namespace kivo::window_shell::gtk {

// A value that lives with its lock: every access goes through with_lock.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    template <class Fn>
    decltype(auto) with_lock(Fn&& fn)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<Fn>(fn)(m_value);
    }

private:
    std::mutex m_mutex;
    T m_value;
};

}  // namespace kivo::window_shell::gtk
