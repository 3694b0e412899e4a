/*
 * Tests run_command_with_timeout by running a fake child program in modes that exit with a code,
 * flood both streams, write bytes that are not UTF-8, hang, ignore SIGTERM, kill themselves or
 * leave a grandchild holding the pipes. The runner answers the exit status and both streams'
 * bytes, up to kCaptureCap each. It answers an error text for timeouts, start failures and reader
 * failures instead. RunnerSettings lets a test replace the pipe drain and the exit query, and the
 * last tests use that to force failures and to check that the child is still reaped.
 */
#include "engine/command_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace kivo::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The child inherits the session and standard input and gets a fixed PATH; only its arguments
// vary.
platform::SpawnOptions fake_child(std::vector<std::string> arguments)
{
    return {
        .program = KIVO_FAKE_CHILD,
        .arguments = std::move(arguments),
        .environment = { { "PATH", "/usr/bin:/bin" } },
        .session = platform::Session::Inherit,
        .standard_input = platform::ChildStream::inherit(),
    };
}

std::chrono::milliseconds since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Waits until a process has left the process table (reaped, not a zombie) or the deadline passed.
bool leaves_the_process_table(pid_t pid, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The /proc entry stays until the process is reaped, so a zombie keeps this loop waiting until
    // the deadline.
    while (std::filesystem::exists("/proc/" + std::to_string(pid))) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(CommandRunner, AnswersTheExitCodeAndEveryByteOfBothStreams)
{
    const struct {
        std::vector<std::string> arguments;
        std::uint32_t status;
        std::size_t out_size;
        std::size_t err_size;
    } cases[] = {
        { { "exit", "0" }, 0, 0, 0 },
        { { "exit", "7" }, 7, 0, 0 },
        // Far more than a pipe buffer on both streams, interleaved: neither stream may stall the other.
        { { "flood", "900000" }, 0, 900000, 900000 },
        { { "kill-self", "9" }, 128 + SIGKILL, 0, 0 },
    };
    // kill-self 9 answers 128 plus the signal, 137 for SIGKILL.
    for (const auto& c : cases) {
        const auto output = run_command_with_timeout(fake_child(c.arguments), 20);
        ASSERT_TRUE(output.has_value()) << c.arguments[0] << ": " << output.error();
        EXPECT_EQ(output->status, c.status) << c.arguments[0];
        EXPECT_EQ(output->stdout_bytes, std::string(c.out_size, 'o')) << c.arguments[0];
        EXPECT_EQ(output->stderr_bytes, std::string(c.err_size, 'e')) << c.arguments[0];
    }
}

TEST(CommandRunner, PassesBytesThatAreNotTextUnchanged)
{
    const auto output = run_command_with_timeout(fake_child({ "invalid-utf8" }), 20);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->stdout_bytes, "\xff\xfe word \xc3\n");
}

TEST(CommandRunner, KeepsTheFirstMegabyteOfEachStreamAndDrainsTheRest)
{
    const auto output = run_command_with_timeout(fake_child({ "flood", "3000000" }), 20);
    ASSERT_TRUE(output.has_value()) << output.error();
    // Status 0 after 3000000 bytes on each stream shows the runner kept reading past the cap and
    // only dropped the rest.
    EXPECT_EQ(output->status, 0U); // the child was never blocked on a full pipe
    EXPECT_EQ(output->stdout_bytes, std::string(kCaptureCap, 'o'));
    EXPECT_EQ(output->stderr_bytes, std::string(kCaptureCap, 'e'));
}

TEST(CommandRunner, EndsAChildThatOutlivesItsLimit)
{
    for (const auto* mode : { "hang", "ignore-term" }) {
        const auto started = std::chrono::steady_clock::now();
        // A one-second limit; the same window has to hold for a child that ignores SIGTERM.
        const auto output = run_command_with_timeout(fake_child({ mode }), 1);
        const auto took = since(started);
        ASSERT_FALSE(output.has_value()) << mode;
        EXPECT_EQ(output.error(), kCommandTimedOut) << mode;
        EXPECT_GE(took, 1000ms) << mode;
        EXPECT_LT(took, 1800ms) << mode;
    }
}

TEST(CommandRunner, ALimitOfZeroEndsTheChildAtTheFirstPass)
{
    const auto started = std::chrono::steady_clock::now();
    // A limit of 0 times out at the first check, well before the hanging child would end.
    const auto output = run_command_with_timeout(fake_child({ "hang" }), 0);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), kCommandTimedOut);
    EXPECT_LT(since(started), 500ms);
}

TEST(CommandRunner, AnswersTheStartFailureAtOnce)
{
    auto missing = fake_child({});
    missing.program = "/nonexistent/program";
    const auto started = std::chrono::steady_clock::now();
    const auto output = run_command_with_timeout(std::move(missing), 20);
    ASSERT_FALSE(output.has_value());
    // A program that cannot start answers its OS error's text at once, with no timeout wait.
    EXPECT_EQ(output.error(), "No such file or directory (os error 2)");
    EXPECT_LT(since(started), 500ms);
}

TEST(CommandRunner, StopsWaitingForAPipeThatAGrandchildHoldsOpen)
{
    const auto started = std::chrono::steady_clock::now();
    // The grandchild holds the pipes for 60 s after the child exits; the runner must give up on
    // them after kReaderGrace.
    const auto output = run_command_with_timeout(fake_child({ "grandchild" }), 20);
    const auto took = since(started);
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->status, 0U);
    ASSERT_THAT(output->stdout_bytes, StartsWith("grandchild "));
    EXPECT_GE(took, kReaderGrace);
    // Far below the grandchild's 60 s, with room for a busy machine under the sanitizers.
    EXPECT_LT(took, kReaderGrace + 5s);
    // The output is "grandchild " (11 characters) followed by the grandchild's pid.
    const auto grandchild = static_cast<pid_t>(std::stoi(output->stdout_bytes.substr(11)));
    // The runner stopped waiting for the grandchild without ending it, so the test kills it.
    EXPECT_EQ(::kill(grandchild, SIGKILL), 0);
}

// A drain that reads its pipe like the real one and then fails for the stream whose bytes are
// `stream` (the flood writes "o" to standard output and "e" to standard error).
RunnerSettings failing_reader(char stream, bool by_exception)
{
    RunnerSettings settings;
    settings.drain = [stream, by_exception](std::optional<platform::OwnedHandle> pipe, const platform::StopSignal& stop,
                         std::size_t cap) -> platform::OsResult<std::string> {
        // Drains with the real reader first, so the child runs as usual; only then is the stream
        // told apart by its first byte.
        auto bytes = drain_child_pipe(std::move(pipe), stop, cap);
        if (bytes && !bytes->empty() && bytes->front() == stream) {
            if (by_exception)
                throw std::runtime_error("reader broke");
            return platform::os_fail(EIO);
        }
        return bytes;
    };
    return settings;
}

TEST(CommandRunner, TurnsReaderFailuresIntoTheirTexts)
{
    const struct {
        char stream;
        bool by_exception;
        const char* text;
    } cases[] = {
        { 'o', true, "stdout reader failed" },
        { 'o', false, "Input/output error (os error 5)" },
        { 'e', true, "stderr reader failed" },
        { 'e', false, "Input/output error (os error 5)" },
    };
    for (const auto& c : cases) {
        const auto output
            = run_command_with_timeout(fake_child({ "flood", "100" }), 20, failing_reader(c.stream, c.by_exception));
        ASSERT_FALSE(output.has_value()) << c.text;
        EXPECT_EQ(output.error(), c.text);
    }
}

TEST(CommandRunner, HandsAChildWhoseExitQuestionFailedToAReaper)
{
    pid_t pid = -1;
    RunnerSettings settings;
    settings.ask_exit
        = [&pid](platform::ChildProcess& child) -> platform::OsResult<std::optional<platform::ExitStatus>> {
        pid = static_cast<pid_t>(child.pid().value());
        // Every exit query fails, so the run answers that error text and must hand the child on to
        // be reaped.
        return platform::os_fail(EPERM);
    };
    const auto output = run_command_with_timeout(fake_child({ "exit", "3" }), 20, settings);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), "Operation not permitted (os error 1)");
    ASSERT_GT(pid, 0);
    // Left unreaped, the ended child would stay in the process table as a zombie.
    EXPECT_TRUE(leaves_the_process_table(pid, 5s));
}

} // namespace
} // namespace kivo::engine
