#include "commands/runtime.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace kivo::commands {

struct AsyncRuntime::Pools {
    Pools(std::size_t workers, std::size_t blocking) : tasks(workers), blocking_pool(blocking) {}
    asio::thread_pool tasks;
    asio::thread_pool blocking_pool;
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t blocking_threads)
    : m_pools(std::make_unique<Pools>(workers, blocking_threads))
{
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::spawn(std::function<void()> task) { asio::post(m_pools->tasks, std::move(task)); }

void AsyncRuntime::spawn_blocking(std::function<void()> work) { asio::post(m_pools->blocking_pool, std::move(work)); }

void AsyncRuntime::shutdown()
{
    if (!m_pools)
        return;
    m_pools->tasks.join();
    m_pools->blocking_pool.join();
}

}  // namespace kivo::commands
