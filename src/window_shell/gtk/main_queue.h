#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace kivo::window_shell::gtk {

// Work for the main loop: queued from any thread, run in order on the GLib default context.
// Responders keep the queue alive, so they may answer after the app has gone.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
public:
    [[nodiscard]] static std::shared_ptr<MainQueue> create();

    // Thread-safe. Once the queue is closed the work is parked for good, neither run nor destroyed:
    // what it holds (engine objects among them) must not be released on a foreign thread.
    void post(std::function<void()> work);
    // Runs the work at once when called on the main thread with nothing queued before it (the
    // order stays that of post), and posts it otherwise.
    void run_or_post(std::function<void()> work);

    // Main thread, when the app goes: queued work is destroyed here unrun, later posts are parked.
    void close();

    // The front-end calls not yet answered on the main thread: each responder opens one, and the
    // work that delivers its answer settles it.
    void call_opened();
    void call_settled();
    // Main thread, at the end of a run: runs queued work as it comes until every open call is
    // settled or `grace` has passed. Answers whether any call was open.
    bool run_until_calls_answered(std::chrono::milliseconds grace);

private:
    MainQueue() = default;
    static int drain(void* queue);
    void run_pending();

    template <class F> decltype(auto) with_lock(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_pending);
    }

    struct Pending {
        std::deque<std::function<void()>> work;
        bool scheduled = false;
        bool closed = false;
        std::size_t open_calls = 0;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Pending m_pending;
};

} // namespace kivo::window_shell::gtk
