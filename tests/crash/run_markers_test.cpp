/*
 * Checks the start-up crash tracking. It scans the crash-reports folder for run markers left by
 * processes that are gone, turns them into a single pending unclean-exit report and arms a marker
 * for the current run. The fixture pins both the process id and the clock through CrashTracking. A
 * marker armed by track() therefore holds kFoundAtMs in decimal plus a line feed, and put_marker
 * plants stale markers in the same folder that m_app_data resolves to. Further tests cover the
 * exact marker-name grammar, the retire and empty helpers that refuse anything but a regular file,
 * and the application-level path that arms at set-up and retires at exit.
 */
#include "crash/run_markers.h"

#include "crash_test_support.h"
#include "headless_app.h"
#include "platform/os_error.h"
#include "shell/update_restart_marker.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::crash::CrashTracking;
using kivo::platform::os_error_text;
using kivo::testing::bytes_of;
using kivo::testing::failure_text;
using kivo::testing::names_in;
using kivo::testing::read_file;
using ::testing::StartsWith;

// The pinned clock, in milliseconds. It is the text an armed marker must hold and also the
// occurredAtMs that kUncleanExitBytes expects. That is 13 digits, which is why an armed marker is
// 14 bytes long.
constexpr std::uint64_t kFoundAtMs = 1700000000123;

// The folder's names in the order the system lists them.
std::vector<std::string> listed_names(const fs::path& folder)
{
    // Unlike names_in, this keeps the unspecified order of directory_iterator. The crowding test
    // needs that order to learn at which position the scan will meet a given marker.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// Builds the exact file name that crash_run_marker_pid accepts, e.g. pid 42 gives
// desktop-run-42.active. It takes uint64 so widened pid_t values and the large fake ids of later
// tests fit without a cast at each call.
std::string marker_name(std::uint64_t pid)
{
    return "desktop-run-" + std::to_string(pid) + ".active";
}

// The unclean-exit report of this build, written out by hand.
const std::string kUncleanExitBytes
    = R"({"reportVersion":1,"consentVersion":1,"appVersion":"1.2.1","platform":"windows","arch":"x86_64",)"
      R"("kind":"unclean_exit","occurredAtMs":1700000000123,)"
      R"("fingerprint":"ab0deaaac866f731e9a0c8493ed0f7571138fe91a0582921a09b0a4e9c93488e",)"
      R"("summary":"The previous Kivo Desktop run did not close normally","context":[]})";

// Each test gets a fresh TempDir laid out like the app data directory, with its crash-reports
// folder already created.
class CrashTrackingTest : public ::testing::Test {
protected:
    // Members are initialised before this body runs, so m_folder already points inside the new
    // TempDir when the folder is created.
    CrashTrackingTest() { fs::create_directories(m_folder); }

    // Runs crash tracking as this process, with the clock pinned.
    kivo::Status track(bool update_restart_pending = false)
    {
        // update_restart_pending is captured by value, so the tracking code sees a fixed answer.
        // The now callback returns the same pinned instant on every call, which makes the armed
        // marker's content predictable.
        return kivo::crash::start_crash_tracking(CrashTracking {
            .app_data_dir = m_app_data,
            .process = { .pid = m_own_pid,
                .now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kFoundAtMs)); } },
            .update_restart_pending = [update_restart_pending] { return update_restart_pending; },
        });
    }

    // Plants a marker file filled with size copies of '7'. The default 14 matches the length of an
    // armed marker. Tests pass 0, 20, 256 and 257 to probe how size decides between retiring,
    // reporting and leaving a marker alone. The relative path must name the same folder as
    // m_folder.
    fs::path put_marker(std::uint64_t pid, std::size_t size = 14)
    {
        return m_temp.write("config/com.orvetta.kivo/crash-reports/" + marker_name(pid), std::string(size, '7'));
    }

    // True only when this run's marker exists and holds exactly the pinned time followed by a line
    // feed, which is the content arming writes. A planted marker of '7's never matches.
    [[nodiscard]] bool own_marker_is_armed() const
    {
        return fs::exists(m_folder / marker_name(m_own_pid))
            && read_file(m_folder / marker_name(m_own_pid)) == std::to_string(kFoundAtMs) + "\n";
    }

    // Declared first so the paths below, all built from it, are initialised after it exists.
    kivo::testing::TempDir m_temp;
    fs::path m_app_data = m_temp / "config" / "com.orvetta.kivo";
    fs::path m_folder = m_app_data / "crash-reports";
    fs::path m_report = m_folder / "pending-crash-report.json";
    // Not const, so a test can pose as another process id. track() passes this value, not the real
    // getpid(), as the running process.
    std::uint32_t m_own_pid = static_cast<std::uint32_t>(::getpid());
};

TEST_F(CrashTrackingTest, TurnsTheMarkerOfAProcessThatIsGoneIntoOneUncleanExitReport)
{
    // An id that tracking will find no running process for, so its marker counts as left by an
    // unclean exit.
    const pid_t gone = kivo::testing::gone_process_id();
    put_marker(static_cast<std::uint64_t>(gone));

    // failure_text yields "" on success, so a failing run prints the Status text instead of a bare
    // false.
    ASSERT_EQ(failure_text(track()), "");
    EXPECT_EQ(read_file(m_report), kUncleanExitBytes);
    EXPECT_FALSE(fs::exists(m_folder / marker_name(static_cast<std::uint64_t>(gone))));
    // The armed marker holds the time of arming in decimal and a line feed: 14 bytes for 13 digits.
    EXPECT_TRUE(own_marker_is_armed());
    EXPECT_EQ(fs::file_size(m_folder / marker_name(m_own_pid)), 14u);
    // Only this run's marker and the report remain: the stale marker was consumed.
    EXPECT_EQ(names_in(m_folder), (std::vector<std::string> { marker_name(m_own_pid), "pending-crash-report.json" }));
}

TEST_F(CrashTrackingTest, LeavesTheMarkerOfARunningProcessAlone)
{
    // The child keeps its pid alive for the whole test, so its marker must survive and no report
    // may appear.
    kivo::testing::LiveChild running;
    const fs::path marker = put_marker(static_cast<std::uint64_t>(running.pid()));

    ASSERT_EQ(failure_text(track()), "");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(m_report));
    EXPECT_TRUE(own_marker_is_armed());
}

TEST_F(CrashTrackingTest, TakesAMarkerOfItsOwnProcessIdForAnEarlierRun)
{
    // A marker under this process's own id cannot belong to another live run, so it counts as an
    // earlier run that ended uncleanly. The 20-byte filler makes the later 14-byte armed content
    // distinguishable from it.
    put_marker(m_own_pid, 20);

    ASSERT_EQ(failure_text(track()), "");
    EXPECT_EQ(read_file(m_report), kUncleanExitBytes);
    EXPECT_TRUE(own_marker_is_armed());
}

TEST_F(CrashTrackingTest, TracksRunsThatArePidOneEveryTime)
{
    // Each run is pid 1 of a pid namespace of its own, as in a container.
    m_own_pid = 1;
    ASSERT_EQ(failure_text(track()), "");
    EXPECT_TRUE(own_marker_is_armed());
    EXPECT_FALSE(fs::exists(m_report));

    // That run was killed: the next one offers its report once and arms a fresh marker.
    ASSERT_EQ(failure_text(track()), "");
    EXPECT_EQ(read_file(m_report), kUncleanExitBytes);
    EXPECT_TRUE(own_marker_is_armed());
    EXPECT_EQ(names_in(m_folder), (std::vector<std::string> { marker_name(1), "pending-crash-report.json" }));

    // The report was dealt with and that run ended cleanly: the next start is a normal one.
    fs::remove(m_report);
    // Retiring removes the marker the way a clean exit does. With no marker and no report left,
    // the third start finds nothing to report.
    ASSERT_TRUE(kivo::crash::retire_crash_run_marker(m_folder / marker_name(1)));
    ASSERT_EQ(failure_text(track()), "");
    EXPECT_FALSE(fs::exists(m_report));
    EXPECT_TRUE(own_marker_is_armed());
}

TEST_F(CrashTrackingTest, LeavesAPidOneMarkerOfAnotherRunAlone)
{
    // Pid 1 of another namespace sharing the home is alive as far as this run can tell.
    const fs::path other = put_marker(1);

    // Here m_own_pid is the real pid, so a marker for id 1 is not this run's own. Unlike the
    // previous test, it is treated as a live run and kept.
    ASSERT_EQ(failure_text(track()), "");
    EXPECT_TRUE(fs::exists(other));
    EXPECT_FALSE(fs::exists(m_report));
    EXPECT_TRUE(own_marker_is_armed());
}

TEST_F(CrashTrackingTest, WritesOneReportForSeveralStaleMarkers)
{
    const pid_t first = kivo::testing::gone_process_id();
    const pid_t second = kivo::testing::gone_process_id();
    put_marker(static_cast<std::uint64_t>(first));
    put_marker(static_cast<std::uint64_t>(second));

    ASSERT_EQ(failure_text(track()), "");
    EXPECT_EQ(read_file(m_report), kUncleanExitBytes);
    // Two stale markers still give one report with the same bytes, and both markers are removed.
    EXPECT_EQ(names_in(m_folder), (std::vector<std::string> { marker_name(m_own_pid), "pending-crash-report.json" }));
}

TEST_F(CrashTrackingTest, NeverReplacesAPendingReport)
{
    const std::string renderer_report = bytes_of(kivo::testing::sample_draft());
    m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", renderer_report);
    const pid_t gone = kivo::testing::gone_process_id();
    put_marker(static_cast<std::uint64_t>(gone));

    ASSERT_EQ(failure_text(track()), "");
    // The existing renderer report keeps its bytes, yet the stale marker is still removed below
    // without producing a report of its own.
    EXPECT_EQ(read_file(m_report), renderer_report);
    EXPECT_FALSE(fs::exists(m_folder / marker_name(static_cast<std::uint64_t>(gone))));
}

TEST_F(CrashTrackingTest, WritesNoReportAndReadsNoneAfterAnUpdateRestart)
{
    // The real update-restart marker in the app data dir, and a pending report that would stop the scan if read.
    const fs::path update_marker
        = m_temp.write("config/com.orvetta.kivo/update-restart.pending", "start-bundled-sidecar-once\n");
    m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", "{corrupt");
    const pid_t gone = kivo::testing::gone_process_id();
    put_marker(static_cast<std::uint64_t>(gone));

    // Reads the marker through the shell's own reader, so track() receives the value the
    // application would compute. value_or(false) treats a failed read as no restart, which the
    // assertion then rejects.
    auto marker_path = kivo::shell::update_restart_marker_path(m_app_data);
    const bool pending = marker_path && kivo::shell::read_update_restart_marker(*marker_path).value_or(false);
    ASSERT_TRUE(pending);
    ASSERT_EQ(failure_text(track(pending)), "");
    // The corrupt report survives unchanged and tracking succeeds. Reading it would have failed,
    // as the next test shows, so the scan never read it.
    EXPECT_EQ(read_file(m_report), "{corrupt");
    EXPECT_FALSE(fs::exists(m_folder / marker_name(static_cast<std::uint64_t>(gone))));
    // Tracking only receives a callback, so the update-restart marker itself stays untouched.
    EXPECT_EQ(read_file(update_marker), "start-bundled-sidecar-once\n");
    EXPECT_TRUE(own_marker_is_armed());
}

TEST_F(CrashTrackingTest, StopsAtAPendingReportThatCannotBeParsed)
{
    m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", "{corrupt");
    const fs::path stale = put_marker(static_cast<std::uint64_t>(kivo::testing::gone_process_id()));

    EXPECT_THAT(failure_text(track()), StartsWith("parse pending crash report: "));
    // The parse failure comes before any marker is retired or armed: the stale marker remains and
    // this run has no marker.
    EXPECT_TRUE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(m_folder / marker_name(m_own_pid)));
}

TEST_F(CrashTrackingTest, LeavesStaleMarkersThatAreNoSmallRegularFilesInPlace)
{
    const pid_t gone = kivo::testing::gone_process_id();
    // Four entries under marker names: a 257-byte file, a directory, a symlink and a FIFO. The ids
    // are above any real pid, so each would otherwise count as stale.
    const std::vector<fs::path> kept = {
        put_marker(4000000001, 257),
        m_folder / marker_name(4000000002),
        m_folder / marker_name(4000000003),
        m_folder / marker_name(4000000004),
    };
    fs::create_directory(kept[1]);
    fs::create_symlink(m_temp.write("target", "1\n"), kept[2]);
    kivo::testing::make_fifo(kept[3]);

    ASSERT_EQ(failure_text(track()), "");
    for (const auto& path : kept)
        EXPECT_TRUE(fs::symlink_status(path).type() != fs::file_type::not_found) << path;
    EXPECT_FALSE(fs::exists(m_report));

    // 256 bytes is still a marker to retire.
    fs::remove(m_folder / marker_name(m_own_pid));
    // With the 257-byte file removed from view by its size, a 256-byte marker for a gone process
    // is retired and reported. This puts the size limit between those two values.
    const fs::path retired = put_marker(static_cast<std::uint64_t>(gone), 256);
    ASSERT_EQ(failure_text(track()), "");
    EXPECT_FALSE(fs::exists(retired));
    EXPECT_EQ(read_file(m_report), kUncleanExitBytes);
}

TEST_F(CrashTrackingTest, RetiresAnEmptiedMarkerWithoutAReport)
{
    const pid_t gone = kivo::testing::gone_process_id();
    // A zero-byte marker, the state empty_crash_run_marker leaves behind, is removed without
    // producing a report.
    const fs::path emptied = put_marker(static_cast<std::uint64_t>(gone), 0);

    ASSERT_EQ(failure_text(track()), "");
    EXPECT_FALSE(fs::exists(emptied));
    EXPECT_FALSE(fs::exists(m_report));
    EXPECT_TRUE(own_marker_is_armed());

    // Beside it, a marker with its time in it is still a crash.
    fs::remove(m_folder / marker_name(m_own_pid));
    // An empty marker and a 14-byte one side by side: the empty one adds nothing, the other yields
    // the report, and both are gone afterwards.
    put_marker(static_cast<std::uint64_t>(gone), 0);
    put_marker(4000000001);
    ASSERT_EQ(failure_text(track()), "");
    EXPECT_EQ(read_file(m_report), kUncleanExitBytes);
    EXPECT_EQ(names_in(m_folder), (std::vector<std::string> { marker_name(m_own_pid), "pending-crash-report.json" }));
}

TEST(CrashRunMarkerName, IsRecognisedOnlyInItsExactForm)
{
    struct Case {
        std::string name;
        std::optional<std::uint32_t> pid;
    };
    // Leading zeros and one '+' sign are accepted. The value must fit uint32, so 4294967295 parses
    // and 4294967296 does not. Matching is case-sensitive and nothing may follow .active.
    const std::vector<Case> cases = {
        { "desktop-run-123.active", 123 },
        { "desktop-run-0000123.active", 123 },
        { "desktop-run-+123.active", 123 },
        { "desktop-run-4294967295.active", 4294967295u },
        { "desktop-run-1.active", 1 },
        { "desktop-run-4294967296.active", std::nullopt },
        { "desktop-run-99999999999999999999.active", std::nullopt },
        { "desktop-run-.active", std::nullopt },
        { "desktop-run-+.active", std::nullopt },
        { "desktop-run--5.active", std::nullopt },
        { "desktop-run-++5.active", std::nullopt },
        { "desktop-run- 5.active", std::nullopt },
        { "desktop-run-5x.active", std::nullopt },
        { "Desktop-Run-5.active", std::nullopt },
        { "desktop-run-5.Active", std::nullopt },
        { "desktop-run-5.active.tmp", std::nullopt },
        { "desktop-run.active", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(kivo::crash::crash_run_marker_pid(c.name), c.pid) << c.name;
}

TEST_F(CrashTrackingTest, LeavesNamesThatAreNoMarkersUntouched)
{
    // Names the grammar rejects, plus ids 1 and 0, which parse or look like markers. All of them
    // must outlive tracking, and none yields a report.
    const std::vector<std::string> others = { "desktop-run-.active", "desktop-run-+.active", "desktop-run--5.active",
        "desktop-run-1.active", "desktop-run-0.active", "desktop-run-4294967296.active", "Desktop-Run-5.active" };
    for (const auto& name : others)
        m_temp.write("config/com.orvetta.kivo/crash-reports/" + name, "1\n");

    ASSERT_EQ(failure_text(track()), "");
    for (const auto& name : others)
        EXPECT_TRUE(fs::exists(m_folder / name)) << name;
    EXPECT_FALSE(fs::exists(m_report));
}

TEST_F(CrashTrackingTest, LooksAtNoMoreThanSixtyFourEntries)
{
    // Ids above the system's largest pid name no process. An update restart keeps the report out
    // of the folder, so the count does not depend on the order of the listing.
    for (std::uint64_t pid = 4000000000; pid < 4000000065; ++pid)
        put_marker(pid);

    // track(true) keeps the report out of the folder, so every listed entry is a marker.
    ASSERT_EQ(failure_text(track(true)), "");
    std::size_t left = 0;
    for (const auto& name : names_in(m_folder))
        left += name != marker_name(m_own_pid) ? 1 : 0;
    // 65 markers were planted and 64 were retired, so exactly 65 - 64 = 1 is left besides this
    // run's own marker.
    EXPECT_EQ(left, 1u);
}

TEST_F(CrashTrackingTest, RemovesReportsStagedByEndedRunsBeforeTheyCrowdAMarkerOut)
{
    // 70 reports staged by killed runs (ids above any pid range) and a stale marker that the
    // listing yields after 64 of them, so that only their removal lets the scan reach it.
    const auto staged = [](std::uint64_t run) { return ".crash-report-" + std::to_string(run) + "-17.tmp"; };
    // Each staged name looks like .crash-report-<run>-17.tmp, which is no marker name, and the
    // content matches no report format.
    for (std::uint64_t run = 4000000000; run < 4000000070; ++run)
        m_temp.write("config/com.orvetta.kivo/crash-reports/" + staged(run), "killed mid-write");
    std::optional<std::uint64_t> stale;
    // Tries ids from 4100000000 upward until the listing puts the marker at index 64 or later.
    // Candidates that land earlier are removed again, and at most 500 ids are tried.
    for (std::uint64_t pid = 4100000000; !stale && pid < 4100000500; ++pid) {
        put_marker(pid);
        const auto names = listed_names(m_folder);
        // Distance from begin is the marker's position in listing order. It is 0-based, so 64
        // means 64 entries come before it.
        if (std::find(names.begin(), names.end(), marker_name(pid)) - names.begin() >= 64)
            stale = pid;
        else
            fs::remove(m_folder / marker_name(pid));
    }
    ASSERT_TRUE(stale) << "no marker name that the listing yields after 64 entries";

    ASSERT_EQ(failure_text(track()), "");
    EXPECT_EQ(read_file(m_report), kUncleanExitBytes);
    // The report exists and all 70 staged files are gone, so the scan reached the crowded-out
    // marker.
    EXPECT_EQ(names_in(m_folder), (std::vector<std::string> { marker_name(m_own_pid), "pending-crash-report.json" }));
}

TEST_F(CrashTrackingTest, FailsToArmOverSomethingOfItsOwnName)
{
    fs::create_directory(m_folder / marker_name(m_own_pid));
    // The entry already taking the name makes arming fail with the system's EEXIST text. The
    // directory is left where it was, not replaced.
    EXPECT_EQ(failure_text(track()), "arm crash marker: " + os_error_text(EEXIST));
    EXPECT_TRUE(fs::is_directory(m_folder / marker_name(m_own_pid)));
}

TEST_F(CrashTrackingTest, FailsWithTheTextOfTheStorageFolder)
{
    fs::remove(m_folder);
    // The storage folder becomes a symlink to the temp root, and tracking refuses it with the
    // fixed kStorageNotPrivate text.
    fs::create_directory_symlink(m_temp.path(), m_folder);
    EXPECT_EQ(failure_text(track()), kivo::crash::kStorageNotPrivate);

    // A failed app_data_dir Result is passed through with the prefix "resolve crash report
    // storage: " ahead of its own text.
    EXPECT_EQ(
        failure_text(kivo::crash::start_crash_tracking(CrashTracking { .app_data_dir = kivo::fail("no roaming folder"),
            .process = kivo::crash::current_crash_process(),
            .update_restart_pending = {} })),
        "resolve crash report storage: no roaming folder");
}

TEST(RetireCrashRunMarker, RemovesAMarkerFileOfAnySizeAndNothingElse)
{
    kivo::testing::TempDir temp;
    // An absent marker is not an error, so retiring twice is harmless.
    EXPECT_EQ(failure_text(kivo::crash::retire_crash_run_marker(temp / "absent.active")), "");

    // 300 bytes is over the scan's 256-byte limit, yet an explicit retire still removes it.
    const fs::path large = temp.write("large.active", std::string(300, '1'));
    EXPECT_EQ(failure_text(kivo::crash::retire_crash_run_marker(large)), "");
    EXPECT_FALSE(fs::exists(large));

    fs::create_directory(temp / "folder.active");
    EXPECT_EQ(
        failure_text(kivo::crash::retire_crash_run_marker(temp / "folder.active")), kivo::crash::kMarkerNotRegularFile);
    const fs::path target = temp.write("target", "1\n");
    fs::create_symlink(target, temp / "link.active");
    // A symlink is refused as not a regular file, and its target is not removed through it.
    EXPECT_EQ(
        failure_text(kivo::crash::retire_crash_run_marker(temp / "link.active")), kivo::crash::kMarkerNotRegularFile);
    EXPECT_TRUE(fs::exists(target));

    temp.write("file", "");
    // A path whose parent is a regular file fails with ENOTDIR under the "inspect crash run
    // marker: " prefix, the step that looks at the entry before acting.
    EXPECT_EQ(failure_text(kivo::crash::retire_crash_run_marker(temp / "file" / "x.active")),
        "inspect crash run marker: " + os_error_text(ENOTDIR));
}

TEST(EmptyCrashRunMarker, TruncatesAMarkerFileInPlaceAndNothingElse)
{
    kivo::testing::TempDir temp;
    const fs::path marker = temp.write("desktop-run-7.active", "1700000000123\n");
    // Emptying keeps the same regular file at the path and only drops its content to zero bytes.
    EXPECT_EQ(failure_text(kivo::crash::empty_crash_run_marker(marker)), "");
    EXPECT_TRUE(fs::is_regular_file(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);

    const fs::path target = temp.write("target", "1\n");
    fs::create_symlink(target, temp / "link.active");
    fs::create_directory(temp / "folder.active");
    kivo::testing::make_fifo(temp / "fifo.active");
    const struct {
        const char* name;
        std::string failure;
    } refused[] = {
        { "absent.active", "empty crash run marker: " + os_error_text(ENOENT) },
        { "link.active", "empty crash run marker: " + os_error_text(ELOOP) },
        { "folder.active", "empty crash run marker: " + os_error_text(EISDIR) },
        // No reader: a FIFO is never waited on.
        { "fifo.active", "empty crash run marker: " + os_error_text(ENXIO) },
    };
    for (const auto& c : refused)
        EXPECT_EQ(failure_text(kivo::crash::empty_crash_run_marker(temp / c.name)), c.failure) << c.name;
    // The symlink's target keeps its content, so emptying never truncated through the link.
    EXPECT_EQ(read_file(target), "1\n");
}

TEST(CrashTrackingOfTheApplication, ArmsAtSetUpAndRetiresAtExit)
{
    kivo::testing::TempDir temp;
    kivo::testing::HeadlessApp headless(temp.path());
    const fs::path marker
        = headless.app_data_dir() / "crash-reports" / marker_name(static_cast<std::uint64_t>(::getpid()));

    // The marker path resolves from the app before any tracking starts, and it names this
    // process's real pid.
    ASSERT_EQ(failure_text(kivo::crash::crash_run_marker_path(*headless.app)), "");
    EXPECT_EQ(kivo::crash::crash_run_marker_path(*headless.app).value(), marker);

    ASSERT_EQ(failure_text(kivo::crash::start_crash_tracking(*headless.app, [] { return false; })), "");
    EXPECT_TRUE(fs::is_regular_file(marker));
    // Success is nullopt, not an empty string. Any text returned is a message meant for the user.
    EXPECT_EQ(kivo::crash::retire_current_crash_run_marker(*headless.app), std::nullopt);
    EXPECT_FALSE(fs::exists(marker));
    // Retiring again, or with nothing armed, does nothing and reports nothing.
    EXPECT_EQ(kivo::crash::retire_current_crash_run_marker(*headless.app), std::nullopt);

    // Something that is neither removed nor emptied is told.
    fs::create_directory(marker);
    // Neither removing nor emptying works on a directory, so the message joins both failures with
    // "; " after the user-facing prefix.
    EXPECT_EQ(kivo::crash::retire_current_crash_run_marker(*headless.app),
        "Kivo could not retire its crash marker: " + std::string(kivo::crash::kMarkerNotRegularFile)
            + "; empty crash run marker: " + os_error_text(EISDIR));
    EXPECT_TRUE(fs::is_directory(marker));
    fs::remove(marker);

    // The override makes app data resolution fail. Starting, resolving the marker path and
    // retiring all report that same storage failure, and retire wraps it in its user-facing
    // prefix.
    kivo::testing::HeadlessApp unresolved(temp.path(), { { "app_data_dir", "no roaming folder" } });
    EXPECT_EQ(failure_text(kivo::crash::start_crash_tracking(*unresolved.app, [] { return false; })),
        "resolve crash report storage: no roaming folder");
    EXPECT_EQ(failure_text(kivo::crash::crash_run_marker_path(*unresolved.app)),
        "resolve crash report storage: no roaming folder");
    EXPECT_EQ(kivo::crash::retire_current_crash_run_marker(*unresolved.app),
        "Kivo could not retire its crash marker: resolve crash report storage: no roaming folder");
}

} // namespace
