/*
 * Checks how updater leftover folders in a temp directory are scanned, inspected and removed. The
 * scan sorts each entry whose name matches the leftover pattern into managed or protected. A
 * managed entry is a real folder holding at most eight installer-like regular files of its own
 * version; any other matching entry is protected. Inspection only reports. Cleaning removes
 * managed folders; the age-bounded form keeps only those selected by select_updater_leftovers.
 * Removal works from a previous scan result and must cope with folders that change between the
 * scan and the removal. The helpers write files with raw POSIX calls and set modification times to
 * the nanosecond against the fixed kNow, so the age limits can be tested exactly.
 */
#include "shell/updater_leftovers.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kivo::shell::UpdaterLeftover;
using kivo::shell::UpdateStorageReport;
using kivo::testing::TempDir;
using TimePoint = std::chrono::system_clock::time_point;

// The folder name carries version 1.2.2, and the installer name carries the same version, which is
// what lets the installer count as belonging to this folder.
constexpr std::string_view kFolder = "Kivo-1.2.2-updater-Ab3dE9";
constexpr std::string_view kInstaller = "Kivo-1.2.2-installer.exe";
// A fixed "now" passed to the cleaning functions, so ages never depend on the wall clock.
const TimePoint kNow { std::chrono::seconds(1'900'000'000) };
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

void write_file(const fs::path& path, std::string_view contents = "")
{
    // O_TRUNC makes a second write replace the old content. An ASSERT here only leaves this
    // helper; the calling test goes on.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    ::close(fd);
}

void set_modified(const fs::path& path, TimePoint when)
{
    // Splits the time into whole seconds plus leftover nanoseconds. For example, kNow -
    // 3'599'900ms gives tv_sec 1'899'996'400 and tv_nsec 100'000'000; floor keeps tv_nsec within
    // [0, 1e9).
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    timespec times[2];
    times[0].tv_sec = seconds.count();
    times[0].tv_nsec = (since_epoch - seconds).count();
    // Access and modification times are set to the same value.
    times[1] = times[0];
    // AT_SYMLINK_NOFOLLOW stamps a link itself rather than its target.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

bool present(const fs::path& path)
{
    // symlink_status counts a link as present without following it, so a dangling link is still
    // seen.
    return fs::exists(fs::symlink_status(path));
}

// The leftover the updater leaves: its folder with one five-byte installer, modified long ago.
fs::path make_leftover(const fs::path& temp, std::string_view name = kFolder, std::string_view installer = kInstaller)
{
    const fs::path folder = temp / name;
    fs::create_directory(folder);
    write_file(folder / installer, "12345");
    // Dated 24 hours before kNow, so any max age up to 86400 seconds lets it be removed.
    set_modified(folder, kNow - 24h);
    return folder;
}

// Returns names in the order the directory iterator yields them; the removal test relies on this
// to know which files come before an intruder.
std::vector<std::string> listing_order(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().native());
    return names;
}

TEST(LeftoverName, FollowsTheUpdaterNamingExactly)
{
    struct Case {
        std::string name;
        std::optional<std::string> version;
    };
    // The version is the text between the prefix and the first "-updater-". It must start with a
    // digit, be non-empty and use only characters like those shown. The suffix must be 6 to 32
    // ASCII letters or digits: five letters fail, 32 pass and 33 fail. Case matters, and so do
    // stray bytes that are not UTF-8.
    const std::vector<Case> cases {
        { "Kivo-1.2.1-updater-a1B2c3", "1.2.1" },
        { "Kivo-1.2.1-beta.1-updater-x9y8z7", "1.2.1-beta.1" },
        { "Kivo-2+build.7-updater-ABCDEF", "2+build.7" },
        { "Kivo-1.0-updater-abcdef-updater-x", std::nullopt }, // the first marker splits
        { "Kivo-1.0-updaterx-updater-abcdef", "1.0-updaterx" },
        { "Kivo-1-updater-" + std::string(32, 'z'), "1" },
        { "Kivo-1-updater-" + std::string(33, 'z'), std::nullopt },
        { "Kivo-1.2.1-updater-abcde", std::nullopt },
        { "Kivo-1.2.1-updater-abc", std::nullopt },
        { "kivo-1.2.1-updater-a1b2c3", std::nullopt },
        { "Kivo-beta-updater-a1b2c3", std::nullopt },
        { "Kivo-1.2.1-updater-a1b2c3-x", std::nullopt },
        { "Kivo-1.2.1-Updater-a1b2c3", std::nullopt },
        { "Kivo--updater-a1b2c3", std::nullopt },
        { "Kivo-1_2-updater-a1b2c3", std::nullopt },
        { "Kivo-1.2.1-updater-a1b2c\xC3\xA9", std::nullopt },
        { "Kivo-1\xFF-updater-a1b2c3", std::nullopt },
        { "Kivo-1.2.1-updater-a1b2c3\xFF", std::nullopt },
        { "Kivo-", std::nullopt },
        { "Kivo", std::nullopt },
        { "XKivo-1.2.1-updater-a1b2c3", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto version = kivo::shell::leftover_version(c.name);
        ASSERT_EQ(version.has_value(), c.version.has_value());
        if (version) {
            EXPECT_EQ(*version, *c.version);
        }

        // In a real folder: a qualifying empty folder is managed, any other is not counted at all.
        TempDir temp;
        // Each name is also tried as an empty directory. A qualifying empty folder is managed,
        // while a name that does not qualify is counted neither as managed nor as protected.
        fs::create_directory(temp / c.name);
        const auto report = kivo::shell::scan_desktop_update_storage(temp.path()).report;
        EXPECT_EQ(report.managed_entries, c.version ? 1u : 0u);
        EXPECT_EQ(report.protected_entries, 0u);
    }
}

TEST(UpdateStorageScan, TellsManagedLeftoversFromLookAlikes)
{
    using Fill = std::function<void(const fs::path& folder)>;
    struct Case {
        const char* label;
        Fill fill;
        bool managed;
        std::uint64_t bytes;
    };
    // The i-th file gets i + 1 bytes, so the expected sums are easy to check: msi plus zip is 1 +
    // 2 = 3, and eight installers give 1 + … + 8 = 36.
    const auto files = [](std::vector<std::string> names) {
        return [names](const fs::path& folder) {
            for (std::size_t i = 0; i < names.size(); ++i)
                write_file(folder / names[i], std::string(i + 1, 'x'));
        };
    };
    // Each generated name carries the folder's version, so only the count decides the outcome.
    const auto installers = [&](int count) {
        std::vector<std::string> names;
        for (int i = 1; i <= count; ++i)
            names.push_back("Kivo-1.2.2-part" + std::to_string(i) + ".exe");
        return files(names);
    };
    // An installer name must carry the folder's version and end in .exe, .msi or .zip, in any
    // letter case. Any other name, a name that is not UTF-8, a subfolder, a link, a FIFO, or more
    // than eight files makes the whole folder protected, and its bytes go uncounted. An empty
    // folder is managed with 0 bytes.
    const std::vector<Case> cases {
        { "the installer alone", files({ std::string(kInstaller) }), true, 1 },
        { "setup.exe", files({ "setup.exe" }), false, 0 },
        { "another version", files({ "Kivo-1.2.1-installer.exe" }), false, 0 },
        { "a text file after the extension", files({ "Kivo-1.2.2-installer.exe.txt" }), false, 0 },
        { "an upper-case extension", files({ "Kivo-1.2.2-installer.EXE" }), true, 1 },
        { "msi and zip archives", files({ "Kivo-1.2.2.msi", "Kivo-1.2.2-full.ZiP" }), true, 3 },
        { "a lower-case product name", files({ "kivo-1.2.2-installer.exe" }), false, 0 },
        { "no extension", files({ "Kivo-1.2.2-installer" }), false, 0 },
        { "a name that is not UTF-8", files({ "Kivo-1.2.2-\xFF.exe" }), false, 0 },
        { "nothing at all", [](const fs::path&) {}, true, 0 },
        { "eight installers", installers(8), true, 36 },
        { "nine installers", installers(9), false, 0 },
        { "a folder named like an installer", [](const fs::path& folder) { fs::create_directory(folder / kInstaller); },
            false, 0 },
        { "a link named like an installer",
            [](const fs::path& folder) {
                write_file(folder / "Kivo-1.2.2-real.exe", "x");
                fs::create_symlink(folder / "Kivo-1.2.2-real.exe", folder / kInstaller);
            },
            false, 0 },
        { "a FIFO named like an installer",
            [](const fs::path& folder) { ASSERT_EQ(::mkfifo((folder / kInstaller).c_str(), 0600), 0); }, false, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir temp;
        const fs::path folder = temp / kFolder;
        fs::create_directory(folder);
        c.fill(folder);
        // A recent time, so the scan is shown to ignore age while still recording the time in
        // `modified`.
        set_modified(folder, kNow - 10s);

        const auto scan = kivo::shell::scan_desktop_update_storage(temp.path());
        EXPECT_TRUE(scan.report.scan_complete);
        EXPECT_EQ(scan.report.managed_entries, c.managed ? 1u : 0u);
        // Every matching folder is counted exactly once, as either managed or protected.
        EXPECT_EQ(scan.report.protected_entries, c.managed ? 0u : 1u);
        EXPECT_EQ(scan.report.managed_bytes, c.bytes);
        ASSERT_EQ(scan.leftovers.size(), c.managed ? 1u : 0u);
        if (c.managed) {
            EXPECT_EQ(scan.leftovers[0].path, folder);
            EXPECT_EQ(scan.leftovers[0].bytes, c.bytes);
            EXPECT_EQ(scan.leftovers[0].modified, kNow - 10s);
        }
    }
}

// One managed leftover among look-alikes that must survive every cleaning.
struct MixedTempFolder {
    TempDir temp;
    fs::path managed;
    fs::path protected_folder;
    fs::path plain_file;
    fs::path link;
    fs::path link_target_installer;
    fs::path unrelated;

    MixedTempFolder()
    {
        managed = make_leftover(temp.path());
        protected_folder = make_leftover(temp.path(), "Kivo-1.2.3-updater-Zz9Yy8", "setup.exe");
        plain_file = temp / "Kivo-1.2.4-updater-plain1";
        write_file(plain_file, "12345");
        // "elsewhere" is built like a leftover, but its name does not match, so only the link
        // leads to it; its installer must survive because the link is never followed.
        make_leftover(temp.path(), "elsewhere", "Kivo-1.2.5-installer.exe");
        link_target_installer = temp / "elsewhere" / "Kivo-1.2.5-installer.exe";
        link = temp / "Kivo-1.2.5-updater-linked";
        fs::create_directory_symlink(temp / "elsewhere", link);
        unrelated = temp / "notes.txt";
        write_file(unrelated, "keep");
    }

    // Confirms that every look-alike, and the installer behind the link, survived.
    void expect_look_alikes_untouched() const
    {
        EXPECT_TRUE(fs::exists(protected_folder / "setup.exe"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(plain_file)));
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_TRUE(fs::exists(link_target_installer));
        EXPECT_TRUE(fs::exists(unrelated));
    }
};

TEST(CleanDesktopUpdateStorage, RemovesTheManagedLeftoverAndNothingElse)
{
    MixedTempFolder fixture;
    const auto report = kivo::shell::clean_desktop_update_storage(fixture.temp.path(), kNow);

    EXPECT_FALSE(present(fixture.managed));
    fixture.expect_look_alikes_untouched();
    // Managed counts describe what remains after cleaning, so they are 0. The removed folder shows
    // up as removedEntries 1 with its 5 bytes. The keys are written in a fixed order.
    EXPECT_EQ(report.to_json_text(),
        R"({"supported":true,"directory":")" + fixture.temp.path().native()
            + R"(","managedEntries":0,"managedBytes":0,"protectedEntries":3,)"
              R"("removedEntries":1,"reclaimedBytes":5,"failedEntries":0,"scanComplete":true})");
}

TEST(InspectDesktopUpdateStorage, ReportsWithoutRemovingAnything)
{
    MixedTempFolder fixture;
    const auto report = kivo::shell::inspect_desktop_update_storage(fixture.temp.path());

    EXPECT_TRUE(fs::exists(fixture.managed / kInstaller));
    fixture.expect_look_alikes_untouched();
    EXPECT_EQ(report.managed_entries, 1u);
    EXPECT_EQ(report.managed_bytes, 5u);
    EXPECT_EQ(report.protected_entries, 3u);
    EXPECT_EQ(report.removed_entries, 0u);
    EXPECT_EQ(report.reclaimed_bytes, 0u);
    EXPECT_EQ(report.failed_entries, 0u);
    EXPECT_TRUE(report.scan_complete);
}

TEST(UpdateStorageScan, NeitherCountsNorTouchesWhatAnotherAccountLeft)
{
    // Handing files to another account needs chown, which only root may do, so the test is skipped
    // otherwise.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can leave an entry owned by another account";
    TempDir temp;
    const auto theirs = make_leftover(temp.path());
    // The installer and its folder are both given to another account, so the scan treats that
    // folder as not ours.
    const uid_t nobody = 65534;
    ASSERT_EQ(::chown((theirs / kInstaller).c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(theirs.c_str(), nobody, nobody), 0);
    const auto ours = make_leftover(temp.path(), "Kivo-1.2.3-updater-Zz9yX8", "Kivo-1.2.3-setup.zip");

    // After each cleaning nothing is left to count: the other account's folder is not even protected.
    const std::string untouched = R"("managedEntries":0,"managedBytes":0,"protectedEntries":0,)";
    const auto inspected = kivo::shell::inspect_desktop_update_storage(temp.path());
    // Only our folder is counted; the other account's folder is not even counted as protected.
    EXPECT_EQ(inspected.managed_entries, 1u);
    EXPECT_EQ(inspected.protected_entries, 0u);
    // The startup sweep removes our day-old leftover and reclaims its 5 bytes.
    const auto swept
        = kivo::shell::clean_updater_leftovers(temp.path(), kivo::shell::kStartupLeftoverMaxAgeSeconds, kNow);
    EXPECT_NE(swept.to_json_text().find(untouched + R"("removedEntries":1,"reclaimedBytes":5,"failedEntries":0,)"),
        std::string::npos)
        << swept.to_json_text();
    EXPECT_FALSE(present(ours));
    // A second, full cleaning finds nothing left to count and leaves the other account's installer
    // in place.
    const auto cleaned = kivo::shell::clean_desktop_update_storage(temp.path(), kNow);
    EXPECT_NE(cleaned.to_json_text().find(untouched + R"("removedEntries":0,"reclaimedBytes":0,"failedEntries":0,)"),
        std::string::npos)
        << cleaned.to_json_text();
    EXPECT_TRUE(present(theirs / kInstaller));
}

TEST(CleanUpdaterLeftovers, RemovesOnlyLeftoversOldEnoughInWholeSeconds)
{
    struct Case {
        const char* label;
        std::chrono::nanoseconds modified_before_now;
        std::uint64_t max_age;
        bool removed;
    };
    // Age is measured in whole seconds with the fraction dropped, and a leftover goes when its age
    // is at least max_age. So 3599.9 s counts as 3599 and is kept, while 3600.5 s counts as 3600
    // and goes. A time in the future is kept unless max_age is 0, and a max_age of 0 removes
    // everything.
    const std::vector<Case> cases {
        { "3599 s old", 3599s, 3600, false },
        { "3599.9 s old: the fraction is dropped", 3'599'900ms, 3600, false },
        { "3600 s old", 3600s, 3600, true },
        { "3600.5 s old", 3'600'500ms, 3600, true },
        { "modified just now, age 1", 0s, 1, false },
        { "modified just now, age 0", 0s, 0, true },
        { "in the future", -10s, 3600, false },
        { "in the future, age 0", -10s, 0, true },
        { "one nanosecond in the future, age 1", -1ns, 1, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir temp;
        const fs::path folder = make_leftover(temp.path());
        set_modified(folder, kNow - c.modified_before_now);

        const auto report = kivo::shell::clean_updater_leftovers(temp.path(), c.max_age, kNow);
        EXPECT_EQ(present(folder), !c.removed);
        EXPECT_EQ(report.removed_entries, c.removed ? 1u : 0u);
        EXPECT_EQ(report.reclaimed_bytes, c.removed ? 5u : 0u);
        // managed_entries counts what is still left after cleaning.
        EXPECT_EQ(report.managed_entries, c.removed ? 0u : 1u);
        EXPECT_EQ(report.failed_entries, 0u);
        EXPECT_TRUE(report.scan_complete);
    }
}

TEST(CleanUpdaterLeftovers, KeepsALeftoverWithoutATimeUnlessEveryAgeGoes)
{
    // The first leftover has no modification time. It is selected only when max_age is 0; the
    // second, 2 hours old, passes a 3600-second limit.
    const std::vector<UpdaterLeftover> leftovers { { .path = "/nowhere/a" },
        { .path = "/nowhere/b", .modified = kNow - 2h } };
    const auto aged = kivo::shell::select_updater_leftovers(leftovers, 3600, kNow);
    ASSERT_EQ(aged.size(), 1u);
    EXPECT_EQ(aged[0].path, "/nowhere/b");
    EXPECT_EQ(kivo::shell::select_updater_leftovers(leftovers, 0, kNow).size(), 2u);
}

TEST(UpdateStorageScan, ExaminesAtMostTheEntryLimit)
{
    // Tries exactly the limit and one entry past it. Examination stops at the limit, and the scan
    // is complete only when no entry was left unexamined.
    for (const std::size_t count : { kivo::shell::kLeftoverScanEntryLimit, kivo::shell::kLeftoverScanEntryLimit + 1 }) {
        SCOPED_TRACE(count);
        TempDir temp;
        // Qualifying names on plain files: each one examined counts as protected.
        for (std::size_t i = 0; i < count; ++i)
            write_file(temp / ("Kivo-1.0-updater-f" + std::to_string(100000 + i)));

        const auto report = kivo::shell::scan_desktop_update_storage(temp.path()).report;
        EXPECT_EQ(report.protected_entries, kivo::shell::kLeftoverScanEntryLimit);
        EXPECT_EQ(report.scan_complete, count == kivo::shell::kLeftoverScanEntryLimit);
    }
}

TEST(UpdateStorageScan, ReportsAnUnlistableFolderAsIncomplete)
{
    TempDir temp;
    write_file(temp / "file");
    // A missing path and a regular file both fail to list. Inspection and cleaning then report all
    // counts as 0 with scanComplete false, while supported stays true.
    for (const fs::path& folder : { temp / "missing", temp / "file" }) {
        SCOPED_TRACE(folder);
        for (const auto& report : { kivo::shell::inspect_desktop_update_storage(folder),
                 kivo::shell::clean_desktop_update_storage(folder, kNow) }) {
            EXPECT_EQ(report.to_json_text(),
                R"({"supported":true,"directory":")" + folder.native()
                    + R"(","managedEntries":0,"managedBytes":0,"protectedEntries":0,)"
                      R"("removedEntries":0,"reclaimedBytes":0,"failedEntries":0,"scanComplete":false})");
        }
    }
}

TEST(UpdateStorageReport, WritesItsNineMembersInOrderAsCompactJson)
{
    struct Case {
        UpdateStorageReport report;
        std::string json;
    };
    const std::vector<Case> cases {
        { { .supported = true,
              .directory = "/tmp/x",
              .managed_entries = 1,
              .managed_bytes = 5,
              .protected_entries = 2,
              .removed_entries = 3,
              .reclaimed_bytes = kMax,
              .failed_entries = 4,
              .scan_complete = false },
            R"({"supported":true,"directory":"/tmp/x","managedEntries":1,"managedBytes":5,"protectedEntries":2,)"
            R"("removedEntries":3,"reclaimedBytes":18446744073709551615,"failedEntries":4,"scanComplete":false})" },
        { { .directory = "a\"b\\c\x01/\xC3\xA9" },
            R"({"supported":true,"directory":"a\"b\\c\u0001/)"
            "\xC3\xA9"
            R"(","managedEntries":0,"managedBytes":0,"protectedEntries":0,)"
            R"("removedEntries":0,"reclaimedBytes":0,"failedEntries":0,"scanComplete":true})" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.report.to_json_text(), c.json);
        // The JSON value, when dumped, must match the text form byte for byte.
        EXPECT_EQ(c.report.to_json().dump(), c.json);
    }
}

TEST(UpdateStorageReport, ReplacesBytesThatAreNotUtf8InTheDirectory)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        std::string text;
    };
    // Bytes that are not valid UTF-8 become U+FFFD. A valid but cut-off prefix gets one
    // replacement, so the two bytes in "cut" give one, while each byte of a surrogate, overlong or
    // out-of-range sequence gets its own. A four-byte sequence cut off at the end gives one
    // replacement.
    const std::vector<Case> cases {
        { "plain", "plain" },
        { "bad\xFF\xFE", "bad" + fffd + fffd },
        { "cut\xE2\x82x", "cut" + fffd + "x" }, // one replacement for a cut-off sequence
        { "surrogate\xED\xA0\x80", "surrogate" + fffd + fffd + fffd },
        { "overlong\xC0\xAF", "overlong" + fffd + fffd },
        { "beyond\xF4\x90\x80\x80", "beyond" + fffd + fffd + fffd + fffd },
        { "valid\xC3\xA9\xF0\x9F\x98\x80", "valid\xC3\xA9\xF0\x9F\x98\x80" },
        { "end\xF0\x9F\x98", "end" + fffd },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir parent;
        const fs::path temp = parent / c.name;
        fs::create_directory(temp);
        // The bad bytes are in the scanned directory's own name; the leftover inside it is still
        // found, and only the reported text is replaced.
        make_leftover(temp);

        const auto report = kivo::shell::inspect_desktop_update_storage(temp);
        EXPECT_EQ(report.directory, (parent.path() / c.text).native());
        EXPECT_EQ(report.managed_entries, 1u);
        // The replaced text appears verbatim in the JSON.
        EXPECT_NE(report.to_json_text().find(report.directory), std::string::npos);
    }
}

TEST(RemoveUpdaterLeftovers, StopsAtTheFirstItemThatIsNoLongerAFileLeavingWhatFollows)
{
    struct Case {
        const char* label;
        std::function<void(const fs::path& intruder, const fs::path& outside)> add;
    };
    const std::vector<Case> cases {
        { "a subfolder", [](const fs::path& intruder, const fs::path&) { fs::create_directory(intruder); } },
        { "a link", [](const fs::path& intruder, const fs::path& outside) { fs::create_symlink(outside, intruder); } },
        { "a FIFO", [](const fs::path& intruder, const fs::path&) { ASSERT_EQ(::mkfifo(intruder.c_str(), 0600), 0); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir temp;
        const fs::path folder = temp / kFolder;
        fs::create_directory(folder);
        const fs::path outside = temp / "outside.exe";
        write_file(outside, "keep");
        // Eight files, the most a managed folder may hold; the intruder is added only after the
        // scan has accepted the folder.
        const std::vector<std::string> early { "Kivo-1.2.2-a.exe", "Kivo-1.2.2-b.exe", "Kivo-1.2.2-c.exe",
            "Kivo-1.2.2-d.exe" };
        const std::vector<std::string> late { "Kivo-1.2.2-e.exe", "Kivo-1.2.2-f.exe", "Kivo-1.2.2-g.exe",
            "Kivo-1.2.2-h.exe" };
        for (const auto& name : early)
            write_file(folder / name, "x");
        for (const auto& name : late)
            write_file(folder / name, "x");
        const auto scan = kivo::shell::scan_desktop_update_storage(temp.path());
        ASSERT_EQ(scan.leftovers.size(), 1u);

        // After the scan the intruder appears, with files recreated after it: wherever the
        // system lists new entries, some files come before it and some after. Among names
        // try until it is listed neither first nor last.
        std::vector<std::string> order;
        std::size_t position = 0;
        // Listing order depends on the file system. The late files are removed and written again
        // after the intruder, and up to 64 intruder names are tried until one is listed with files
        // both before and after it. If no name works, order is left empty.
        for (int attempt = 0; attempt < 64; ++attempt) {
            const std::string intruder = "Kivo-1.2.2-intruder" + std::to_string(attempt) + ".exe";
            for (const auto& name : late)
                fs::remove(folder / name);
            c.add(folder / intruder, outside);
            for (const auto& name : late)
                write_file(folder / name, "x");
            order = listing_order(folder);
            // The intruder's index in the listing; the loop stops once at least one entry comes
            // before it and one after it.
            position = static_cast<std::size_t>(std::ranges::find(order, intruder) - order.begin());
            if (position > 0 && position + 1 < order.size())
                break;
            fs::remove(folder / intruder);
            order.clear();
        }
        ASSERT_FALSE(order.empty()) << "no intruder name lands between files";

        // Removal deletes in listing order and stops at the intruder. That gives one failed entry
        // and nothing removed or reclaimed. The folder stays, and the target of a link is left
        // untouched.
        const auto removal = kivo::shell::remove_updater_leftovers(temp.path(), scan.leftovers);
        EXPECT_EQ(removal.failed_entries, 1u);
        EXPECT_EQ(removal.removed_entries, 0u);
        EXPECT_EQ(removal.reclaimed_bytes, 0u);
        EXPECT_TRUE(fs::is_directory(folder));
        EXPECT_TRUE(fs::exists(outside));
        for (std::size_t i = 0; i < order.size(); ++i) {
            SCOPED_TRACE(order[i]);
            // Files listed before the intruder are gone; the intruder and everything after it
            // remain.
            EXPECT_EQ(present(folder / order[i]), i >= position);
        }
    }
}

TEST(RemoveUpdaterLeftovers, NeverFollowsAFolderSwappedAfterTheScan)
{
    struct Case {
        const char* label;
        bool link;
    };
    // After the scan, the scanned folder is moved away and its name now leads to other content,
    // either through a link or as a new folder. Removal must fail for that entry and delete
    // nothing, whether in the new content or in the moved original.
    for (const Case c : { Case { "swapped for a link", true }, Case { "swapped for another folder", false } }) {
        SCOPED_TRACE(c.label);
        TempDir temp;
        const fs::path folder = make_leftover(temp.path());
        const auto scan = kivo::shell::scan_desktop_update_storage(temp.path());
        ASSERT_EQ(scan.leftovers.size(), 1u);

        fs::rename(folder, temp / "moved");
        const fs::path bait = c.link ? temp / "bait" : folder;
        fs::create_directory(bait);
        write_file(bait / kInstaller, "precious");
        write_file(bait / "Kivo-1.2.2-other.msi", "precious");
        if (c.link)
            fs::create_directory_symlink(bait, folder);

        const auto removal = kivo::shell::remove_updater_leftovers(temp.path(), scan.leftovers);
        EXPECT_EQ(removal.failed_entries, 1u);
        EXPECT_EQ(removal.removed_entries, 0u);
        EXPECT_TRUE(fs::exists(bait / kInstaller));
        EXPECT_TRUE(fs::exists(bait / "Kivo-1.2.2-other.msi"));
        EXPECT_TRUE(fs::exists(temp / "moved" / kInstaller));
        EXPECT_EQ(fs::is_symlink(folder), c.link);
    }
}

TEST(RemoveUpdaterLeftovers, DeletesFilesAddedAfterTheScanWithTheOthers)
{
    TempDir temp;
    const fs::path folder = make_leftover(temp.path());
    const auto scan = kivo::shell::scan_desktop_update_storage(temp.path());
    // A file with a name that is not an installer, added after the scan, is still deleted along
    // with its folder.
    write_file(folder / "late-arrival.bin", "123456789");

    const auto removal = kivo::shell::remove_updater_leftovers(temp.path(), scan.leftovers);
    EXPECT_EQ(removal.removed_entries, 1u);
    // Reclaimed bytes come from the scan, 5, not from the 14 bytes actually present.
    EXPECT_EQ(removal.reclaimed_bytes, 5u); // the size the scan measured
    EXPECT_FALSE(present(folder));
}

// A sparse file as large as the file system allows, or nothing when it refuses.
bool make_huge_file(const fs::path& path)
{
    // ftruncate to the largest off_t makes a sparse file of that size; false means the open or the
    // resize was refused.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool sized = ::ftruncate(fd, std::numeric_limits<off_t>::max()) == 0;
    ::close(fd);
    return sized;
}

TEST(CleanUpdaterLeftovers, SaturatesByteSumsInsteadOfWrapping)
{
    // Only tmpfs holds files near 2^63 bytes; sparse ones take no memory.
    std::string pattern = "/dev/shm/kivo-test-XXXXXX";
    // mkdtemp replaces the Xs in place, which is why the name goes through a writable std::string
    // buffer.
    if (!::mkdtemp(pattern.data()))
        GTEST_SKIP() << "no /dev/shm";
    const fs::path temp = pattern;
    // The destructor removes the directory on every way out, including skips and failed
    // assertions.
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove_all(path); }
    } cleanup { temp };

    // Two folders, each holding three files near 2^63 bytes. Three of them exceed 2^64 - 1, so
    // each folder's sum saturates at kMax, and so does the total for both folders.
    for (const std::string_view name : { "Kivo-1.0-updater-aaaaaa", "Kivo-1.0-updater-bbbbbb" }) {
        fs::create_directory(temp / name);
        for (const std::string_view installer : { "Kivo-1.0-a.exe", "Kivo-1.0-b.exe", "Kivo-1.0-c.exe" })
            if (!make_huge_file(temp / name / installer))
                GTEST_SKIP() << "the file system refuses files near 2^63 bytes";
    }

    const auto scan = kivo::shell::scan_desktop_update_storage(temp);
    ASSERT_EQ(scan.leftovers.size(), 2u);
    EXPECT_EQ(scan.leftovers[0].bytes, kMax);
    EXPECT_EQ(scan.leftovers[1].bytes, kMax);
    EXPECT_EQ(scan.report.managed_bytes, kMax);

    // A max age of 0 removes both folders whatever their times, and the reclaimed total stays at
    // kMax instead of wrapping.
    const auto report = kivo::shell::clean_updater_leftovers(temp, 0, kNow);
    EXPECT_EQ(report.removed_entries, 2u);
    EXPECT_EQ(report.reclaimed_bytes, kMax);
    EXPECT_EQ(report.managed_entries, 0u);
}

} // namespace
