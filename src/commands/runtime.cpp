/*
 * Backs AsyncRuntime with two asio thread pools held behind one pointer, one for coroutine tasks
 * and one for blocking work. Tasks start on a fresh strand over the task pool, while plain
 * functions are posted straight to either pool. Shutdown either joins both pools, which waits for
 * queued work, or stops them and waits a bounded time. In the bounded case the pools are leaked
 * when threads outlive the grace.
 */
#include "commands/runtime.h"

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kivo::commands {

struct AsyncRuntime::Pools {
    Pools(std::size_t workers, std::size_t blocking)
        : tasks(workers)
        , blocking_pool(blocking)
    {
    }
    asio::thread_pool tasks;
    asio::thread_pool blocking_pool;
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads)
    : m_pools(std::make_unique<Pools>(workers, blocking_threads))
{
}

AsyncRuntime::~AsyncRuntime()
{
    shutdown();
}

asio::any_io_executor AsyncRuntime::task_executor() const
{
    return m_pools->tasks.get_executor();
}

asio::any_io_executor AsyncRuntime::blocking_executor() const
{
    return m_pools->blocking_pool.get_executor();
}

asio::any_io_executor AsyncRuntime::new_task_strand() const
{
    // Each call makes a new strand, so two spawned tasks never share one.
    return asio::make_strand(m_pools->tasks.get_executor());
}

void AsyncRuntime::spawn_task(asio::awaitable<void> task)
{
    asio::co_spawn(new_task_strand(), std::move(task), asio::detached);
}

void AsyncRuntime::spawn(std::function<void()> task)
{
    asio::post(m_pools->tasks, std::move(task));
}

void AsyncRuntime::spawn_blocking(std::function<void()> work)
{
    asio::post(m_pools->blocking_pool, std::move(work));
}

bool AsyncRuntime::shutdown_within(std::chrono::milliseconds grace)
{
    if (!m_pools)
        return true;
    m_pools->tasks.stop();
    m_pools->blocking_pool.stop();
    // Joining cannot time out, so a detached thread joins and fulfils a shared promise that
    // outlives this call.
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    Pools* pools = m_pools.get();
    std::thread([pools, joined] {
        pools->tasks.join();
        pools->blocking_pool.join();
        joined->set_value();
    }).detach();
    if (done.wait_for(grace) == std::future_status::ready) {
        m_pools.reset();
        return true;
    }
    // The pools stay alive, and reachable, for the threads still in them until the process ends.
    static std::mutex abandoned_mutex;
    // Never deleted: destroying a pool would join its still-running threads and block here.
    static auto* abandoned = new std::vector<std::unique_ptr<Pools>>();
    std::lock_guard lock(abandoned_mutex);
    abandoned->push_back(std::move(m_pools));
    return false;
}

void AsyncRuntime::shutdown()
{
    if (!m_pools)
        return;
    m_pools->tasks.join();
    m_pools->blocking_pool.join();
}

} // namespace kivo::commands
