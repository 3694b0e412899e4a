#include "engine/command_runner.h"

#include "platform/os_error.h"

#include <cerrno>
#include <future>
#include <memory>
#include <thread>

namespace kivo::engine {

namespace {

using Capture = platform::OsResult<std::string>;

// One reader thread and the result it hands back through its promise.
struct Reader {
    std::thread thread;
    std::future<Capture> result;
};

Reader start_reader(const RunnerSettings& settings, platform::File pipe, const platform::StopSignal& stop)
{
    std::promise<Capture> promise;
    Reader reader { .thread = {}, .result = promise.get_future() };
    // A thread that cannot be started throws std::system_error, which ends the process.
    reader.thread = std::thread(
        [drain = settings.drain, cap = settings.capture_cap, &stop](platform::File pipe, std::promise<Capture> promise) {
            try {
                promise.set_value(drain(std::move(pipe), stop, cap));
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        },
        std::move(pipe), std::move(promise));
    return reader;
}

// The pipes, the stop signal and both readers of one run. Destroying it stops the readers and
// joins them, so no reader outlives the run that started it.
class Capturing {
public:
    Capturing(platform::StopSignal stop) : m_stop(std::move(stop)) {}
    Capturing(const Capturing&) = delete;
    Capturing& operator=(const Capturing&) = delete;
    ~Capturing() { stop_and_join(); }

    void start(const RunnerSettings& settings, platform::File out, platform::File err)
    {
        m_out = start_reader(settings, std::move(out), m_stop);
        m_err = start_reader(settings, std::move(err), m_stop);
    }

    // Lets the readers run on until `deadline`, then stops those still reading.
    void settle(std::chrono::steady_clock::time_point deadline)
    {
        for (auto* reader : { &m_out, &m_err }) {
            if (reader->result.valid() && reader->result.wait_until(deadline) != std::future_status::ready)
                m_stop.raise();
        }
        stop_and_join();
    }

    std::future<Capture>& out() { return m_out.result; }
    std::future<Capture>& err() { return m_err.result; }

private:
    void stop_and_join()
    {
        m_stop.raise();
        for (auto* reader : { &m_out, &m_err })
            if (reader->thread.joinable())
                reader->thread.join();
    }

    platform::StopSignal m_stop;
    Reader m_out;
    Reader m_err;
};

// A reader's outcome: its bytes, its read error, or `lost` when it ended without a result.
Result<std::string> take(std::future<Capture>& result, std::string_view lost)
{
    try {
        auto capture = result.get();
        if (!capture)
            return fail(capture.error().text());
        return std::move(*capture);
    } catch (...) {
        return fail(lost);
    }
}

std::uint32_t status_of(const platform::ExitStatus& exit)
{
    if (exit.code)
        return static_cast<std::uint32_t>(*exit.code);
    return 128U + static_cast<std::uint32_t>(exit.signal.value_or(0));
}

} // namespace

platform::OsResult<std::string> drain_child_pipe(
    std::optional<platform::File> pipe, const platform::StopSignal& stop, std::size_t cap)
{
    if (!pipe)
        return std::string();
    return platform::drain_pipe(std::move(*pipe), stop, cap);
}

Result<CommandOutput> run_command_with_timeout(
    platform::SpawnOptions command, std::uint64_t limit_seconds, const RunnerSettings& settings)
{
    // PIPES + SPAWN
}

} // namespace kivo::engine
