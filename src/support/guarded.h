/*
 * Keeps a value together with its mutex, so callers reach the value only through with_lock, which
 * runs a callable on it while the lock is held.
 */
#pragma once

#include <mutex>
#include <utility>

namespace kivo {

// Data shared between threads sits with its lock.
template <class T> class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value)
        : m_value(std::move(value))
    {
    }
    // The source is locked while its value is moved out; the new object gets a fresh mutex of its
    // own.
    Guarded(Guarded&& other) noexcept
        : m_value(other.with_lock([](T& v) { return std::move(v); }))
    {
    }

    template <class F> decltype(auto) with_lock(F&& f)
    {
        std::lock_guard lock(m_mutex);
        // decltype(auto) passes a returned reference through unchanged, so that reference stays
        // usable after the lock is released.
        return std::forward<F>(f)(m_value);
    }

    template <class F> decltype(auto) with_lock(F&& f) const
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value {};
};

} // namespace kivo
