#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>

namespace kivo::commands {

// The async runtime: worker threads for tasks and a separate pool for blocking work, so a long
// blocking step never starves the tasks.
class AsyncRuntime {
public:
    AsyncRuntime(std::size_t workers, std::size_t blocking_threads);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> work);

    // Runs the work on the blocking pool and waits for its result (from a task).
    template <class F> auto run_blocking(F&& work) -> decltype(work())
    {
        using R = decltype(work());
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        spawn_blocking([promise, work = std::forward<F>(work)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    promise->set_value();
                } else {
                    promise->set_value(work());
                }
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        });
        return future.get();
    }

    // Waits for queued work to finish and stops the threads.
    void shutdown();

    // Drops queued work and waits up to `grace` for running work to end. False when some still
    // runs: its threads are then left to the process's end, and this object never waits for them.
    [[nodiscard]] bool shutdown_within(std::chrono::milliseconds grace);

private:
    struct Pools;
    std::unique_ptr<Pools> m_pools;
};

} // namespace kivo::commands
