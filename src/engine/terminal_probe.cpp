#include "engine/terminal_probe.h"

#include "commands/runtime.h"
#include "platform/child_watch.h"
#include "platform/path_identity.h"
#include "platform/process_spawn.h"
#include "platform/search_path.h"
#include "support/utf8.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>

#include <array>
#include <mutex>
#include <set>

namespace kivo::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kProbedShells
    = { "/bin/sh", "/bin/zsh", "/bin/bash", "/usr/bin/zsh", "/usr/bin/bash" };
constexpr std::string_view kVersionPrefix = "kivo ";
constexpr std::size_t kProbeReadSize = 4096;

using Clock = std::chrono::steady_clock;

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_accepted_version(std::string_view candidate)
{
    if (candidate.size() > kVersionLimit)
        return false;
    for (const char c : candidate)
        if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.')
            return false;
    const std::string_view core = candidate.substr(0, candidate.find('-'));
    std::size_t parts = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = core.find('.', start);
        const std::string_view part
            = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty())
            return false;
        for (const char c : part)
            if (!is_ascii_digit(c))
                return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts == 3;
}

} // namespace

nlohmann::ordered_json terminal_cli_inspection_json(const TerminalCliInspection& inspection)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["path"] = inspection.path ? nlohmann::ordered_json(*inspection.path) : nlohmann::ordered_json(nullptr);
    json["version"]
        = inspection.version ? nlohmann::ordered_json(*inspection.version) : nlohmann::ordered_json(nullptr);
    json["usesManagedCli"] = inspection.uses_managed_cli;
    json["pathSource"] = inspection.path_source;
    return json;
}

std::string serialize_terminal_cli_inspection(const TerminalCliInspection& inspection)
{
    return terminal_cli_inspection_json(inspection).dump();
}

bool is_probed_login_shell(std::string_view shell)
{
    for (const auto accepted : kProbedShells)
        if (shell == accepted)
            return true;
    return false;
}

std::vector<std::string_view> probe_output_lines(std::string_view output)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= output.size()) {
        const auto end = output.find('\n', start);
        std::string_view line
            = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::optional<std::string> search_path_from_login_output(std::string_view output)
{
    if (!support::is_valid_utf8(output))
        return std::nullopt;
    for (const auto line : probe_output_lines(output)) {
        if (line.size() < kTerminalMarker.size() || !line.starts_with(kTerminalMarker))
            continue;
        const auto rest = line.substr(kTerminalMarker.size());
        if (rest.empty())
            return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

std::optional<std::string> version_from_output(std::string_view output)
{
    if (!support::is_valid_utf8(output))
        return std::nullopt;
    const auto lines = probe_output_lines(output);
    for (std::size_t i = 0; i < lines.size() && i < kVersionLines; ++i) {
        std::string_view candidate = support::trim_unicode_white_space(lines[i]);
        if (candidate.starts_with(kVersionPrefix))
            candidate.remove_prefix(kVersionPrefix.size());
        if (candidate.starts_with('v'))
            candidate.remove_prefix(1);
        if (is_accepted_version(candidate))
            return std::string(candidate);
    }
    return std::nullopt;
}

std::optional<fs::path> next_cli_candidate(const fs::path& entry)
{
    // One absolute entry holds no separator, so it is a list of its own.
    return platform::find_in_search_path("kivo", entry.native());
}

std::optional<fs::path> find_cli_on_search_path(std::string_view search_path)
{
    for (const auto& entry : platform::split_search_path(search_path, kProbeSearchEntries))
        if (auto found = next_cli_candidate(entry))
            return found;
    return std::nullopt;
}

namespace {

// The first bytes of a child's output; everything after them is read and dropped, so that the
// child never stalls on a full pipe.
struct ProbeOutput {
    std::string kept;
    bool ended = false;

    // Reads what the pipe holds now; a read error ends the reading like the end of the stream.
    void drain(const platform::OwnedHandle& pipe)
    {
        std::array<char, kProbeReadSize> buffer {};
        while (!ended) {
            const auto read = platform::read_some(pipe, buffer);
            if (!read || read->outcome == platform::ReadOutcome::EndOfStream) {
                ended = true;
                return;
            }
            if (read->outcome == platform::ReadOutcome::WouldBlock)
                return;
            const std::size_t room = kProbeOutputLimit - kept.size();
            kept.append(buffer.data(), std::min(room, read->count));
        }
    }
};

std::chrono::milliseconds until(Clock::time_point end)
{
    return std::chrono::ceil<std::chrono::milliseconds>(std::max(Clock::duration::zero(), end - Clock::now()));
}

std::vector<std::pair<std::string, std::string>> environment_list(const platform::Environment& environment)
{
    return { environment.values().begin(), environment.values().end() };
}

// The children being probed, so that the program's end can end their groups. A child is reaped
// only after it left the registry, so a group that is ended is still the child's own.
class RunningProbes {
public:
    // False once the probes have been ended: the caller ends the child itself.
    [[nodiscard]] bool add(platform::ChildProcess& child)
    {
        std::lock_guard lock(m_mutex);
        if (m_ended)
            return false;
        m_children.insert(&child);
        return true;
    }

    void remove(platform::ChildProcess& child)
    {
        std::lock_guard lock(m_mutex);
        m_children.erase(&child);
    }

    void end_all()
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        for (auto* child : m_children)
            (void)platform::kill_process_group(*child);
    }

private:
    std::mutex m_mutex;
    bool m_ended = false;
    std::set<platform::ChildProcess*> m_children;
};

RunningProbes& running_probes()
{
    // Never destroyed: a probe may still run on the blocking pool while the process ends.
    static auto* probes = new RunningProbes();
    return *probes;
}

} // namespace

void end_running_probes()
{
    running_probes().end_all();
}

namespace {

// A duplicate of the handle, watched for readiness by the task's executor; the handle itself
// stays with its owner. Closed when no descriptor could be spared.
asio::posix::stream_descriptor watch_of(const asio::any_io_executor& executor, const platform::OwnedHandle& handle)
{
    asio::posix::stream_descriptor watch(executor);
    const int copy = ::fcntl(handle.native(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return watch;
    asio::error_code error;
    watch.assign(copy, error);
    if (error)
        ::close(copy);
    return watch;
}

// Suspends until one of the open watches is readable (or hung up), or the timer has expired.
// An error counts as readiness: the caller looks again.
asio::awaitable<void> first_ready(asio::posix::stream_descriptor& first, asio::posix::stream_descriptor& second,
    bool watch_first, asio::steady_timer& timer)
{
    using namespace asio::experimental::awaitable_operators;
    constexpr auto readable = asio::posix::descriptor_base::wait_read;
    asio::error_code first_error;
    asio::error_code second_error;
    asio::error_code timer_error;
    auto time_passed = timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error));
    watch_first = watch_first && first.is_open();
    const bool watch_second = second.is_open();
    if (watch_first && watch_second) {
        auto one = first.async_wait(readable, asio::redirect_error(asio::use_awaitable, first_error));
        auto other = second.async_wait(readable, asio::redirect_error(asio::use_awaitable, second_error));
        (void)co_await (std::move(one) || std::move(other) || std::move(time_passed));
    } else if (watch_first || watch_second) {
        auto& watch = watch_first ? first : second;
        auto one = watch.async_wait(readable, asio::redirect_error(asio::use_awaitable, first_error));
        (void)co_await (std::move(one) || std::move(time_passed));
    } else {
        co_await std::move(time_passed);
    }
}

} // namespace

asio::awaitable<std::optional<std::string>> await_probe_command(ProbeCommand command, ProbeTiming timing)
{
    auto pipe = platform::make_pipe();
    if (!pipe || !platform::make_nonblocking(pipe->read_end))
        co_return std::nullopt;
    auto child = platform::spawn_process({ .program = command.program,
        .arguments = command.arguments,
        .environment = command.environment,
        .session = platform::Session::New,
        .standard_output = platform::ChildStream::of(pipe->write_end),
        .working_directory = command.working_directory });
    // Our copy of the write end must go, or the pipe would never end.
    pipe->write_end.reset();
    if (!child)
        co_return std::nullopt;

    const auto executor = co_await asio::this_coro::executor;
    auto output_watch = watch_of(executor, pipe->read_end);
    auto child_watch = watch_of(executor, child->pidfd());
    asio::steady_timer timer(executor);
    ProbeOutput output;
    bool ended = false;
    const auto deadline = Clock::now() + timing.deadline;
    auto& probes = running_probes();
    // At the program's end no probe may start: the child is ended below like one past its deadline.
    const bool registered = probes.add(*child);
    // One loop over the pipe and the child, suspended in between: no thread waits for either.
    // The child is not reaped here, so that its group stays its own until it is ended below.
    while (registered) {
        const auto exited = platform::has_ended(*child);
        if (!exited)
            break;
        if (*exited) {
            ended = true;
            break;
        }
        if (Clock::now() >= deadline)
            break;
        // Without a watch of both (no descriptor to spare) the poll interval paces the loop.
        const bool watched = child_watch.is_open() && (output.ended || output_watch.is_open());
        timer.expires_after(watched ? until(deadline) : std::min(timing.poll, until(deadline)));
        // A pipe at its end stays ready for ever: only the child is then waited on.
        auto waiting = first_ready(output_watch, child_watch, !output.ended, timer);
        co_await std::move(waiting);
        output.drain(pipe->read_end);
    }
    if (!ended) {
        probes.remove(*child);
        // The whole group, while the leader is unreaped: jobs that rc files started would keep
        // the pipe open and outlive the probe.
        (void)platform::kill_process_group(*child);
        (void)child->kill();
    }

    const auto answered = [&] { return output.ended || (command.complete && command.complete(output.kept)); };
    const auto grace_end = Clock::now() + timing.output_grace;
    output.drain(pipe->read_end);
    // The child is gone: only the pipe is watched now, its watch of the child closed.
    child_watch.close();
    while (!answered() && Clock::now() < grace_end) {
        timer.expires_after(output_watch.is_open() ? until(grace_end) : std::min(timing.poll, until(grace_end)));
        auto waiting = first_ready(output_watch, child_watch, true, timer);
        co_await std::move(waiting);
        output.drain(pipe->read_end);
    }
    const bool complete = answered();
    pipe->read_end.reset();
    // Nothing the child started outlives the probe; the leader, a zombie until now, is reaped
    // only after it left the registry, so the group that is ended is surely its own.
    probes.remove(*child);
    (void)platform::kill_process_group(*child);
    const auto status = child->wait();
    const bool successful = ended && status && status->code == 0;
    if (!successful || !complete)
        co_return std::nullopt;
    co_return std::move(output.kept);
}

bool login_output_is_complete(std::string_view output)
{
    std::size_t start = 0;
    while (start < output.size()) {
        const auto end = output.find('\n', start);
        if (end == std::string_view::npos)
            return false;
        if (output.substr(start, end - start).starts_with(kTerminalMarker))
            return true;
        start = end + 1;
    }
    return false;
}

std::optional<std::string> run_probe_command(const ProbeCommand& command, const ProbeTiming& timing)
{
    return commands::run_on_this_thread(await_probe_command(command, timing));
}

asio::awaitable<TerminalCliInspection> await_terminal_cli_probe(
    fs::path home, fs::path installed_tool, platform::Environment environment, ProbeTiming timing, FileStep file_step)
{
    std::optional<std::string> search_path;
    const auto shell = environment.get("SHELL");
    if (shell && support::is_valid_utf8(*shell) && is_probed_login_shell(*shell)) {
        auto login_environment = environment;
        // Both would make the shell read a file of the caller's choosing before the profile.
        login_environment.unset("BASH_ENV");
        login_environment.unset("ENV");
        auto asking = await_probe_command({ .program = *shell,
                                              .arguments = { "-lic", std::string(kLoginShellScript) },
                                              .environment = environment_list(login_environment),
                                              .working_directory = home,
                                              .complete = login_output_is_complete },
            timing);
        const auto printed = co_await std::move(asking);
        if (printed)
            search_path = search_path_from_login_output(*printed);
    }
    TerminalCliInspection inspection;
    if (search_path) {
        inspection.path_source = std::string(kLoginShellSource);
    } else {
        search_path = environment.get("PATH").value_or("");
        inspection.path_source = std::string(kDesktopEnvironmentSource);
    }

    // The search looks at up to 1,024 files: file work, done where the caller says.
    std::function<std::optional<fs::path>()> search = [&] { return find_cli_on_search_path(*search_path); };
    auto searching = file_step(std::move(search));
    const auto found = co_await std::move(searching);
    if (!found)
        co_return inspection;
    auto tool_environment = environment;
    tool_environment.set("PATH", *search_path);
    auto asking = await_probe_command({ .program = *found,
                                          .arguments = { "--version" },
                                          .environment = environment_list(tool_environment),
                                          .working_directory = home },
        timing);
    const auto printed = co_await std::move(asking);
    if (printed)
        inspection.version = version_from_output(*printed);
    inspection.uses_managed_cli = platform::paths_refer_to_same_file(*found, installed_tool);
    inspection.path = support::to_lossy_utf8(found->native());
    co_return inspection;
}

TerminalCliInspection probe_terminal_cli(const fs::path& home, const fs::path& installed_tool,
    const platform::Environment& environment, const ProbeTiming& timing)
{
    const FileStep inline_step
        = [](std::function<std::optional<fs::path>()> step) -> asio::awaitable<std::optional<fs::path>> {
        co_return step();
    };
    return commands::run_on_this_thread(
        await_terminal_cli_probe(home, installed_tool, environment, timing, inline_step));
}

} // namespace kivo::engine
