/*
 * Exercises the guarded reader of the serve discovery file, the pid decoder built on it, the
 * process liveness probe and the atomic file replacement. The bounded reader is driven through
 * DiscoveryReadSeams hooks that run before the open and after the read, so a test can change the
 * file between the reader's checks and see which check catches it. The pid decoder is fed a table
 * of JSON texts and must answer either the decimal pid or an error with a known prefix. Liveness
 * is probed with this process, with impossible ids, and with reaped and unreaped children, while
 * replacement is checked for overwrite, creation, folder targets, missing sources and moves across
 * file systems.
 */
#include "engine/discovery_reader.h"

#include "platform/os_error.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The error text, or "" when the call succeeded.
template <class T> std::string failure_text(const kivo::Result<T>& result)
{
    // Lets Result types other than strings be compared as text, with the empty string meaning
    // success.
    return result ? std::string() : result.error();
}

namespace fs = std::filesystem;
using kivo::engine::DiscoveryReadSeams;
using kivo::engine::read_bounded_discovery_file;
using kivo::engine::read_serve_discovery;
using kivo::platform::os_error_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string error_of(const kivo::Result<std::string>& read)
{
    // Folds both outcomes into one string so a single EXPECT_EQ covers either. Content is wrapped
    // in "(read ...)" so it can never match an error message.
    return read ? "(read " + *read + ")" : read.error();
}

class BoundedDiscoveryReader : public ::testing::Test {
protected:
    kivo::testing::TempDir m_temp;
    // The path the tests write through m_temp.write("serve.json", ...) and hand to the reader.
    fs::path m_file = m_temp / "serve.json";
};

TEST_F(BoundedDiscoveryReader, AnswersAFileOfExactlyTheLimitAndRefusesOneByteMoreWithoutOpeningIt)
{
    // 65536 bytes is accepted in full; the next case adds one byte to cross the limit.
    const std::string limit(65536, 'a');
    m_temp.write("serve.json", limit);
    EXPECT_EQ(read_bounded_discovery_file(m_file).value(), limit);

    m_temp.write("serve.json", limit + "a");
    // The before_open hook never firing shows the size is checked on the path before any open
    // happens.
    bool opened = false;
    const auto read = read_bounded_discovery_file(m_file, DiscoveryReadSeams { .before_open = [&] { opened = true; } });
    EXPECT_EQ(error_of(read), "serve discovery is too large");
    EXPECT_FALSE(opened);
}

TEST_F(BoundedDiscoveryReader, RefusesAFileThatGrewPastTheLimitBeforeItWasOpened)
{
    m_temp.write("serve.json", "{}");
    // The file is 2 bytes when first inspected and 70000 bytes once opened, so only the check made
    // after opening can catch it, and it has its own message.
    const auto read = read_bounded_discovery_file(
        m_file, DiscoveryReadSeams { .before_open = [&] { m_temp.write("serve.json", std::string(70000, ' ')); } });
    EXPECT_EQ(error_of(read), "opened serve discovery is not a bounded regular file");
}

TEST_F(BoundedDiscoveryReader, RefusesWhatIsNoRegularFileInARealDirectory)
{
    m_temp.write("target.json", "{}");
    m_temp.write("plain-file", "x");
    fs::create_directory(m_temp / "folder");
    fs::create_directory(m_temp / "real");
    m_temp.write("real/serve.json", "{}");
    fs::create_symlink(m_temp / "target.json", m_temp / "link.json");
    fs::create_directory_symlink(m_temp / "real", m_temp / "linked-folder");
    // A link to a file is refused rather than followed. A parent that is a link or a plain file is
    // refused as a data directory. Missing entries report the stage plus the errno text, and "/"
    // or "" have no parent to inspect.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        { m_temp / "link.json", "serve discovery must be a regular file" },
        { m_temp / "folder", "serve discovery must be a regular file" },
        { m_temp / "missing.json", "inspect serve discovery: " + os_error_text(ENOENT) },
        { m_temp / "linked-folder" / "serve.json", "Kivo data directory must be a real private directory" },
        { m_temp / "plain-file" / "serve.json", "Kivo data directory must be a real private directory" },
        { m_temp / "no-folder" / "serve.json", "inspect Kivo data directory: " + os_error_text(ENOENT) },
        { "/", "serve discovery has no parent directory" },
        { "", "serve discovery has no parent directory" },
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(error_of(read_bounded_discovery_file(path)), expected) << path;
    // The same file name inside a real directory reads fine, so the refusals above come from the
    // kind of path and not from the name.
    EXPECT_EQ(read_bounded_discovery_file(m_temp / "real" / "serve.json").value(), "{}");
}

// A FIFO must never hang the caller: run the read on its own thread and give it a deadline.
std::string read_with_deadline(const fs::path& path, const DiscoveryReadSeams& seams)
{
    // The promise is shared with the thread so it stays valid if the caller returns after the
    // deadline while the read is still stuck.
    auto done = std::make_shared<std::promise<std::string>>();
    auto answer = done->get_future();
    // The thread takes copies of path and seams because it may outlive this call. It is detached
    // so a blocked read cannot hold up the test.
    std::thread([done, path, seams] { done->set_value(error_of(read_bounded_discovery_file(path, seams))); }).detach();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return "(the read blocked)";
    return answer.get();
}

TEST_F(BoundedDiscoveryReader, RefusesAFifoWithoutBlockingBeforeAndAfterOpening)
{
    // Opening a FIFO for reading waits for a writer, so getting any answer before the deadline
    // shows the pre-open check refused it without opening.
    ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
    EXPECT_EQ(read_with_deadline(m_file, {}), "serve discovery must be a regular file");

    fs::remove(m_file);
    m_temp.write("serve.json", "{}");
    // The regular file passes the first inspection and is then replaced by a FIFO. The open must
    // still return at once, and the check on the opened descriptor must reject it.
    const DiscoveryReadSeams swap_in_fifo { .before_open = [this] {
        fs::remove(m_file);
        // An ASSERT inside the lambda only leaves the lambda; the failure is recorded, but the
        // read still goes on.
        ASSERT_EQ(::mkfifo(m_file.c_str(), 0600), 0);
    } };
    EXPECT_EQ(read_with_deadline(m_file, swap_in_fifo), "opened serve discovery is not a bounded regular file");
}

TEST_F(BoundedDiscoveryReader, RefusesContentThatIsNotUtf8)
{
    // A lone 0xE9 lead byte with no continuation bytes makes the text invalid UTF-8.
    m_temp.write("serve.json", "{\"name\": \"Caf\xE9\"}");
    EXPECT_EQ(
        error_of(read_bounded_discovery_file(m_file)), "read serve discovery: stream did not contain valid UTF-8");
}

TEST_F(BoundedDiscoveryReader, ExaminesTheFileAgainAfterTheRead)
{
    m_temp.write("other.json", "{\"other\": true}");
    fs::create_directory(m_temp / "folder");
    struct Swap {
        std::string name;
        std::function<void()> change;
        std::string expected;
    };
    // Each change runs after the read has finished. A directory, a link or a removed path is
    // caught by the recheck. Rewriting the path with new content still returns the content already
    // read.
    const std::vector<Swap> swaps = {
        { "directory",
            [&] {
                fs::remove(m_file);
                fs::create_directory(m_file);
            },
            "serve discovery changed while reading" },
        { "link",
            [&] {
                fs::remove(m_file);
                fs::create_symlink(m_temp / "other.json", m_file);
            },
            "serve discovery changed while reading" },
        { "removed", [&] { fs::remove(m_file); }, "recheck serve discovery: " + os_error_text(ENOENT) },
        { "another file", [&] { m_temp.write("serve.json", "{\"new\": 1}"); }, "(read {\"old\": 1})" },
    };
    for (const auto& swap : swaps) {
        // remove_all because the previous case may have left a directory at the path.
        fs::remove_all(m_file);
        m_temp.write("serve.json", "{\"old\": 1}");
        EXPECT_EQ(error_of(read_bounded_discovery_file(m_file, DiscoveryReadSeams { .after_read = swap.change })),
            swap.expected)
            << swap.name;
    }
}

struct PidCase {
    std::string text;
    std::string expected; // the pid in decimal, or the start of the error
};

TEST_F(BoundedDiscoveryReader, DecodesThePidOfAServeDiscoveryFile)
{
    const std::string parse = "parse serve discovery: ";
    // The outer object plus 127 arrays makes 128 levels, which is accepted; too_deep makes 129
    // levels and must be refused.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    const std::string too_deep = std::string(128, '[') + std::string(128, ']');
    // The pid must be a JSON integer that fits in 32 unsigned bits: 4294967295 passes, while -5
    // and 4294967296 fail. 0 and 1 decode but are refused as pids. Only the top-level pid counts,
    // other duplicate keys are tolerated, and trailing space, tab, CR or LF is allowed, but a form
    // feed, more data, a NUL or a BOM is not.
    const std::vector<PidCase> cases = {
        { R"({"pid": 4242, "port": 8790, "nested": [[1, [2]], {"a": null}], "n": null, "s": "x"})", "4242" },
        { R"({"inner": {"pid": 5}, "pid": 4242})", "4242" },
        { R"({"pid": 4242, "port": 1, "port": 2})", "4242" },
        { R"({"pid": 4294967295})", "4294967295" },
        { "{\"pid\": 4242}\n\r\t ", "4242" },
        { "{\"pid\": 4242, \"deep\": " + deep + "}", "4242" },
        { R"({"pid": 1})", "serve discovery contains an invalid pid" },
        { R"({"pid": 0})", "serve discovery contains an invalid pid" },
        { R"({"pid": -5})", parse + "invalid value: integer `-5`" },
        { R"({"pid": 4294967296})", parse + "invalid value: integer `4294967296`" },
        { R"({"pid": 4242.0})", parse + "invalid type: floating point `4242.0`" },
        { R"({"pid": 4.242e3})", parse + "invalid type: floating point" },
        { R"({"pid": "4242"})", parse + "invalid type: string \"4242\"" },
        { R"({"pid": null})", parse + "invalid type: null" },
        { R"({"pid": [4242]})", parse + "invalid type: sequence" },
        { R"({"port": 8790})", parse + "missing field `pid`" },
        { R"({"inner": {"pid": 5}})", parse + "missing field `pid`" },
        { R"({"pid": 4242, "pid": 4242})", parse + "duplicate field `pid`" },
        { R"({"pid": 4242} x)", parse + "parse error" },
        { "{\"pid\": 4242} \f", parse + "parse error" },
        { R"({"pid": 4242}{})", parse + "parse error" },
        { std::string("{\"pid\": 4242}\0", 14), parse + "unexpected NUL byte after the value" },
        { "{\"pid\": 4242, \"deep\": " + too_deep + "}", parse + "nesting deeper than 128 levels" },
        { "\xEF\xBB\xBF{\"pid\": 4242}", parse + "unexpected byte order mark" },
        { R"([4242])", parse + "invalid type: sequence, expected struct ServeDiscoveryRecord" },
        { R"(4242)", parse + "invalid type: integer `4242`, expected struct ServeDiscoveryRecord" },
        { "", parse + "unexpected end of input; expected struct ServeDiscoveryRecord at line 1, column 0" },
        { "\n", parse + "unexpected end of input; expected struct ServeDiscoveryRecord at line 2, column 0" },
        { R"({"pid": 4242, "x": 1e400})", parse + "number overflow parsing '1e400' at line 1, column 25" },
    };
    for (const auto& c : cases) {
        m_temp.write("serve.json", c.text);
        const auto read = read_serve_discovery(m_file);
        if (read) {
            EXPECT_EQ(std::to_string(read->record.pid), c.expected) << c.text;
            // The raw text comes back alongside the record, byte for byte.
            EXPECT_EQ(read->text, c.text);
            continue;
        }
        // A prefix match, because parse errors carry a location suffix. The next check requires
        // that suffix for every parse error, but not for the invalid-pid refusal.
        EXPECT_THAT(read.error(), StartsWith(c.expected)) << c.text;
        if (c.expected.starts_with(parse)) {
            EXPECT_THAT(read.error(), HasSubstr(" line ")) << read.error();
        }
    }
    // A failure from the bounded read passes through unchanged.
    EXPECT_EQ(
        read_serve_discovery(m_temp / "missing.json").error(), "inspect serve discovery: " + os_error_text(ENOENT));
}

TEST(ProcessLiveness, SeesThisProcessAndNeitherEndedNorImpossibleIds)
{
    EXPECT_TRUE(kivo::engine::is_process_alive(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(kivo::engine::is_process_alive(0));
    // 2147483648 is one past INT_MAX, so it cannot fit a positive pid_t and must read as not
    // alive, as must the maximum 32-bit value.
    EXPECT_FALSE(kivo::engine::is_process_alive(2147483648u));
    EXPECT_FALSE(kivo::engine::is_process_alive(4294967295u));

    const pid_t reaped = ::fork();
    ASSERT_GE(reaped, 0);
    // _exit skips atexit handlers and the test framework's teardown in the copied child.
    if (reaped == 0)
        ::_exit(0);
    // Once reaped, the pid no longer names any process.
    ASSERT_EQ(::waitpid(reaped, nullptr, 0), reaped);
    EXPECT_FALSE(kivo::engine::is_process_alive(static_cast<std::uint32_t>(reaped)));
}

TEST(ProcessLiveness, CountsAZombieAsEnded)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    // Wait for the exit but leave the child unreaped: it is a zombie now.
    siginfo_t info {};
    // WNOWAIT observes the exit but leaves the child waitable, so its pid still has an entry. The
    // probe must count it as ended all the same.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(kivo::engine::is_process_alive(static_cast<std::uint32_t>(child)));
    // Reaping the child at the end keeps the zombie from outliving the test.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
}

class AtomicReplacement : public ::testing::Test {
protected:
    kivo::testing::TempDir m_temp;
};

TEST_F(AtomicReplacement, MovesTheStagedFileOverTheTarget)
{
    const auto staged = m_temp.write(".staged-1", "new");
    const auto target = m_temp.write("report.json", "old");
    // The label only prefixes errors. On success the staged name disappears and the target holds
    // its content.
    ASSERT_TRUE(kivo::engine::replace_file_atomically(staged, target, "install crash report"));
    EXPECT_EQ(kivo::testing::read_file(target), "new");
    EXPECT_FALSE(fs::exists(staged));

    const auto fresh = m_temp.write(".staged-2", "first");
    // A target that does not exist yet is simply created.
    ASSERT_TRUE(kivo::engine::replace_file_atomically(fresh, m_temp / "absent.json", "install crash report"));
    EXPECT_EQ(kivo::testing::read_file(m_temp / "absent.json"), "first");
}

TEST_F(AtomicReplacement, FailsWithTheLabelAndLeavesTheStagedFileWhenTheTargetIsAFolder)
{
    const auto staged = m_temp.write(".staged", "new");
    fs::create_directory(m_temp / "target");
    const auto replaced
        = kivo::engine::replace_file_atomically(staged, m_temp / "target", "install Desktop CLI receipt");
    EXPECT_EQ(failure_text(replaced), "install Desktop CLI receipt: " + os_error_text(EISDIR));
    EXPECT_EQ(kivo::testing::read_file(staged), "new");
    EXPECT_TRUE(fs::is_directory(m_temp / "target"));

    const auto missing
        = kivo::engine::replace_file_atomically(m_temp / "gone", m_temp / "x", "install command-line Kivo");
    EXPECT_EQ(failure_text(missing), "install command-line Kivo: " + os_error_text(ENOENT));
}

TEST_F(AtomicReplacement, RefusesToMoveAcrossFileSystems)
{
    struct stat shm { };
    struct stat temp { };
    // Comparing st_dev tells whether /dev/shm and the temp directory sit on different file
    // systems; if they do not, the test cannot apply and is skipped.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(m_temp.path().c_str(), &temp) != 0 || shm.st_dev == temp.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    std::string pattern = "/dev/shm/kivo-staged-XXXXXX";
    // mkstemp fills in the XXXXXX of pattern in place, so pattern then holds the real file name.
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    const fs::path staged = pattern;
    const auto target = m_temp.write("report.json", "old");

    const auto replaced = kivo::engine::replace_file_atomically(staged, target, "install crash report");
    // Across devices the rename fails with EXDEV. No copy is made, and both files keep their old
    // content.
    EXPECT_EQ(failure_text(replaced), "install crash report: " + os_error_text(EXDEV));
    EXPECT_EQ(kivo::testing::read_file(staged), "new");
    EXPECT_EQ(kivo::testing::read_file(target), "old");
    // The staged file lies outside the temp directory, so it is removed by hand.
    fs::remove(staged);
}

} // namespace
