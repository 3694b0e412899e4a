#include "engine/command_runner.h"

#include "platform/os_error.h"
#include "platform/owned_handle.h"

#include <algorithm>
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

Reader start_reader(const RunnerSettings& settings, platform::OwnedHandle pipe, const platform::StopSignal& stop)
{
    std::promise<Capture> promise;
    Reader reader { .thread = {}, .result = promise.get_future() };
    // A thread that cannot be started throws std::system_error, which ends the process.
    reader.thread = std::thread(
        [drain = settings.drain, cap = settings.capture_cap, &stop](
            platform::OwnedHandle pipe, std::promise<Capture> promise) {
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
    explicit Capturing(platform::StopSignal stop)
        : m_stop(std::move(stop))
    {
    }
    Capturing(const Capturing&) = delete;
    Capturing& operator=(const Capturing&) = delete;
    ~Capturing() { stop_and_join(); }

    void start(const RunnerSettings& settings, platform::OwnedHandle out, platform::OwnedHandle err)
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

bool holds_nul(const platform::SpawnOptions& command)
{
    const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (has_nul(command.program.native()) || std::ranges::any_of(command.arguments, has_nul))
        return true;
    if (command.working_directory && has_nul(command.working_directory->native()))
        return true;
    return std::ranges::any_of(
        command.environment, [&](const auto& entry) { return has_nul(entry.first) || has_nul(entry.second); });
}

platform::OsResult<std::optional<platform::ExitStatus>> ask_exit(
    const RunnerSettings& settings, platform::ChildProcess& child)
{
    for (;;) {
        auto exited = settings.ask_exit(child);
        if (exited || exited.error().code != EINTR)
            return exited;
    }
}

// The child has not been reaped and its readers may still run: one detached thread waits for
// the child, gives the readers their grace and joins them.
void hand_to_reaper(platform::ChildProcess child, std::unique_ptr<Capturing> capturing, std::chrono::milliseconds grace)
{
    std::thread([child = std::move(child), capturing = std::move(capturing), grace]() mutable {
        (void)child.wait();
        capturing->settle(std::chrono::steady_clock::now() + grace);
    }).detach();
}

} // namespace

platform::OsResult<std::string> drain_child_pipe(
    std::optional<platform::OwnedHandle> pipe, const platform::StopSignal& stop, std::size_t cap)
{
    if (!pipe)
        return std::string();
    return platform::drain_pipe(std::move(*pipe), stop, cap);
}

Result<CommandOutput> run_command_with_timeout(
    platform::SpawnOptions command, std::uint64_t limit_seconds, const RunnerSettings& settings)
{
    if (holds_nul(command))
        return fail(platform::os_error_text(EINVAL));
    auto stop = platform::StopSignal::create();
    if (!stop)
        return fail(stop.error().text());
    auto out = platform::make_pipe();
    if (!out)
        return fail(out.error().text());
    auto err = platform::make_pipe();
    if (!err)
        return fail(err.error().text());
    command.standard_output = platform::ChildStream::of(out->write_end);
    command.standard_error = platform::ChildStream::of(err->write_end);
    auto child = platform::spawn_process(command);
    // End of file comes only once every write end is closed: ours go now, the child's at its end.
    out->write_end.reset();
    err->write_end.reset();
    if (!child)
        return fail(child.error().text());

    auto capturing = std::make_unique<Capturing>(std::move(*stop));
    capturing->start(settings, std::move(out->read_end), std::move(err->read_end));
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        auto exited = ask_exit(settings, *child);
        if (!exited) {
            hand_to_reaper(std::move(*child), std::move(capturing), settings.reader_grace);
            return fail(exited.error().text());
        }
        if (*exited) {
            capturing->settle(std::chrono::steady_clock::now() + settings.reader_grace);
            KIVO_ASSIGN_OR_RETURN(auto stdout_bytes, take(capturing->out(), kStdoutReaderFailed));
            KIVO_ASSIGN_OR_RETURN(auto stderr_bytes, take(capturing->err(), kStderrReaderFailed));
            return CommandOutput {
                .status = status_of(**exited),
                .stdout_bytes = std::move(stdout_bytes),
                .stderr_bytes = std::move(stderr_bytes),
            };
        }
        const auto elapsed
            = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        if (static_cast<std::uint64_t>(elapsed) >= limit_seconds)
            break;
        std::this_thread::sleep_for(settings.poll_interval);
    }
    (void)child->kill();
    (void)child->wait();
    capturing->settle(std::chrono::steady_clock::now() + settings.reader_grace);
    return fail(kCommandTimedOut);
}

} // namespace kivo::engine
