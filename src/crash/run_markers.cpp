/*
 * Tells whether the previous run ended cleanly through one marker file per run, named by its pid,
 * in the crash storage folder. At start, start_crash_tracking walks the folder through an opened
 * directory handle and removes markers whose process is gone. The first non-empty one becomes the
 * pending unclean_exit report, and only then is this run's marker created, holding its start time.
 * At a clean exit, retire_current_crash_run_marker removes that marker, or truncates it, since an
 * empty marker counts as a clean end.
 */
#include "crash/run_markers.h"

#include "platform/directory_handle.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/process.h"

#include <limits>

namespace kivo::crash {

namespace {

namespace fs = std::filesystem;
using platform::Links;

constexpr std::string_view kMarkerPrefix = "desktop-run-";
constexpr std::string_view kMarkerSuffix = ".active";

} // namespace

std::string crash_run_marker_name(std::uint32_t pid)
{
    return std::string(kMarkerPrefix) + std::to_string(pid) + std::string(kMarkerSuffix);
}

std::optional<std::uint32_t> crash_run_marker_pid(std::string_view name)
{
    // The length test requires at least one character between prefix and suffix, so
    // "desktop-run-.active" is refused before any parsing.
    if (name.size() <= kMarkerPrefix.size() + kMarkerSuffix.size() || !name.starts_with(kMarkerPrefix)
        || !name.ends_with(kMarkerSuffix))
        return std::nullopt;
    std::string_view number
        = name.substr(kMarkerPrefix.size(), name.size() - kMarkerPrefix.size() - kMarkerSuffix.size());
    // One leading "+" is accepted, so "desktop-run-+7.active" gives 7; a lone "+" leaves nothing
    // and is refused just below.
    if (number.starts_with('+'))
        number.remove_prefix(1);
    if (number.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char digit : number) {
        if (digit < '0' || digit > '9')
            return std::nullopt;
        // The bound is tested after every digit and the value never exceeds 4294967295 before a
        // step, so the 64-bit value cannot wrap: "4294967296" fails at its last digit, while
        // "0042" gives 42.
        value = value * 10 + static_cast<std::uint64_t>(digit - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

DesktopCrashDraft unclean_exit_report(std::uint64_t occurred_at_ms)
{
    // Every field except the time comes from build constants, so every unclean exit of one build
    // gets the same fingerprint, summary and empty context.
    return DesktopCrashDraft {
        .report_version = 1,
        .consent_version = 1,
        .app_version = std::string(kCrashReportAppVersion),
        .platform = std::string(kCrashReportPlatform),
        .arch = std::string(kCrashReportArch),
        .kind = std::string(kUncleanExitKind),
        .occurred_at_ms = occurred_at_ms,
        .fingerprint
        = crash_fingerprint({ kUncleanExitKind, kCrashReportAppVersion, kCrashReportPlatform, kCrashReportArch }),
        .summary = std::string(kUncleanExitSummary),
        .context = {},
    };
}

Status start_crash_tracking(const CrashTracking& tracking)
{
    KIVO_ASSIGN_OR_RETURN(auto folder, crash_report_storage_dir(tracking.app_data_dir));
    const fs::path report_path = pending_crash_report_path(folder);
    const std::uint32_t own_pid = tracking.process.pid;
    // Asked once, before the scan; an empty function counts as no pending update restart.
    const bool update_restart = tracking.update_restart_pending && tracking.update_restart_pending();

    {
        // Entries are named relative to the folder that was opened, so a folder swapped for a link
        // afterwards cannot redirect the removals.
        auto scanned = platform::DirectoryHandle::open(folder, Links::DontFollow);
        if (!scanned)
            return fail("scan crash markers: " + scanned.error().text());
        // Reports staged by runs that were killed mid-write would take places of the scan's 64.
        (void)platform::remove_abandoned_staged_files(*scanned, kStagedCrashReportName, own_pid);
        // The listing is taken only after the stage cleanup, so stages it removed are not among
        // the counted entries.
        auto listing = scanned->listing();
        if (!listing)
            return fail("scan crash markers: " + listing.error().text());

        // Every entry counts against the limit, marker or not, because continue still advances
        // taken; entries after the first 64 are not looked at on this start.
        for (std::size_t taken = 0; taken < kCrashMarkerScanLimit; ++taken) {
            auto entry = listing->next();
            if (!entry)
                return fail("read crash marker: " + entry.error().text());
            if (!*entry)
                break;
            const std::string& name = **entry;
            const auto pid = crash_run_marker_pid(name);
            if (!pid)
                continue;
            // This run has armed nothing yet: a marker with its id is an earlier run's, one that had
            // the same id (pid 1 of a container every time). Of another id, pid 0 and 1 are never
            // gone, and a running process's marker is its own.
            if (*pid != own_pid && (*pid < 2 || platform::is_process_alive(*pid)))
                continue;
            auto info = scanned->examine_entry(name);
            if (!info)
                return fail("inspect crash marker: " + info.error().text());
            // Directories, links and files over 256 bytes stay in the folder untouched and produce
            // no report.
            if (!info->is_regular() || info->size > kCrashMarkerSizeLimit)
                continue;
            // An empty marker is one that its run retired in place: that run ended cleanly.
            if (!update_restart && info->size > 0) {
                // The pending report is read again for each stale marker, so only the first
                // non-empty marker writes a report and later ones find it and add nothing. A
                // pending report that cannot be read or parsed fails the whole start.
                KIVO_ASSIGN_OR_RETURN(auto pending, read_pending_crash_report(report_path));
                if (!pending) {
                    const auto report = unclean_exit_report(unix_time_ms(tracking.process.now()));
                    KIVO_TRY(write_pending_crash_report(report_path, report, tracking.process));
                }
            }
            // The marker is removed whether or not a report was written, also during an update
            // restart, so each stale marker is acted on only once.
            if (auto removed = scanned->remove_file_entry(name); !removed)
                return fail("retire crash marker: " + removed.error().text());
        }
    }

    const fs::path marker = folder / crash_run_marker_name(own_pid);
    // The content is the start time in milliseconds plus a newline, for example "5000\n". It is
    // never empty, so a killed run's marker later reads as unclean.
    const std::string content = std::to_string(unix_time_ms(tracking.process.now())) + "\n";
    if (auto armed = platform::create_file_durably(marker, content); !armed)
        return fail(armed.error().text({ "arm crash marker", "persist crash marker", "" }));
    return {};
}

Status start_crash_tracking(const window_shell::App& app, const UpdateRestartCheck& update_restart_pending)
{
    return start_crash_tracking(CrashTracking { .app_data_dir = app.app_data_dir(),
        .process = current_crash_process(),
        .update_restart_pending = update_restart_pending });
}

Result<fs::path> crash_run_marker_path(const Result<fs::path>& app_data_dir, std::uint32_t pid)
{
    // Goes through crash_report_storage_dir, so the folder is created when missing; the marker
    // itself is only named here, not made.
    KIVO_ASSIGN_OR_RETURN(auto folder, crash_report_storage_dir(app_data_dir));
    return folder / crash_run_marker_name(pid);
}

Result<fs::path> crash_run_marker_path(const window_shell::App& app)
{
    return crash_run_marker_path(app.app_data_dir(), current_crash_process().pid);
}

Status retire_crash_run_marker(const fs::path& marker)
{
    // Examined without following links, so a link at the marker's path is refused below rather
    // than its target being removed.
    const auto info = platform::examine(marker, Links::DontFollow);
    if (!info) {
        if (info.error().is_not_found())
            return {};
        return fail("inspect crash run marker: " + info.error().text());
    }
    if (info->is_directory() || info->is_link())
        return fail(std::string(kMarkerNotRegularFile));
    if (auto removed = platform::remove_file(marker); !removed)
        return fail("retire crash run marker: " + removed.error().text());
    return {};
}

Status empty_crash_run_marker(const fs::path& marker)
{
    auto file = platform::open_for_writing(marker);
    if (!file)
        return fail("empty crash run marker: " + file.error().text());
    // The type is checked on the opened file itself, so the file that gets truncated is the one
    // that was checked.
    const auto info = file->info();
    if (!info)
        return fail("empty crash run marker: " + info.error().text());
    if (!info->is_regular())
        return fail(std::string(kMarkerNotRegularFile));
    if (auto emptied = file->empty(); !emptied)
        return fail("empty crash run marker: " + emptied.error().text());
    if (auto synced = file->sync(); !synced)
        return fail("empty crash run marker: " + synced.error().text());
    return {};
}

std::optional<std::string> retire_current_crash_run_marker(const window_shell::App& app)
{
    auto marker = crash_run_marker_path(app);
    if (!marker)
        return "Kivo could not retire its crash marker: " + marker.error();
    // Removal is tried first and emptying is only the fallback; the removal's fault text is kept
    // for whichever line is returned.
    auto retired = retire_crash_run_marker(*marker);
    if (retired)
        return std::nullopt;
    if (auto emptied = empty_crash_run_marker(*marker); !emptied)
        return "Kivo could not retire its crash marker: " + retired.error() + "; " + emptied.error();
    return "Kivo could not remove its crash marker (" + retired.error()
        + "); it is left empty, which no start reports as a crash";
}

} // namespace kivo::crash
