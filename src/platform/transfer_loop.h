#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kivo::platform {

// One libcurl easy transfer that the transfer loop runs. The loop calls these on its own thread.
class LoopTransfer {
public:
    virtual ~LoopTransfer() = default;

    [[nodiscard]] virtual CURL* easy_handle() const = 0;
    // Once, when curl is done with the transfer or the loop has ended it.
    virtual void loop_finished(CURLcode code) = 0;
    // A deadline that the loop keeps in place of curl's own time-out, which would also count the
    // time a transfer is held paused for its reader; none while there is none to keep.
    [[nodiscard]] virtual std::optional<std::chrono::steady_clock::time_point> loop_deadline() const
    {
        return std::nullopt;
    }
    // Right before a paused transfer goes on.
    virtual void resuming(std::chrono::steady_clock::time_point) { }
};

// Every HTTP exchange of the process runs on this one event-driven loop of its own thread, driven
// by libcurl's multi poll: a transfer never waits for a free thread and no thread waits for a transfer,
// and connections to one host are reused across them.
class TransferLoop {
public:
    // The loop, started on first use with libcurl's global set-up done; never destroyed, since
    // transfers may still run while the process ends.
    static TransferLoop& instance();

    // Starts the transfer; a handle curl refuses finishes at once with CURLE_FAILED_INIT.
    void add(std::shared_ptr<LoopTransfer> transfer);
    // Lets a transfer that paused itself go on; nothing for one that has finished.
    void resume(std::shared_ptr<LoopTransfer> transfer);
    // Ends a transfer that nobody reads any more, with CURLE_ABORTED_BY_CALLBACK.
    void drop(std::shared_ptr<LoopTransfer> transfer);

private:
    TransferLoop();
    void post(std::function<void()> command);
    void drop_now(const std::shared_ptr<LoopTransfer>& transfer, CURLcode code);
    void run();
    int end_out_of_time();

    CURLM* m_multi = nullptr;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_commands; // guarded by m_mutex
    std::map<CURL*, std::shared_ptr<LoopTransfer>> m_active; // loop thread only
};

} // namespace kivo::platform
