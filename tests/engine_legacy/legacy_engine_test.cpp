/*
 * Tests start_serve, serve_log_tail, read_serve_log and read_discovery of the legacy engine, using
 * a fake engine that LegacyFixture links into a temporary home. Each start test launches the fake
 * and waits until its serve.json names it. It then reads the launch record the fake wrote: its
 * arguments, environment, open descriptors and whether it leads its own session. The failure tests
 * check that each failing step answers with its own text and that nothing is started or
 * overwritten first. The two readers are fed files that are too large, links to other files,
 * FIFOs, and files naming ended processes.
 */
#include "legacy_fixture.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using testing::LegacyFixture;
using ::testing::Not;

std::string log_lines(std::size_t first, std::size_t last, const char* end = "\n")
{
    std::string text;
    for (std::size_t index = first; index <= last; ++index)
        text += "line " + std::to_string(index) + end;
    return text;
}

TEST(StartServe, StartsTheEngineWithItsArgumentsEnvironmentAndStreams)
{
    LegacyFixture fixture;
    const auto quilx = fixture.desktop / "quilx";
    // KIVO_QUILX_PATH must point at this file, which sits beside the desktop executable.
    std::ofstream(quilx) << "sibling";
    // Set so the test can show this variable is dropped from the engine's environment while
    // others, such as KIVO_SAMPLE, pass through.
    fixture.options.environment.set("KIVO_CODE_RUNTIME_PATH", "/somewhere");
    fixture.options.environment.set("KIVO_SAMPLE", "kept");

    const auto pid = fixture.start_and_wait();
    const auto record = fixture.launch_record(pid);
    const auto port = std::to_string(fixture.options.preferred_port);
    EXPECT_THAT(record, Contains("arg serve"));
    EXPECT_THAT(record, Contains("arg --port"));
    EXPECT_THAT(record, Contains("arg " + port));
    EXPECT_THAT(record, Contains("env KIVO_DESKTOP_SIDECAR=1"));
    EXPECT_THAT(record, Contains("env KIVO_QUILX_PATH=" + quilx.string()));
    EXPECT_THAT(record, Contains("env KIVO_SAMPLE=kept"));
    EXPECT_THAT(record, Contains("env HOME=" + fixture.home.string()));
    EXPECT_THAT(record, Not(Contains("env KIVO_CODE_RUNTIME_PATH=/somewhere")));
    // The record's session-leader line shows the engine was started as the leader of a session of
    // its own.
    EXPECT_THAT(record, Contains("session-leader 1"));
    // Only the three standard streams reach the engine.
    std::vector<std::string> descriptors;
    for (const auto& line : record)
        if (line.starts_with("fd "))
            descriptors.push_back(line);
    EXPECT_EQ(descriptors, (std::vector<std::string> { "fd 0", "fd 1", "fd 2" }));
    EXPECT_NE(read_discovery(fixture.options.environment), std::nullopt);
    // read_discovery answers the whole serve.json text byte for byte while the engine it names
    // runs.
    EXPECT_EQ(read_discovery(fixture.options.environment), testing::read_file(fixture.discovery));

    // Both streams write at one position, so the lines keep the order they were written in.
    std::string expected;
    // The log is expected without a final line end, so the entry equal to kServeOutputLines[3]
    // gets none and every other entry gets "\n".
    for (const auto line : fakes::kServeOutputLines)
        expected += std::string(line) + (line == fakes::kServeOutputLines[3] ? "" : "\n");
    // Polled, because the engine's output may reach the log after start_and_wait has returned; on
    // failure the message shows the log as read.
    EXPECT_TRUE(testing::eventually([&] { return read_serve_log(fixture.options.environment) == expected; }))
        << read_serve_log(fixture.options.environment);
    struct stat st { };
    ASSERT_EQ(::stat(fixture.log.c_str(), &st), 0);
    // The log must be created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StartServe, FallsBackToASystemPortWhenThePreferredOneIsTaken)
{
    LegacyFixture fixture;
    // Holding an OS-chosen loopback port and naming it as preferred forces the fallback; holder
    // keeps it taken for the whole test.
    auto holder = platform::LoopbackListener::open(0);
    ASSERT_TRUE(holder.has_value());
    fixture.options.preferred_port = holder->port().value();
    const auto pid = fixture.start_and_wait();
    const auto record = fixture.launch_record(pid);
    EXPECT_THAT(record, Not(Contains("arg " + std::to_string(fixture.options.preferred_port))));
    EXPECT_THAT(record, Contains("arg serve"));
}

TEST(StartServe, SearchesOnlyTheFirst128AbsolutePathEntriesAndSkipsFoldersAndRelativeOnes)
{
    LegacyFixture fixture;
    fs::remove(fixture.desktop / "kivo");
    fs::create_directories(fixture.base / "folder-named/kivo");
    fs::create_directories(fixture.base / "relative");
    fs::create_symlink(fixture.fake, fixture.base / "relative/kivo");
    fs::create_directories(fixture.base / "far");
    fs::create_symlink(fixture.fake, fixture.base / "far/kivo");

    // 127 absolute entries without the engine, a folder named kivo as the 128th, relative ones
    // not counted, and the engine only in the 129th.
    std::string path;
    // Builds 127 absolute entries, base/empty-0 to base/empty-126, none of which holds kivo.
    for (int index = 0; index < 127; ++index)
        path += (fixture.base / ("empty-" + std::to_string(index))).string() + ":";
    // Next come folder-named (the 128th absolute entry, where kivo is a folder), then "relative",
    // "./relative" and an empty entry, none of them counted, and last far, the 129th.
    path += (fixture.base / "folder-named").string() + ":relative:./relative::" + (fixture.base / "far").string();
    fixture.options.environment.set("PATH", path);
    const auto previous = fs::current_path();
    // Working from base makes the relative entries reach base/relative/kivo, a working link to the
    // fake, so the test shows they are skipped rather than empty; the old directory is restored
    // before any ASSERT can return.
    fs::current_path(fixture.base);
    const auto answer = start_serve(fixture.options);
    fs::current_path(previous);
    ASSERT_FALSE(answer.has_value());
    // The text names the searched places, including the data folder's bin.
    EXPECT_EQ(answer.error(),
        "`kivo` not found \u2014 no bundled sidecar, " + (fixture.data / "bin").string()
            + " or absolute PATH entry contains it");
    // Nothing was touched before the search failed.
    EXPECT_FALSE(fs::exists(fixture.data));

    // The data directory's bin comes before PATH.
    fs::create_directories(fixture.data / "bin");
    // With a link in data/bin the same PATH now succeeds, because that folder is searched before
    // PATH.
    fs::create_symlink(fixture.fake, fixture.data / "bin/kivo");
    const auto pid = fixture.start_and_wait();
    EXPECT_NE(pid.value(), 0u);
}

TEST(StartServe, AnswersTheStepThatFailed)
{
    {
        LegacyFixture fixture;
        // The executable could not be resolved, so the first step fails with the OS error's text.
        fixture.options.executable = std::unexpected(platform::OsError { ENOENT });
        EXPECT_EQ(start_serve(fixture.options).error(),
            "resolve Kivo Desktop executable: No such file or directory (os error 2)");
    }
    {
        LegacyFixture fixture;
        fixture.options.environment.unset("HOME");
        fixture.options.environment.unset("USERPROFILE");
        EXPECT_EQ(start_serve(fixture.options).error(), "no user home directory (HOME and USERPROFILE are unset)");
    }
    {
        // A file where the data directory belongs.
        LegacyFixture fixture;
        // A regular file stands where the data folder belongs.
        std::ofstream(fixture.data) << "not a folder";
        EXPECT_EQ(start_serve(fixture.options).error(), "inspect previous Kivo engine: Not a directory (os error 20)");
    }
    {
        LegacyFixture fixture;
        // A folder stands at serve.json's path; recovery refuses it and the answer tells the user
        // how to clear it.
        fs::create_directories(fixture.discovery);
        EXPECT_EQ(start_serve(fixture.options).error(),
            "Kivo Desktop could not safely recover the previous engine: serve discovery must be a regular file. "
            "Stop the identified process or remove ~/.kivo/serve.json after confirming it is stale, then retry.");
        // start_reaper was never called, so no child was started.
        EXPECT_TRUE(fixture.started.empty());
    }
}

TEST(StartServe, NeverEmptiesOrBlocksOnALogThatIsNoRegularFile)
{
    LegacyFixture fixture;
    fs::create_directories(fixture.data);
    const auto foreign = fixture.base / "foreign.txt";
    std::ofstream(foreign) << "precious\n";
    // serve.log is a link to another file: opening must fail, and the link's target must keep its
    // bytes.
    fs::create_symlink(foreign, fixture.log);
    EXPECT_EQ(start_serve(fixture.options).error(), "open serve log: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(testing::read_file(foreign), "precious\n");

    fs::remove(fixture.log);
    // A FIFO in the log's place must answer an error instead of waiting for a reader.
    ASSERT_EQ(::mkfifo(fixture.log.c_str(), 0600), 0);
    EXPECT_EQ(start_serve(fixture.options).error(), "open serve log: No such device or address (os error 6)");
    EXPECT_TRUE(fixture.started.empty());
}

TEST(StartServe, RetiresTheEngineThatServeJsonNamesBeforeStartingAnother)
{
    LegacyFixture fixture;
    const auto first = fixture.start_and_wait();
    // A new free port, since the first engine was started on the old preferred one.
    fixture.options.preferred_port = testing::free_port();
    const auto second = fixture.start_and_wait();
    EXPECT_NE(first, second);
    // The second start retires the engine its serve.json named; polling covers the time the reaper
    // needs to collect it.
    EXPECT_TRUE(testing::eventually([&] { return !testing::proc_entry_exists(first); }));
    EXPECT_TRUE(testing::proc_entry_exists(second));
}

TEST(ServeLogTail, KeepsTheLast40LinesWithoutLineEnds)
{
    // whole is true when bytes is the entire file, false when it is only the file's end, whose
    // first line may be cut.
    struct Case {
        std::string bytes;
        bool whole;
        std::string expected;
    };
    const Case cases[] = {
        { "", true, "" },
        { "\n", true, "" },
        { "one", true, "one" },
        { "one\ntwo\n", true, "one\ntwo" },
        { "one\r\ntwo\r\n", true, "one\ntwo" },
        { "one\r\rtwo\r", true, "one\r\rtwo\r" },
        { "a\n\nb\n\n", true, "a\n\nb\n" },
        { log_lines(1, 41), true, log_lines(2, 40) + "line 41" },
        { log_lines(1, 41, "\r\n"), true, log_lines(2, 40) + "line 41" },
        { "ok\n\xff\xfe\n", true, "" },
        // Only the end of a larger file: its first, partial line does not count.
        { "ial line\nline 1\nline 2", false, "line 1\nline 2" },
        { "no line end at all", false, "" },
        { "\x80\x80 cut through a character\nline 1\n", false, "line 1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(serve_log_tail(c.bytes, c.whole), c.expected) << c.bytes;
}

TEST(ReadServeLog, ReadsTheEndOfARegularFileAndNothingElse)
{
    LegacyFixture fixture;
    const auto& env = fixture.options.environment;
    // No data folder yet, so there is no log: the answer is empty, not an error.
    EXPECT_EQ(read_serve_log(env), "");
    fs::create_directories(fixture.data);

    // Larger than the read bound: only the end is read.
    {
        std::ofstream out(fixture.log, std::ios::binary);
        // The x run and its newline make the file larger than kServeLogTailLimit. The cut first
        // line of the bounded read is dropped, and the last 40 of the 50 lines come back, 11 to
        // 50, with no final line end.
        out << std::string(kServeLogTailLimit + 100, 'x') << "\n" << log_lines(1, 50);
    }
    EXPECT_EQ(read_serve_log(env), log_lines(11, 49) + "line 50");

    fs::remove(fixture.log);
    const auto foreign = fixture.base / "foreign.log";
    std::ofstream(foreign) << "foreign line\n";
    // A link in the log's place reads as no log, even though its target holds a line.
    fs::create_symlink(foreign, fixture.log);
    EXPECT_EQ(read_serve_log(env), "");

    fs::remove(fixture.log);
    ASSERT_EQ(::mkfifo(fixture.log.c_str(), 0600), 0);
    // With a writer open, opening the FIFO for reading does not wait, but a read would wait for
    // data that never comes; the answer must still be an empty one at once.
    const int writer = ::open(fixture.log.c_str(), O_RDWR | O_CLOEXEC); // keeps the FIFO open for writing
    ASSERT_GE(writer, 0);
    EXPECT_EQ(read_serve_log(env), "");
    ::close(writer);

    // Without HOME there is no log path, and the answer is empty.
    fixture.options.environment.unset("HOME");
    EXPECT_EQ(read_serve_log(fixture.options.environment), "");
}

TEST(ReadDiscovery, AnswersTheTextOnlyWhileItsProcessRuns)
{
    LegacyFixture fixture;
    const auto& env = fixture.options.environment;
    EXPECT_EQ(read_discovery(env), std::nullopt);
    fs::create_directories(fixture.data);
    // This test process's own pid names a running process.
    const std::string live = "{\"pid\":" + std::to_string(::getpid()) + ",\"port\":1}\n";
    std::ofstream(fixture.discovery) << live;
    EXPECT_EQ(read_discovery(env), live);
    // /bin/true, once waited for, leaves a pid that names an ended and reaped process.
    auto ended = platform::spawn_process({ .program = "/bin/true", .arguments = {}, .environment = {} });
    ASSERT_TRUE(ended.has_value());
    (void)ended->wait();
    std::ofstream(fixture.discovery, std::ios::trunc) << "{\"pid\":" << ended->pid().text() << "}";
    EXPECT_EQ(read_discovery(env), std::nullopt);
    // A pid of 1 answers nothing as well.
    std::ofstream(fixture.discovery, std::ios::trunc) << "{\"pid\":1}";
    EXPECT_EQ(read_discovery(env), std::nullopt);
}

} // namespace
} // namespace kivo::engine
