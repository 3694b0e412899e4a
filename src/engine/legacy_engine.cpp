/*
 * Starts the per-user legacy engine and reads what it leaves behind. start_serve resolves the home
 * and the program's own executable, searches for the engine, retires any engine serve.json names,
 * probes a loopback port, truncates serve.log and spawns the engine in a new session with both
 * output streams on that log, then hands the child to the reaper. read_discovery and
 * read_serve_log answer only what is readable now and turn every failure into an empty answer.
 */
#include "engine/legacy_engine.h"

#include "engine/discovery_reader.h"
#include "engine/workspace_engine.h"
#include "platform/file_tail.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/loopback_listener.h"
#include "platform/owned_handle.h"
#include "platform/process_spawn.h"
#include "platform/search_path.h"
#include "support/utf8.h"

#include <algorithm>
#include <deque>

namespace kivo::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSidecarVariable = "KIVO_DESKTOP_SIDECAR";
constexpr std::string_view kSiblingVariable = "KIVO_QUILX_PATH";
constexpr std::string_view kCodeRuntimeVariable = "KIVO_CODE_RUNTIME_PATH";

// The first existing engine: beside the executable, in the data directory's bin, then PATH.
std::optional<fs::path> find_engine_executable(
    const fs::path& folder, const fs::path& data, const platform::Environment& env)
{
    // The first one found wins, so an engine beside the executable hides one in the data
    // directory, and both hide any on PATH.
    if (auto beside = keep_existing_path(folder / kLegacyEngineName))
        return beside;
    if (auto installed = keep_existing_path(data / "bin" / kLegacyEngineName))
        return installed;
    // Retirement recognises only the first 128 entries, so none beyond them is started either.
    std::vector<fs::path> candidates;
    // An unset PATH is searched as an empty value.
    collect_path_engine_candidates(env.get("PATH").value_or(""), kPathEngineCandidateLimit, candidates);
    for (const auto& candidate : candidates)
        if (auto found = keep_existing_path(candidate))
            return found;
    return std::nullopt;
}

Result<std::uint16_t> choose_port(std::uint16_t preferred)
{
    // Each probe socket is closed before the engine starts, so that the engine can bind the port.
    auto first = platform::LoopbackListener::open(preferred);
    // Example: with 8790 free, 8790 is answered; if opening it fails, port 0 lets the system pick
    // a free port, which is read back and answered.
    if (first)
        return preferred;
    auto fallback = platform::LoopbackListener::open(0);
    // Both failures' texts go into one message.
    if (!fallback)
        return fail("port " + std::to_string(preferred) + " is occupied (" + first.error().text()
            + ") and no fallback loopback port is available (" + fallback.error().text() + ")");
    const auto port = fallback->port();
    if (!port)
        return fail("inspect fallback Kivo port: " + port.error().text());
    return *port;
}

std::vector<std::pair<std::string, std::string>> engine_environment(
    const platform::Environment& snapshot, const std::optional<fs::path>& sibling)
{
    // Works on a copy, so the caller's snapshot stays as it was.
    platform::Environment env = snapshot;
    env.set(std::string(kSidecarVariable), "1");
    if (sibling)
        env.set(std::string(kSiblingVariable), sibling->native());
    // Removed even when the caller set it, so the engine never inherits it.
    env.unset(std::string(kCodeRuntimeVariable));
    // Every remaining variable becomes one name and value pair.
    return { env.values().begin(), env.values().end() };
}

} // namespace

LegacyEngineOptions legacy_engine_options(const platform::Environment& environment)
{
    LegacyEngineOptions options;
    // The executable is looked up here; a failure is kept in the options and reported only when
    // start_serve needs its folder.
    options.environment = environment;
    options.executable = platform::current_executable();
    return options;
}

Result<fs::path> serve_discovery_path(const platform::Environment& environment)
{
    KIVO_ASSIGN_OR_RETURN(const auto home, platform::resolve_home_directory(environment));
    return platform::data_directory(home) / kServeDiscoveryName;
}

Result<platform::ProcessId> start_serve(const LegacyEngineOptions& options)
{
    KIVO_ASSIGN_OR_RETURN(const auto home, platform::resolve_home_directory(options.environment));
    const fs::path data = platform::data_directory(home);
    const fs::path log = data / kServeLogName;

    // Checked after the home is resolved, so a missing home is reported first.
    if (!options.executable)
        return fail("resolve Kivo Desktop executable: " + options.executable.error().text());
    const fs::path folder = options.executable->parent_path();

    const auto engine = find_engine_executable(folder, data, options.environment);
    if (!engine)
        return fail("`" + std::string(kLegacyEngineName) + "` not found \u2014 no bundled sidecar, "
            + support::to_lossy_utf8((data / "bin").native()) + " or absolute PATH entry contains it");
    // Optional: when absent the engine starts without the sibling variable.
    const auto sibling = keep_existing_path(folder / kSiblingExecutableName);

    KIVO_ASSIGN_OR_RETURN(const auto discovery, serve_discovery_path(options.environment));
    const auto previous = platform::examine(discovery, platform::Links::DontFollow);
    // A missing serve.json means there is nothing to retire; any other failure to examine it stops
    // the start.
    if (!previous && !previous.error().is_not_found())
        return fail("inspect previous Kivo engine: " + previous.error().text());
    if (previous) {
        // Retirement runs before the port is chosen, so the port probe sees the state after the
        // old engine was stopped; no particular pid is demanded here.
        if (auto retired = retire_legacy_engine(discovery, std::nullopt, options); !retired)
            return fail("Kivo Desktop could not safely recover the previous engine: " + retired.error()
                + ". Stop the identified process or remove ~/.kivo/serve.json after confirming it is stale, then "
                  "retry.");
    }

    KIVO_ASSIGN_OR_RETURN(const auto port, choose_port(options.preferred_port));

    if (auto created = platform::create_directories(data); !created)
        return fail("create Kivo data directory: " + created.error().text());
    // Opened without following a link and without blocking: a planted link must not empty a
    // foreign file, and a FIFO must not hang the main thread.
    auto output = platform::open_truncated_output_file(log);
    if (!output)
        return fail("open serve log: " + output.error().text());
    // A second handle to the same open file lets standard output and standard error both write the
    // log.
    auto error_output = output->duplicate();
    if (!error_output)
        return fail("clone serve log handle: " + error_output.error().text());

    auto child = platform::spawn_process({
        .program = *engine,
        .arguments = { "serve", "--port", std::to_string(port) },
        .environment = engine_environment(options.environment, sibling),
        // The engine outlives this program and gets none of its terminal's signals.
        .session = platform::Session::New,
        .standard_input = platform::ChildStream::null_device(),
        .standard_output = platform::ChildStream::of(*output),
        .standard_error = platform::ChildStream::of(*error_output),
    });
    if (!child)
        return fail("could not start " + support::to_lossy_utf8(engine->native()) + ": " + child.error().text());
    // The pid is read before the child moves to the reaper, which owns it from then on.
    const auto pid = child->pid();
    options.start_reaper(std::move(*child));
    return pid;
}

std::optional<std::string> read_discovery(const platform::Environment& environment)
{
    const auto path = serve_discovery_path(environment);
    if (!path)
        return std::nullopt;
    auto discovery = read_serve_discovery(*path);
    // A file naming a process that no longer runs is treated like no file at all.
    if (!discovery || !is_process_alive(discovery->record.pid))
        return std::nullopt;
    return std::move(discovery->text);
}

std::string read_serve_log(const platform::Environment& environment)
{
    const auto home = platform::resolve_home_directory(environment);
    if (!home)
        return "";
    // At most kServeLogTailLimit bytes from the end are read; whole says whether they are the
    // entire file.
    const auto tail
        = platform::read_regular_file_tail(platform::data_directory(*home) / kServeLogName, kServeLogTailLimit);
    if (!tail)
        return "";
    return serve_log_tail(tail->bytes, tail->whole);
}

std::string serve_log_tail(std::string_view bytes, bool whole)
{
    // A cut-off read starts mid-line, so everything up to the first line feed is dropped; with no
    // line feed nothing remains.
    if (!whole) {
        const auto first_end = bytes.find('\n');
        bytes = first_end == std::string_view::npos ? std::string_view {} : bytes.substr(first_end + 1);
    }
    // The check runs after the partial line is dropped, so a character split at the cut does not
    // void the whole tail.
    if (!support::is_valid_utf8(bytes))
        return "";
    std::deque<std::string_view> lines;
    std::size_t start = 0;
    // A final line feed ends the loop without an empty line: "a\nb\n" gives "a" and "b".
    while (start < bytes.size()) {
        auto end = bytes.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last)
            end = bytes.size();
        auto line = bytes.substr(start, end - start);
        // Only lines ended by a line feed lose a carriage return: "a\r\nb\r" gives "a" and "b\r".
        if (!last && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        // The deque keeps only the last kServeLogLines lines while the scan goes on.
        if (lines.size() > kServeLogLines)
            lines.pop_front();
        // After the last line this passes the end, which ends the loop.
        start = end + 1;
    }
    std::string answer;
    // The kept lines are joined by single line feeds with no trailing one.
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0)
            answer.push_back('\n');
        answer += lines[index];
    }
    return answer;
}

} // namespace kivo::engine
