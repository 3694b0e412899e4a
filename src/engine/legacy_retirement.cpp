/*
 * Stops a legacy engine named by a serve discovery file, then removes that file.
 * retire_legacy_engine reads the file and checks its pid against the caller's expectation. Unless
 * the probe seam reports the process ended, terminate_legacy_engine_process opens a handle, checks
 * that the image is one of the managed candidate paths and that argument 1 is "serve", and stops
 * it through the stop seam. The file is then re-read, and its text and device/inode are compared
 * before removal. The after_stop and before_remove seams run only when set, at fixed points in
 * that sequence.
 */
#include "engine/discovery_reader.h"
#include "engine/legacy_engine.h"
#include "platform/files.h"
#include "platform/home.h"
#include "platform/path_identity.h"
#include "platform/search_path.h"
#include "support/utf8.h"

#include <algorithm>
#include <thread>

namespace kivo::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServeArgument = "serve";

// Unknown counts as running: an engine whose state cannot be read must not have its file removed.
bool may_still_run(platform::ProcessPresence presence)
{
    return presence != platform::ProcessPresence::Ended;
}

std::string refusing(std::uint32_t pid, const fs::path& image)
{
    return "refusing to stop pid " + std::to_string(pid) + ": " + support::to_lossy_utf8(image.native())
        + " is not a Desktop-managed Kivo engine";
}

// Waits for the end in slices, up to the deadline; true when the process has ended.
bool wait_for_end(const platform::ProcessHandle& process, const LegacyEngineTimings& timings)
{
    using Clock = std::chrono::steady_clock;
    // The steady clock is used, so a change of wall-clock time neither shortens nor stretches the
    // wait.
    const auto deadline = Clock::now() + timings.stop_deadline;
    for (;;) {
        const auto ended = process.has_ended();
        // A failed has_ended answer is not taken as ended; the loop keeps waiting.
        if (ended && *ended)
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // With a 100 ms poll interval and 30 ms left, the slice is 30 ms, so the last wait stops
        // at the deadline.
        const auto slice = std::min(timings.poll_interval, left);
        if (!process.wait_for_exit(slice))
            std::this_thread::sleep_for(slice); // the handle cannot be polled: wait the slice out
    }
    // One last check after the deadline, so a process that ended during the final slice still
    // counts as stopped.
    const auto ended = process.has_ended();
    return ended && *ended;
}

} // namespace

void collect_path_engine_candidates(std::string_view path_value, std::size_t limit, std::vector<fs::path>& candidates)
{
    // At most `limit` PATH entries are used; each gets the engine name appended whether or not
    // such a file exists.
    for (const auto& entry : platform::split_search_path(path_value, limit))
        candidates.push_back(entry / kLegacyEngineName);
}

std::vector<fs::path> managed_engine_image_candidates(const LegacyEngineOptions& options)
{
    std::vector<fs::path> candidates;
    if (options.executable && options.executable->has_parent_path())
        candidates.push_back(options.executable->parent_path() / kLegacyEngineName);
    if (const auto home = platform::resolve_home_directory(options.environment))
        candidates.push_back(platform::data_directory(*home) / "bin" / kLegacyEngineName);
    // An unset PATH is treated as the empty string.
    collect_path_engine_candidates(options.environment.get("PATH").value_or(""), kPathEngineCandidateLimit, candidates);
    // Duplicates are removed by exact path text only; the same file reached by two spellings stays
    // twice, which the identity comparison below tolerates.
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

bool is_desktop_managed_engine_image(const fs::path& image, const LegacyEngineOptions& options)
{
    const auto candidates = managed_engine_image_candidates(options);
    // The image matches when paths_refer_to_same_file reports it as the same file as any
    // candidate, not by comparing path text.
    return std::any_of(candidates.begin(), candidates.end(),
        [&](const fs::path& candidate) { return platform::paths_refer_to_same_file(image, candidate); });
}

Result<platform::ProcessHandle> terminate_legacy_engine_process(std::uint32_t pid, const LegacyEngineOptions& options)
{
    // The handle keeps naming this process even if it ends and its id is handed out again.
    auto process = platform::ProcessHandle::open(platform::ProcessId(pid));
    if (!process)
        return fail("open legacy Kivo engine: " + process.error().text());
    const auto image = process->image_path();
    if (!image)
        return fail("inspect legacy Kivo process: " + image.error().text());
    if (!is_desktop_managed_engine_image(*image, options))
        return fail(refusing(pid, *image));
    // The same program also runs as the Workspace engine and as the user's own command lines;
    // only its "serve" is the legacy engine.
    const auto arguments = process->command_line(kCommandLineLimit);
    if (!arguments)
        return fail("inspect legacy Kivo process: " + arguments.error().text());
    // Argument 0 is not compared; fewer than two arguments means no subcommand and is refused like
    // a foreign image.
    if (arguments->size() < 2 || (*arguments)[1] != kServeArgument)
        return fail(refusing(pid, *image));
    if (auto stopped = options.seams.stop(*process); !stopped)
        return fail("stop legacy Kivo engine: " + stopped.error().text());
    // The open handle goes back to the caller, so the wait that follows watches this same process.
    return std::move(*process);
}

Status retire_legacy_engine(
    const fs::path& discovery, std::optional<std::uint32_t> expected_pid, const LegacyEngineOptions& options)
{
    KIVO_ASSIGN_OR_RETURN(const auto first, read_serve_discovery(discovery));
    const std::uint32_t pid = first.record.pid;
    // A discovery file naming a different pid than expected is left alone: nothing is stopped or
    // removed.
    if (expected_pid && *expected_pid != pid)
        return fail(kExpectedPidChanged);

    // A process already reported ended skips termination, but its leftover file is still rechecked
    // and removed.
    if (may_still_run(options.seams.probe(platform::ProcessId(pid)))) {
        KIVO_ASSIGN_OR_RETURN(const auto process, terminate_legacy_engine_process(pid, options));
        if (!wait_for_end(process, options.timings))
            return fail(kDidNotStop);
    }
    if (options.seams.after_stop)
        options.seams.after_stop();

    // Links are not followed, so the device and inode recorded here belong to the discovery entry
    // itself.
    const auto examined = platform::examine(discovery, platform::Links::DontFollow);
    if (!examined) {
        if (examined.error().is_not_found())
            return {}; // the engine removed its own file
        return fail("recheck retired serve discovery: " + examined.error().text());
    }
    KIVO_ASSIGN_OR_RETURN(const auto second, read_serve_discovery(discovery));
    // Any rewrite of the file while the engine was being stopped aborts the removal.
    if (second.text != first.text)
        return fail(kChangedWhileRetiring);
    if (options.seams.before_remove)
        options.seams.before_remove();
    // The same text in another file (a new engine that wrote the same bytes) is not ours to remove.
    const auto current = platform::examine(discovery, platform::Links::DontFollow);
    // A failure to examine the file counts the same as a changed device or inode.
    if (!current || current->device != examined->device || current->inode != examined->inode)
        return fail(kChangedWhileRetiring);
    if (auto removed = platform::remove_file(discovery); !removed)
        return fail("remove retired serve discovery: " + removed.error().text());
    return {};
}

Status terminate_legacy_serve(std::uint32_t expected_pid, const LegacyEngineOptions& options)
{
    KIVO_ASSIGN_OR_RETURN(const auto discovery, serve_discovery_path(options.environment));
    return retire_legacy_engine(discovery, expected_pid, options);
}

} // namespace kivo::engine
