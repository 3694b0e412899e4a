#include "media/media_workers.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace kivo::media {

namespace {

class MediaWorkers {
public:
    MediaWorkers()
    {
        try {
            for (std::size_t i = 0; i < kMediaWorkerCount; ++i)
                std::thread([this] { work_forever(); }).detach();
        } catch (const std::system_error&) {
            // A thread that cannot be started is a broken invariant of the process: it ends here.
            std::terminate();
        }
    }

    void post(std::function<void()> work)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(work));
        }
        m_ready.notify_one();
    }

private:
    void work_forever()
    {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_queue.empty(); });
                work = std::move(m_queue.front());
                m_queue.pop_front();
            }
            work();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::function<void()>> m_queue; // guarded by m_mutex
};

} // namespace

void run_on_media_worker(std::function<void()> work)
{
    // Never destroyed: workers may still be answering while the process ends.
    static MediaWorkers* workers = new MediaWorkers();
    workers->post(std::move(work));
}

} // namespace kivo::media
