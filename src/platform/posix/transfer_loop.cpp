/*
 * Runs every libcurl transfer on one detached thread around one multi handle. add, resume and drop
 * only queue a command under the mutex and wake the poll. The loop thread alone touches curl and
 * m_active: it runs the queued commands, then curl_multi_perform, then finishes what curl reports
 * done, then polls with a timeout taken from the transfers' own deadlines.
 */
#include "platform/transfer_loop.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace kivo::platform {

TransferLoop& TransferLoop::instance()
{
    // Allocated and never deleted, so the detached thread's captured `this` stays valid through
    // process exit.
    static TransferLoop* loop = new TransferLoop();
    return *loop;
}

TransferLoop::TransferLoop()
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    m_multi = curl_multi_init();
    if (!m_multi)
        std::terminate();
    try {
        std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
        // A thread that cannot be started is a broken invariant of the process: it ends here.
        std::terminate();
    }
}

void TransferLoop::add(std::shared_ptr<LoopTransfer> transfer)
{
    post([this, transfer = std::move(transfer)] {
        if (curl_multi_add_handle(m_multi, transfer->easy_handle()) != CURLM_OK) {
            transfer->loop_finished(CURLE_FAILED_INIT);
            return;
        }
        // The map holds a shared_ptr, which keeps the transfer alive for as long as curl uses its
        // handle.
        m_active.emplace(transfer->easy_handle(), transfer);
    });
}

void TransferLoop::resume(std::shared_ptr<LoopTransfer> transfer)
{
    post([this, transfer = std::move(transfer)] {
        // A transfer that has already finished or been dropped is no longer in the map, so a late
        // resume does nothing.
        if (!m_active.contains(transfer->easy_handle()))
            return;
        // Before the call: curl may hand on what it holds at once, and pause again.
        transfer->resuming(std::chrono::steady_clock::now());
        if (curl_easy_pause(transfer->easy_handle(), CURLPAUSE_CONT) != CURLE_OK)
            drop_now(transfer, CURLE_WRITE_ERROR);
    });
}

void TransferLoop::drop(std::shared_ptr<LoopTransfer> transfer)
{
    post([this, transfer = std::move(transfer)] { drop_now(transfer, CURLE_ABORTED_BY_CALLBACK); });
}

void TransferLoop::post(std::function<void()> command)
{
    {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(std::move(command));
    }
    curl_multi_wakeup(m_multi);
}

void TransferLoop::drop_now(const std::shared_ptr<LoopTransfer>& transfer, CURLcode code)
{
    const auto found = m_active.find(transfer->easy_handle());
    if (found == m_active.end())
        return;
    curl_multi_remove_handle(m_multi, transfer->easy_handle());
    m_active.erase(found);
    transfer->loop_finished(code);
}

void TransferLoop::run()
{
    std::vector<std::function<void()>> commands;
    for (;;) {
        {
            std::lock_guard lock(m_mutex);
            // Swapping takes the whole queue at once and releases the lock before any command
            // runs. A command posted meanwhile waits for the next round.
            commands.swap(m_commands);
        }
        for (auto& command : commands)
            command();
        commands.clear();
        int running = 0;
        curl_multi_perform(m_multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            const auto found = m_active.find(message->easy_handle);
            if (found == m_active.end())
                continue;
            // This copy of the shared_ptr keeps the transfer alive after the erase, through
            // loop_finished.
            auto transfer = found->second;
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(m_multi, transfer->easy_handle());
            m_active.erase(found);
            transfer->loop_finished(code);
        }
        // Waits for a socket, a wakeup, curl's own next timer or the nearest deadline of ours.
        curl_multi_poll(m_multi, nullptr, 0, end_out_of_time(), nullptr);
    }
}

int TransferLoop::end_out_of_time()
{
    constexpr std::chrono::milliseconds kLongestWait { 1000 };
    const auto now = std::chrono::steady_clock::now();
    auto wait = kLongestWait;
    std::vector<std::shared_ptr<LoopTransfer>> ended;
    // Expired transfers are gathered first because drop_now erases from m_active, which would
    // break this iteration.
    for (const auto& [easy, transfer] : m_active) {
        const auto deadline = transfer->loop_deadline();
        if (!deadline)
            continue;
        if (now >= *deadline)
            ended.push_back(transfer);
        else
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    for (const auto& transfer : ended)
        drop_now(transfer, CURLE_OPERATION_TIMEDOUT);
    // Zero when any transfer was dropped, so the poll only checks and returns without waiting.
    return static_cast<int>(ended.empty() ? wait.count() : 0);
}

} // namespace kivo::platform
