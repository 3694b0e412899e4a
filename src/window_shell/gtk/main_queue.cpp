/*
 * Runs closures on the GLib default main context, from any thread, in the order they were posted.
 * post queues work under the mutex and attaches one idle source per batch; that source holds a
 * shared_ptr to the queue, and drain runs the batch through run_pending. close drops queued work
 * and sends later posts to park. run_until_calls_answered waits on m_changed for the open-call
 * count while draining work itself.
 */
#include "window_shell/gtk/main_queue.h"

#include "support/guarded.h"

#include <glib.h>

#include <exception>
#include <iostream>
#include <vector>

namespace kivo::window_shell::gtk {

namespace {

// Work posted after its app ended; kept reachable and never destroyed, not even at process exit.
void park(std::function<void()> work)
{
    // Allocated and never freed, so the destructors of parked work never run, not even when
    // statics are destroyed at exit.
    static auto* parked = new kivo::Guarded<std::vector<std::unique_ptr<std::function<void()>>>>();
    parked->with_lock([&](auto& list) { list.push_back(std::make_unique<std::function<void()>>(std::move(work))); });
}

} // namespace

std::shared_ptr<MainQueue> MainQueue::create()
{
    return std::shared_ptr<MainQueue>(new MainQueue());
}

void MainQueue::post(std::function<void()> work)
{
    bool closed = false;
    // Work is moved into the deque only on the open path, so on a closed queue it is still intact
    // for park.
    const bool attach = with_lock([&](Pending& pending) {
        if (pending.closed) {
            closed = true;
            return false;
        }
        pending.work.push_back(std::move(work));
        if (pending.scheduled)
            return false;
        pending.scheduled = true;
        return true;
    });
    if (closed)
        park(std::move(work));
    else
        m_changed.notify_all();
    // Only the post that flips scheduled from false attaches a source; later posts join the batch
    // that source will drain.
    if (!attach)
        return;
    // One idle source per batch; it keeps the queue alive until it has run.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainQueue::drain, new std::shared_ptr<MainQueue>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

void MainQueue::run_or_post(std::function<void()> work)
{
    // The queue must also be empty: running ahead of queued work would break post order.
    const bool now = g_main_context_is_owner(g_main_context_default())
        && with_lock([](Pending& pending) { return !pending.closed && pending.work.empty(); });
    if (!now) {
        post(std::move(work));
        return;
    }
    try {
        work();
    } catch (const std::exception& error) {
        std::cerr << "kivo: main-thread work failed: " << error.what() << '\n';
    }
}

int MainQueue::drain(void* queue)
{
    (*static_cast<std::shared_ptr<MainQueue>*>(queue))->run_pending();
    return G_SOURCE_REMOVE;
}

void MainQueue::run_pending()
{
    // Clearing scheduled here means work posted while the batch runs attaches a fresh source.
    auto batch = with_lock([](Pending& pending) {
        pending.scheduled = false;
        return std::exchange(pending.work, {});
    });
    for (auto& work : batch) {
        try {
            work();
        } catch (const std::exception& error) {
            std::cerr << "kivo: main-thread work failed: " << error.what() << '\n';
        }
    }
}

void MainQueue::close()
{
    auto dropped = with_lock([](Pending& pending) {
        pending.closed = true;
        return std::exchange(pending.work, {});
    });
    // The dropped work is destroyed after the lock is released, so a destructor that posts does
    // not lock the mutex again.
    dropped.clear();
}

void MainQueue::call_opened()
{
    with_lock([](Pending& pending) { ++pending.open_calls; });
}

void MainQueue::call_settled()
{
    with_lock([](Pending& pending) { --pending.open_calls; });
    m_changed.notify_all();
}

bool MainQueue::run_until_calls_answered(std::chrono::milliseconds grace)
{
    const bool any_open = with_lock([](Pending& pending) { return pending.open_calls > 0; });
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        {
            std::unique_lock lock(m_mutex);
            // For example, with a 500 ms grace and one open call, work posted at 100 ms wakes this
            // wait. run_pending runs it outside the lock, the call is settled, and the next wait
            // returns true.
            const bool waited = m_changed.wait_until(
                lock, deadline, [this] { return m_pending.open_calls == 0 || !m_pending.work.empty(); });
            if (!waited || m_pending.open_calls == 0)
                return any_open;
        }
        run_pending();
    }
}

} // namespace kivo::window_shell::gtk
