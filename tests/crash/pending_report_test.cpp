/*
 * Tests the pending crash report: the exact serialised bytes and escapes, what the reader accepts
 * and the error texts it gives, the size and file-type limits, write failures that keep the old
 * report, removal of stale staged files, checks on the storage folder, and the discard and show
 * commands. The last test starts a separate writer program again and again and SIGKILLs it at
 * random moments, then checks that the report on disk is always one whole version. The fixture
 * builds the same app-data layout under a fresh temporary folder for each test.
 */
#include "crash/pending_report.h"

#include "crash_test_support.h"
#include "platform/os_error.h"
#include "sample_drafts.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using kivo::crash::DesktopCrashDraft;
using kivo::platform::os_error_text;
using kivo::testing::bytes_of;
using kivo::testing::failure_text;
using kivo::testing::read_file;
using kivo::testing::sample_draft;
using kivo::testing::staged_files_in;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Members initialise in declaration order, so each path is built from the one above it and the
// temporary folder exists first.
class PendingCrashReport : public ::testing::Test {
protected:
    // The folder is created up front so tests can write straight into it with `m_temp.write`.
    PendingCrashReport() { fs::create_directories(m_folder); }

    kivo::testing::TempDir m_temp;
    // The relative paths that tests pass to `m_temp.write` spell out these same joined paths, so
    // both must change together.
    fs::path m_app_data = m_temp / "config" / "com.orvetta.kivo";
    fs::path m_folder = m_app_data / "crash-reports";
    fs::path m_report = m_folder / "pending-crash-report.json";
};

TEST_F(PendingCrashReport, WritesCompactJsonInDeclaredKeyOrderWithOnlyTheRequiredEscapes)
{
    DesktopCrashDraft draft = sample_draft("q\" b\\ /\b\t\n\f\r\x01\x1f\x7f \xC3\xA9\xF0\x9F\x99\x82");
    draft.fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    draft.context = { "", "a\"b" };
    // Comparing with "" makes a failure print the writer's error text.
    ASSERT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, draft)), "");

    const std::string expected
        = R"({"reportVersion":1,"consentVersion":1,"appVersion":"1.2.1","platform":"windows","arch":"x86_64",)"
          R"("kind":"renderer_exception","occurredAtMs":1700000000123,)"
          R"("fingerprint":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
          R"("summary":"q\" b\\ /\b\t\n\f\r\u0001\u001f)"
          "\x7f \xC3\xA9\xF0\x9F\x99\x82"
          R"(","context":["","a\"b"]})";
    // The output has no white space and the keys follow the order in which the fields are
    // declared.
    EXPECT_EQ(read_file(m_report), expected);
    // A successful write leaves no staged temporary file behind.
    EXPECT_THAT(staged_files_in(m_folder), ::testing::IsEmpty());

    // The result wraps an optional, and `value()` opens it; reading back must give a draft equal
    // to the one written.
    auto read = kivo::crash::read_pending_crash_report(m_report);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->value(), draft);

    draft.context.clear();
    // An empty context still serialises, as an empty array.
    EXPECT_THAT(bytes_of(draft), ::testing::EndsWith(R"(,"context":[]})"));
}

TEST_F(PendingCrashReport, RefusesTextThatIsNotUtf8)
{
    const auto written = kivo::crash::write_pending_crash_report(m_report, sample_draft("bad \xFF byte"));
    // Serialisation fails on the bad byte before any file is created, so the report must not
    // exist.
    EXPECT_THAT(failure_text(written), StartsWith("serialize crash report: "));
    EXPECT_FALSE(fs::exists(m_report));
}

// Expected digests computed apart from this code, e.g. printf 'a\0bc\0' | sha256sum (checked
// with od -c) and Python's hashlib.sha256(b''.join(p.encode() + b'\0' for p in parts)).
TEST(CrashFingerprint, MatchesIndependentlyComputedDigests)
{
    struct Case {
        std::vector<std::string_view> parts;
        std::string digest;
    };
    // The cases "abc" and "a","bc" join to the same letters yet give different digests, so the
    // part boundaries count. The last case shows that an empty final part still changes the
    // digest.
    const std::vector<Case> cases = {
        { { "abc" }, "dc1114cd074914bd872cc1f9a23ec910ea2203bc79779ab2e17da25782a624fc" },
        { { "a", "bc" }, "aa795aa4bbb6117911ef062e271bcb05ccfd58ea439da7d46a44e3a3fcefa790" },
        { { "unclean_exit", "1.2.1", "windows", "x86_64" },
            "ab0deaaac866f731e9a0c8493ed0f7571138fe91a0582921a09b0a4e9c93488e" },
        { { "renderer_exception", "1.2.1", "windows", "x86_64", "TypeErrorxisundefined", "App,Component,PanelChart" },
            "bf2ab8b841b0098922a8df256c7b64e0cb86aca61e7e3761bce62f0ba4c68343" },
        { { "renderer_exception", "1.2.1", "windows", "x86_64", "Error", "" },
            "366b675b3d035f4c77468b0e17f09306bd931b4d691714fa295b5a7a8dece40b" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(kivo::crash::crash_fingerprint(c.parts), c.digest) << c.parts.front();
}

TEST(PendingCrashReportReader, AcceptsAnyKeyOrderExtraKeysAndTheArrayForm)
{
    const std::string fingerprint(64, 'a');
    DesktopCrashDraft expected = sample_draft("s");
    expected.fingerprint = fingerprint;

    // With the enclosing object, 127 brackets reach exactly 128 levels and are accepted. The
    // malformed-file test adds one more level, for 129, and is refused.
    const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
    struct Case {
        std::string name;
        std::string text;
    };
    const std::vector<Case> cases = {
        { "keys in another order with white space",
            " {\n\t\"context\" : [\"App\", \"Panel\"], \"summary\":\"s\", \"fingerprint\":\"" + fingerprint
                + "\",\r\n \"occurredAtMs\":1700000000123, \"kind\":\"renderer_exception\", \"arch\":\"x86_64\","
                  "\"platform\":\"windows\",\"appVersion\":\"1.2.1\",\"consentVersion\":1,\"reportVersion\":1 "
                  "}\n\r\t " },
        { "an extra key nested to the depth limit",
            "{\"reportVersion\":1,\"consentVersion\":1,\"appVersion\":\"1.2.1\",\"extra\":" + deepest_allowed
                + ",\"platform\":\"windows\",\"arch\":\"x86_64\",\"kind\":\"renderer_exception\","
                  "\"occurredAtMs\":1700000000123,\"fingerprint\":\""
                + fingerprint + "\",\"summary\":\"s\",\"context\":[\"App\",\"Panel\"],\"more\":{\"a\":null}}" },
        { "the array of the ten values",
            "[1,1,\"1.2.1\",\"windows\",\"x86_64\",\"renderer_exception\",1700000000123,\"" + fingerprint
                + "\",\"s\",[\"App\",\"Panel\"]]" },
    };
    for (const auto& c : cases) {
        // A successful parse gives the draft directly; no "no report" state is possible here.
        auto read = kivo::crash::deserialize_desktop_crash_draft(c.text);
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        EXPECT_EQ(*read, expected) << c.name;
    }

    // Values are only typed, never judged: an unknown version or kind is handed on unchanged.
    auto odd = kivo::crash::deserialize_desktop_crash_draft(
        "[2,255,\"\",\"\",\"\",\"nobody knows\",18446744073709551615,\"not hex\",\"\",[]]");
    ASSERT_TRUE(odd.has_value()) << odd.error();
    EXPECT_EQ(odd->report_version, 2);
    EXPECT_EQ(odd->consent_version, 255);
    EXPECT_EQ(odd->kind, "nobody knows");
    EXPECT_EQ(odd->occurred_at_ms, 18446744073709551615ull);
}

TEST_F(PendingCrashReport, RefusesAMalformedFileWithTheReadersDescription)
{
    const std::string good = bytes_of(sample_draft("s"));
    // Replaces the first match in the good text. `EXPECT_NE` reports a missing pattern, because
    // `replace` at `npos` would throw `std::out_of_range`.
    const auto with = [&](std::string_view from, std::string_view to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    struct Case {
        std::string name;
        std::string text;
        std::string description;
    };
    // Each description only has to appear as a substring, so texts ending in "column " leave the
    // exact position open. A time of 18446744073709551616 is one past the u64 maximum and is read
    // as a floating-point number, so it is refused by type rather than by range.
    const std::vector<Case> cases = {
        { "a key twice", with("\"arch\"", "\"kind\":\"x\",\"arch\""), "duplicate key \"kind\"" },
        { "a missing key", with(",\"context\":[\"App\",\"Panel\"]", ""), "missing field `context` at line 1, column " },
        { "several missing keys", "{}", "missing field `reportVersion`" },
        { "a null text", with("\"summary\":\"s\"", "\"summary\":null"),
            "invalid type: null, expected a string at line 1, column " },
        { "a version of 256", with("\"reportVersion\":1", "\"reportVersion\":256"),
            "invalid value: integer `256`, expected u8" },
        { "a negative version", with("\"consentVersion\":1", "\"consentVersion\":-1"),
            "invalid value: integer `-1`, expected u8" },
        { "a version as a fraction", with("\"reportVersion\":1", "\"reportVersion\":1.0"),
            "invalid type: floating point `1.0`, expected u8" },
        { "a time beyond 64 bits", with("1700000000123", "18446744073709551616"), "invalid type: floating point" },
        { "a context entry that is no text", with("[\"App\",\"Panel\"]", "[\"App\",7]"),
            "invalid type: integer `7`, expected a string" },
        { "a byte order mark", "\xEF\xBB\xBF" + good, "unexpected byte order mark" },
        { "text after the object", good + "x", "syntax error" },
        { "a second value", good + " {}", "syntax error" },
        { "nesting past 128 levels",
            with("\"context\"", "\"x\":" + std::string(128, '[') + std::string(128, ']') + ",\"context\""),
            "nesting deeper than 128 levels" },
        { "an array of nine", "[1,1,\"\",\"\",\"\",\"\",0,\"\",\"\"]",
            "invalid length 9, expected struct DesktopCrashDraft with 10 elements" },
        { "an array of eleven", "[1,1,\"\",\"\",\"\",\"\",0,\"\",\"\",[],1]",
            "invalid length 11, expected struct DesktopCrashDraft with 10 elements" },
        { "a text as the whole file", "\"report\"",
            "invalid type: string \"report\", expected struct DesktopCrashDraft" },
        { "an empty file", "", "syntax error" },
    };
    for (const auto& c : cases) {
        // Every case rewrites the same report file before reading it.
        m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", c.text);
        const auto read = kivo::crash::read_pending_crash_report(m_report);
        EXPECT_THAT(failure_text(read), StartsWith("parse pending crash report: ")) << c.name;
        EXPECT_THAT(failure_text(read), HasSubstr(c.description)) << c.name;
    }
}

TEST_F(PendingCrashReport, ReadsOnlyABoundedRegularFileExaminedWithoutFollowingLinks)
{
    // A missing report is not an error: the answer is an empty optional.
    EXPECT_EQ(kivo::crash::read_pending_crash_report(m_report).value(), std::nullopt);

    // The limit is on the file, so white space after the object fills it to the byte.
    const std::string good = bytes_of(sample_draft("s"));
    // Padding brings the file to exactly the limit, which is accepted. The next write is one byte
    // longer and is refused.
    m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json",
        good + std::string(kivo::crash::kPendingCrashReportLimit - good.size(), ' '));
    EXPECT_EQ(kivo::crash::read_pending_crash_report(m_report).value(), sample_draft("s"));

    m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json",
        good + std::string(kivo::crash::kPendingCrashReportLimit + 1 - good.size(), ' '));
    EXPECT_EQ(failure_text(kivo::crash::read_pending_crash_report(m_report)), kivo::crash::kPendingReportNotBounded);

    fs::remove(m_report);
    const fs::path target = m_temp.write("elsewhere.json", good);
    // The link's target is a good report, yet the link is still refused.
    fs::create_symlink(target, m_report);
    EXPECT_EQ(failure_text(kivo::crash::read_pending_crash_report(m_report)), kivo::crash::kPendingReportNotBounded);

    fs::remove(m_report);
    fs::create_directory(m_report);
    EXPECT_EQ(failure_text(kivo::crash::read_pending_crash_report(m_report)), kivo::crash::kPendingReportNotBounded);

    // A FIFO would block a reader that opened it; it is refused without being opened.
    fs::remove(m_report);
    kivo::testing::make_fifo(m_report);
    EXPECT_EQ(failure_text(kivo::crash::read_pending_crash_report(m_report)), kivo::crash::kPendingReportNotBounded);

    fs::remove(m_report);
    // Here `file` is a regular file used as a folder. Inspecting the path fails with ENOTDIR, and
    // that error is reported with the "inspect" prefix instead of `kPendingReportNotBounded`.
    m_temp.write("config/com.orvetta.kivo/crash-reports/file", "");
    EXPECT_EQ(failure_text(kivo::crash::read_pending_crash_report(m_folder / "file" / "pending-crash-report.json")),
        "inspect pending crash report: " + os_error_text(ENOTDIR));
}

TEST_F(PendingCrashReport, MeasuresTheSizeLimitAfterEscaping)
{
    // Each U+0001 is one byte in memory and six ("\u0001") in the file.
    const std::size_t base = bytes_of(sample_draft("")).size();
    const std::size_t escaped = 2000;
    // Worked size: the serialised form is base + 6·2000 + (16384 − base − 12000) = 16384 bytes,
    // exactly the write limit. `base` already includes the empty summary's quotes.
    const std::string summary = std::string(escaped, '\x01') + std::string(16384 - base - 6 * escaped, 'a');
    ASSERT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, sample_draft(summary))), "");
    const std::string at_limit = read_file(m_report);
    EXPECT_EQ(at_limit.size(), 16384u);
    EXPECT_EQ(kivo::crash::read_pending_crash_report(m_report).value(), sample_draft(summary));

    // Both texts are under 16384 bytes in memory. Serialised, the first is 16385 bytes, and the
    // second is base + 18000.
    for (const std::string& over : { summary + "a", std::string(3000, '\x01') }) {
        EXPECT_LT(over.size(), 16384u);
        EXPECT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, sample_draft(over))),
            kivo::crash::kReportTooLarge);
        // A refused write leaves the report from the successful write unchanged, and stages
        // nothing.
        EXPECT_EQ(read_file(m_report), at_limit);
        EXPECT_THAT(staged_files_in(m_folder), ::testing::IsEmpty());
    }
}

// Lowers the file size limit of this process for a while; a write past it fails with EFBIG.
class FileSizeLimit {
public:
    // SIGXFSZ would terminate the process by default. Ignoring it makes a write past the limit
    // fail with EFBIG instead. Only the soft limit is lowered, so the destructor can raise it
    // back.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_previous_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Restores the limit first, then the signal handler saved by the constructor.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_previous_handler);
    }

private:
    rlimit m_saved {};
    void (*m_previous_handler)(int) = nullptr;
};

TEST_F(PendingCrashReport, KeepsTheOldReportByteIdenticalWhenAWriteFails)
{
    // A fixed pid and clock make the staged name predictable: pid 4242 at 1234 ms gives the name
    // checked below.
    const kivo::crash::CrashProcess process { .pid = 4242,
        .now = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1234)); } };
    const std::string staged_name = ".crash-report-4242-1234.tmp";
    const std::string old_bytes = bytes_of(sample_draft("the old report"));
    m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", old_bytes);
    const DesktopCrashDraft replacement = sample_draft(std::string(400, 'n'));

    // Something of the staged name is never written through.
    fs::create_directory(m_folder / staged_name);
    EXPECT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, replacement, process)),
        "stage crash report: " + os_error_text(EEXIST));
    EXPECT_EQ(read_file(m_report), old_bytes);
    EXPECT_TRUE(fs::is_directory(m_folder / staged_name));
    fs::remove(m_folder / staged_name);

    {
        // The 100-byte limit is below the size of the replacement, whose summary alone is 400
        // bytes, so persisting fails. The scope lifts the limit before the next file operations.
        FileSizeLimit limit(100);
        EXPECT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, replacement, process)),
            "persist crash report: " + os_error_text(EFBIG));
    }
    EXPECT_EQ(read_file(m_report), old_bytes);
    EXPECT_THAT(staged_files_in(m_folder), ::testing::IsEmpty());

    // A folder at the report's name: the move fails and the staged file goes.
    fs::remove(m_report);
    // A directory now stands where the report goes, so the install step fails.
    fs::create_directory(m_report);
    EXPECT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, replacement, process)),
        "install crash report: " + os_error_text(EISDIR));
    EXPECT_TRUE(fs::is_directory(m_report));
    EXPECT_THAT(staged_files_in(m_folder), ::testing::IsEmpty());

    // A bare file name has no parent folder, and the write is refused before any file work.
    EXPECT_EQ(failure_text(kivo::crash::write_pending_crash_report("pending-crash-report.json", replacement)),
        kivo::crash::kReportPathHasNoParent);
}

TEST_F(PendingCrashReport, RemovesTheStagesOfEndedWritersBeforeItStagesItsOwn)
{
    // Ids above any pid range name writers that have ended; process 1 always runs.
    m_temp.write("config/com.orvetta.kivo/crash-reports/.crash-report-4000000001-17.tmp", "killed mid-write");
    m_temp.write("config/com.orvetta.kivo/crash-reports/.crash-report-1-17.tmp", "still being written");
    // Only the staged file of pid 4000000001 is removed. The one of pid 1 is kept.
    ASSERT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, sample_draft("new"))), "");
    EXPECT_EQ(read_file(m_report), bytes_of(sample_draft("new")));
    EXPECT_EQ(staged_files_in(m_folder), std::vector<std::string> { ".crash-report-1-17.tmp" });
}

TEST_F(PendingCrashReport, ReplacesAnExistingReportWhateverItHeld)
{
    // The old content is never parsed, so even text that is not JSON is replaced.
    m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", "not even JSON");
    ASSERT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, sample_draft("new"))), "");
    EXPECT_EQ(read_file(m_report), bytes_of(sample_draft("new")));
}

TEST(CrashReportStorage, IsCreatedOnFirstUseAndMustBeARealDirectory)
{
    kivo::testing::TempDir temp;
    const fs::path app_data = temp / "fresh" / "com.orvetta.kivo";

    // A fresh profile: the command creates the folder and its parents and answers null.
    const auto first = kivo::crash::pending_crash_report(app_data);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(first->is_null());
    EXPECT_TRUE(fs::is_directory(app_data / "crash-reports"));

    // A failed app-data path is passed on with the storage prefix added to its text.
    const auto unresolved = kivo::Result<fs::path>(kivo::fail("no roaming folder"));
    EXPECT_EQ(failure_text(kivo::crash::crash_report_storage_dir(unresolved)),
        "resolve crash report storage: no roaming folder");
    EXPECT_EQ(
        failure_text(kivo::crash::pending_crash_report(unresolved)), "resolve crash report storage: no roaming folder");

    // A link to a good folder, and a file, are refused by every user of the folder.
    const fs::path linked = temp / "linked";
    fs::create_directories(temp / "real");
    fs::create_directories(linked);
    // Here `crash-reports` is a link to a real folder. Under `filed` it is a regular file.
    fs::create_directory_symlink(temp / "real", linked / "crash-reports");
    const fs::path filed = temp / "filed";
    temp.write("filed/crash-reports", "");
    for (const fs::path& bad : { linked, filed }) {
        EXPECT_EQ(failure_text(kivo::crash::crash_report_storage_dir(bad)), kivo::crash::kStorageNotPrivate);
        EXPECT_EQ(failure_text(kivo::crash::pending_crash_report(bad)), kivo::crash::kStorageNotPrivate);
        EXPECT_EQ(failure_text(kivo::crash::discard_pending_crash_report(bad)), kivo::crash::kStorageNotPrivate);
        EXPECT_EQ(failure_text(kivo::crash::write_pending_crash_report(
                      bad / "crash-reports" / "pending-crash-report.json", sample_draft())),
            kivo::crash::kStorageNotPrivate);
    }
    // No user of the folder wrote anything through the link.
    EXPECT_TRUE(fs::is_empty(temp / "real"));

    temp.write("blocked", "");
    // A regular file in the middle of the path makes inspection fail with ENOTDIR.
    EXPECT_EQ(failure_text(kivo::crash::crash_report_storage_dir(temp / "blocked" / "app")),
        "inspect crash report storage: " + os_error_text(ENOTDIR));
}

TEST_F(PendingCrashReport, CommandsAnswerTheReportAndRemoveIt)
{
    // Discarding when there is no report answers null without an error.
    EXPECT_TRUE(kivo::crash::discard_pending_crash_report(m_app_data).value().is_null());

    ASSERT_EQ(failure_text(kivo::crash::write_pending_crash_report(m_report, sample_draft())), "");
    const auto shown = kivo::crash::pending_crash_report(m_app_data);
    ASSERT_TRUE(shown.has_value()) << shown.error();
    // The command answers the report as JSON equal to the serialised draft parsed.
    EXPECT_EQ(*shown, nlohmann::ordered_json::parse(bytes_of(sample_draft())));

    EXPECT_TRUE(kivo::crash::discard_pending_crash_report(m_app_data).value().is_null());
    EXPECT_FALSE(fs::exists(m_report));
    EXPECT_TRUE(kivo::crash::pending_crash_report(m_app_data).value().is_null());

    // A link is removed itself, never what it points at.
    const fs::path target = m_temp.write("target.json", bytes_of(sample_draft()));
    fs::create_symlink(target, m_report);
    // Discard removes the link itself; the target file stays.
    EXPECT_TRUE(kivo::crash::discard_pending_crash_report(m_app_data).value().is_null());
    EXPECT_FALSE(fs::is_symlink(m_report));
    EXPECT_TRUE(fs::exists(target));

    // With a directory at the report's name, discard fails with EISDIR and leaves the directory in
    // place.
    fs::create_directory(m_report);
    EXPECT_EQ(failure_text(kivo::crash::discard_pending_crash_report(m_app_data)),
        "discard pending crash report: " + os_error_text(EISDIR));
    EXPECT_TRUE(fs::is_directory(m_report));
}

// Starts the writer with its standard output on a pipe; answers its pid and the pipe's read end.
std::pair<pid_t, int> start_writer(const fs::path& report)
{
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The `dup2` action still gives the child the
    // write end as its standard output, because `dup2` clears close-on-exec on the new descriptor.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The writer program's path comes from a build-time macro.
    std::string program = KIVO_PENDING_REPORT_WRITER;
    std::string path = report.string();
    char* argv[] = { program.data(), path.data(), nullptr };
    pid_t child = -1;
    const int rc = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0)
        throw std::runtime_error("posix_spawn writer");
    return { child, fds[0] };
}

// One byte of the writer's progress; false when none came within ten seconds.
bool next_progress(int progress)
{
    pollfd entry { progress, POLLIN, 0 };
    char byte = 0;
    // The result is true only when a byte could be read. End-of-file (a read of 0) and a timeout
    // both count as no progress.
    return ::poll(&entry, 1, 10000) == 1 && ::read(progress, &byte, 1) == 1;
}

TEST_F(PendingCrashReport, LeavesTheOldOrTheNewReportWhenItsWriterIsKilledAtAnyPoint)
{
    const std::string old_bytes = bytes_of(sample_draft("the report before the writer"));
    m_temp.write("config/com.orvetta.kivo/crash-reports/pending-crash-report.json", old_bytes);
    // These are the only allowed contents of the report: the old report, or either replacement
    // whole.
    const std::vector<std::string> whole
        = { old_bytes, bytes_of(kivo::testing::replacement_draft(0)), bytes_of(kivo::testing::replacement_draft(1)) };

    // The seed appears in every failure message and in the summary line, so a failing run can be
    // repeated.
    const unsigned seed = std::random_device {}();
    std::mt19937 random(seed);
    // Between 0 and 2 further progress bytes are awaited before the kill.
    std::uniform_int_distribution<int> finished_writes(0, 2);
    std::uniform_real_distribution<double> into_next_write(0.0, 1.0);
    // How long one replacement takes here, learnt from the writers' progress as the rounds go.
    std::chrono::duration<double, std::micro> write_time(1000.0);
    const auto stop_at = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int rounds = 0;
    // The loop stops at 300 rounds or after 20 seconds, whichever comes first.
    while (rounds < 300 && std::chrono::steady_clock::now() < stop_at) {
        const auto [child, progress] = start_writer(m_report);
        bool progressed = next_progress(progress);
        // Let a few replacements finish, then kill at a random point of the next one.
        const int finished = finished_writes(random);
        auto last = std::chrono::steady_clock::now();
        for (int i = 0; progressed && i < finished; ++i) {
            progressed = next_progress(progress);
            const auto at = std::chrono::steady_clock::now();
            // This is a moving average that gives the new sample a quarter of the weight. For
            // example, 1000 µs and a new 2000 µs sample give 1250 µs.
            write_time = (write_time * 3.0 + std::chrono::duration<double, std::micro>(at - last)) / 4.0;
            last = at;
        }
        // The kill lands at a random fraction of one write's time after the last progress byte.
        // When progress stalled, it is sent at once.
        if (progressed)
            std::this_thread::sleep_for(write_time * into_next_write(random));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaping before reading makes sure the writer no longer touches the file.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(progress);
        ASSERT_TRUE(progressed) << "the writer made no progress";
        // Exiting on its own would mean the kill came after the writer had finished, so the round
        // would test nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself with " << WEXITSTATUS(status);
        ++rounds;

        const std::string now = read_file(m_report);
        ASSERT_THAT(whole, ::testing::Contains(now))
            << "torn report after round " << rounds << " (seed " << seed << ")";
        // Whichever version is present must also parse.
        ASSERT_TRUE(kivo::crash::read_pending_crash_report(m_report).has_value());
        if (finished > 0) {
            // When more progress bytes were received after the first, the test expects the old
            // report to be gone.
            ASSERT_NE(now, old_bytes) << "a finished replacement is gone (seed " << seed << ")";
        }
    }
    EXPECT_GT(rounds, 0);
    // Staged files left behind are the kills that landed while a report was being written.
    std::printf("kill test: %d rounds, %zu killed while staging, one write takes about %.0f us (seed %u)\n", rounds,
        staged_files_in(m_folder).size(), write_time.count(), seed);
}

} // namespace
