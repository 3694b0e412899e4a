#include "commands/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

namespace kivo::commands {
namespace {

using namespace std::chrono_literals;

// Far beyond any busy machine's delay, and still an end to a real hang.
constexpr auto kHang = 2min;

// Events in the order they happened, from any thread.
struct Events {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> taken()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

TEST(AsyncRuntime, TasksWaitingForBlockingWorkHoldNoWorker)
{
    // Two workers, and more blocking works in flight than workers; none can end before the cheap
    // task has answered.
    constexpr int kBlocking = 6;
    AsyncRuntime runtime(2, kBlocking);
    Events events;
    std::latch all_blocking(kBlocking);
    std::promise<void> release_promise;
    std::shared_future<void> release = release_promise.get_future().share();
    std::latch finished(kBlocking);
    for (int i = 0; i < kBlocking; ++i)
        runtime.spawn_task([&]() -> asio::awaitable<void> {
            const int answer = co_await runtime.on_blocking_pool([&] {
                all_blocking.count_down();
                release.wait();
                return 7;
            });
            events.add("blocking task resumed with " + std::to_string(answer));
            finished.count_down();
        });
    all_blocking.wait();

    std::promise<void> cheap_promise;
    auto cheap = cheap_promise.get_future();
    runtime.spawn_task([&]() -> asio::awaitable<void> {
        events.add("cheap task answered");
        cheap_promise.set_value();
        co_return;
    });
    const bool answered = cheap.wait_for(kHang) == std::future_status::ready;
    release_promise.set_value();
    ASSERT_TRUE(answered) << "the cheap task found no free worker";
    finished.wait();
    runtime.shutdown();
    const auto lines = events.taken();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kBlocking + 1));
    EXPECT_EQ(lines.front(), "cheap task answered");
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], "blocking task resumed with 7");
}

TEST(AsyncRuntime, BlockingWorkRunsOffTheTaskPoolAndItsExceptionReachesTheTask)
{
    AsyncRuntime runtime(1, 1);
    std::promise<std::vector<std::string>> done;
    runtime.spawn_task([&]() -> asio::awaitable<void> {
        std::vector<std::string> seen;
        const auto task_thread = std::this_thread::get_id();
        const auto work_thread = co_await runtime.on_blocking_pool([] { return std::this_thread::get_id(); });
        seen.push_back(work_thread != task_thread ? "work on another thread" : "work on the task's thread");
        seen.push_back(std::this_thread::get_id() == task_thread ? "resumed on the task pool" : "resumed elsewhere");
        try {
            co_await runtime.on_blocking_pool([]() -> int { throw std::runtime_error("broke"); });
            seen.push_back("no exception");
        } catch (const std::runtime_error& error) {
            seen.push_back(std::string("caught ") + error.what());
        }
        done.set_value(std::move(seen));
    });
    auto seen = done.get_future();
    ASSERT_EQ(seen.wait_for(kHang), std::future_status::ready);
    EXPECT_THAT(
        seen.get(), ::testing::ElementsAre("work on another thread", "resumed on the task pool", "caught broke"));
}

TEST(TaskQueueLock, QueuedTasksWaitInTurnWithoutHoldingAThread)
{
    // One worker: a queued task that held it would stop every other task, the holder's included.
    constexpr int kQueued = 5;
    AsyncRuntime runtime(1, 1);
    TaskQueueLock lock;
    Events events;
    std::promise<void> release_promise;
    std::shared_future<void> release = release_promise.get_future().share();
    std::latch held(1);
    std::latch finished(kQueued + 1);

    runtime.spawn_task([&]() -> asio::awaitable<void> {
        auto turn = co_await lock.acquire();
        events.add("holder");
        held.count_down();
        // The holder waits for its blocking work with the turn in hand.
        co_await runtime.on_blocking_pool([&] { release.wait(); });
        finished.count_down();
    });
    held.wait();
    // The one worker starts tasks in the order they were spawned, and each runs until it is
    // queued: their turns come in this order, and all are queued before the cheap task runs.
    for (int i = 0; i < kQueued; ++i)
        runtime.spawn_task([&, i]() -> asio::awaitable<void> {
            auto turn = co_await lock.acquire();
            events.add("queued " + std::to_string(i));
            finished.count_down();
        });

    std::promise<void> cheap_promise;
    auto cheap = cheap_promise.get_future();
    runtime.spawn_task([&]() -> asio::awaitable<void> {
        events.add("cheap task with " + std::to_string(lock.waiting()) + " waiting");
        cheap_promise.set_value();
        co_return;
    });
    const bool answered = cheap.wait_for(kHang) == std::future_status::ready;
    release_promise.set_value();
    ASSERT_TRUE(answered) << "a queued task holds the only worker";
    finished.wait();
    runtime.shutdown();
    EXPECT_THAT(events.taken(),
        ::testing::ElementsAre(
            "holder", "cheap task with 5 waiting", "queued 0", "queued 1", "queued 2", "queued 3", "queued 4"));
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(AsyncRuntime, PoolsLeftToTheProcessAtExitStayReachable)
{
    // Work that outlives the grace keeps its pools; LeakSanitizer must not count them lost.
    auto runtime = std::make_unique<AsyncRuntime>(1, 1);
    std::promise<void> release_promise;
    std::shared_future<void> release = release_promise.get_future().share();
    std::latch started(1);
    runtime->spawn_blocking([&started, release] {
        started.count_down();
        release.wait();
    });
    started.wait();
    EXPECT_FALSE(runtime->shutdown_within(10ms));
    runtime.reset();
    release_promise.set_value();
}

} // namespace
} // namespace kivo::commands
