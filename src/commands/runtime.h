#pragma once

#include "platform/run_on_this_thread.h"

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kivo::commands {

// The async runtime: worker threads for tasks and a separate pool for blocking work, so a long
// blocking step never starves the tasks. Tasks are coroutines: a task that waits is suspended and
// holds no thread.
class AsyncRuntime {
public:
    AsyncRuntime(std::size_t workers, std::size_t blocking_threads);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    [[nodiscard]] asio::any_io_executor task_executor() const;
    [[nodiscard]] asio::any_io_executor blocking_executor() const;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> work);

    // A fresh strand over the task pool. A task runs on one of its own, so that its `||`
    // branches, timers and cancellation slots are never touched by two threads at once, while
    // different tasks still run side by side.
    [[nodiscard]] asio::any_io_executor new_task_strand() const;

    // Starts the coroutine on a strand of its own over the task pool; an exception that leaves
    // it is dropped.
    void spawn_task(asio::awaitable<void> task);
    // The same for a function that makes the coroutine; the function (a lambda's captures) lives
    // as long as the coroutine.
    template <class F>
    requires std::is_invocable_r_v<asio::awaitable<void>, F&> void spawn_task(F make)
    {
        asio::co_spawn(new_task_strand(), std::move(make), asio::detached);
    }

    // From a task: runs the work on the blocking pool, and resumes the task on its own strand
    // with the result (or the work's exception). The task is suspended in between.
    template <class F> auto on_blocking_pool(F work) -> asio::awaitable<std::invoke_result_t<F&>>
    {
        return asio::co_spawn(blocking_executor(), BlockingWork<F> { std::move(work) }, asio::use_awaitable);
    }

    // Waits for queued work to finish and stops the threads.
    void shutdown();

    // Drops queued work and waits up to `grace` for running work to end. False when some still
    // runs: its threads are then left to the process's end, and this object never waits for them.
    [[nodiscard]] bool shutdown_within(std::chrono::milliseconds grace);

private:
    template <class F> struct BlockingWork {
        F work;
        auto operator()() -> asio::awaitable<std::invoke_result_t<F&>> { co_return work(); }
    };

    struct Pools;
    std::unique_ptr<Pools> m_pools;
};

// From a task: starts work that answers through a callback, `start(done)`, and resumes the task on
// its own executor with the answer; the task is suspended in between and nobody waits. `done`
// must be called once.
template <class T, class Start> asio::awaitable<T> await_callback(Start start)
{
    auto initiate = [start = std::move(start)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto executor = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
        start(std::function<void(T)>([shared, executor](T value) {
            asio::post(executor, [shared, value = std::move(value)]() mutable { (*shared)(std::move(value)); });
        }));
    };
    auto answered
        = asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(initiate), asio::use_awaitable);
    co_return co_await std::move(answered);
}

using platform::run_on_this_thread;

// Coroutines here keep every temporary of a class type out of a co_await expression: GCC 12
// destroys such temporaries twice. Name the value first, then await.

// A first-come lock for tasks: a task queued behind the holder is suspended, without a deadline
// of its own and without holding a thread, and resumes on its own executor when its turn comes.
class TaskQueueLock {
public:
    class Turn {
    public:
        Turn() = default;
        explicit Turn(TaskQueueLock* lock)
            : m_lock(lock)
        {
        }
        Turn(Turn&& other) noexcept
            : m_lock(std::exchange(other.m_lock, nullptr))
        {
        }
        Turn& operator=(Turn&& other) noexcept
        {
            if (this != &other) {
                release();
                m_lock = std::exchange(other.m_lock, nullptr);
            }
            return *this;
        }
        ~Turn() { release(); }
        void release()
        {
            if (auto* lock = std::exchange(m_lock, nullptr))
                lock->pass_on();
        }

    private:
        TaskQueueLock* m_lock = nullptr;
    };

    [[nodiscard]] asio::awaitable<Turn> acquire()
    {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler) {
                // Posted, never run inline: the waiter resumes on its own executor.
                auto resume = [shared = std::make_shared<decltype(handler)>(std::move(handler))] {
                    auto executor = asio::get_associated_executor(*shared);
                    asio::post(executor, std::move(*shared));
                };
                std::unique_lock lock(m_mutex);
                if (m_held) {
                    m_waiters.push_back(std::move(resume));
                    return;
                }
                m_held = true;
                lock.unlock();
                resume();
            },
            asio::use_awaitable);
        co_return Turn(this);
    }

    // Tasks suspended behind the holder, for tests.
    [[nodiscard]] std::size_t waiting() const
    {
        std::lock_guard lock(m_mutex);
        return m_waiters.size();
    }

private:
    void pass_on()
    {
        std::unique_lock lock(m_mutex);
        if (m_waiters.empty()) {
            m_held = false;
            return;
        }
        auto next = std::move(m_waiters.front());
        m_waiters.pop_front();
        lock.unlock();
        next();
    }

    mutable std::mutex m_mutex;
    bool m_held = false;
    std::deque<std::function<void()>> m_waiters;
};

} // namespace kivo::commands
