#include "platform/process_spawn.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kivo::platform {
namespace {

// Everything the child wrote into the pipe until it closed its end.
std::string read_all(const OwnedHandle& handle)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto got = ::read(handle.native(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Runs the program with its output and error on one pipe and answers what it wrote.
std::string output_of(SpawnOptions options)
{
    auto pipe = make_pipe();
    EXPECT_TRUE(pipe.has_value());
    options.standard_output = ChildStream::of(pipe->write_end);
    options.standard_error = ChildStream::of(pipe->write_end);
    auto child = spawn_process(options);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().text());
    pipe->write_end.reset();
    std::string text = read_all(pipe->read_end);
    if (child)
        (void)child->wait();
    return text;
}

std::string status_line(const std::string& status, const std::string& key)
{
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return line.substr(key.size() + 1);
    return "(missing)";
}

TEST(SpawnProcess, ReportsHowTheChildEndedAndReapsItOnce)
{
    auto child = spawn_process(
        { .program = KIVO_FAKE_ENGINE_FOLDER "/kivo", .arguments = { "not", "the", "engine" }, .environment = {} });
    ASSERT_TRUE(child.has_value());
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 64); // the fake's answer to arguments it does not know
    EXPECT_TRUE(child->is_reaped());
    EXPECT_FALSE(std::filesystem::exists("/proc/" + child->pid().text()));
    // Asking again answers the same, without waiting for anyone else's child.
    const auto again = child->try_wait();
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ((*again)->code, 64);
    // A reaped child's id may belong to someone else by now: it is never signalled.
    EXPECT_EQ(child->kill().error().code, ESRCH);
}

TEST(SpawnProcess, KillsARunningChildThroughItsOwnHandle)
{
    auto child = spawn_process({ .program = "/bin/sleep", .arguments = { "30" }, .environment = {} });
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(child->pidfd().is_open());
    const auto running = child->try_wait();
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value());
    ASSERT_TRUE(child->kill().has_value());
    const auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->code.has_value());
    EXPECT_EQ(status->signal, SIGKILL);
}

TEST(SpawnProcess, NeverRunsAFileThroughAShell)
{
    testing::TempDir dir;
    const auto script = dir / "no-interpreter-line";
    const auto marker = dir / "ran";
    std::ofstream(script) << "touch '" << marker.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    const auto child = spawn_process({ .program = script, .arguments = {}, .environment = {} });
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, ENOEXEC);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(SpawnProcess, SearchesNoPathForABareName)
{
    const auto child
        = spawn_process({ .program = "sleep", .arguments = { "1" }, .environment = { { "PATH", "/bin:/usr/bin" } } });
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().code, ENOENT);
}

TEST(SpawnProcess, TwoStreamsOnOneHandleInterleaveInWriteOrder)
{
    const auto text = output_of({ .program = "/bin/sh",
        .arguments = { "-c", "echo one; echo two >&2; echo three; echo four >&2" },
        .environment = {} });
    EXPECT_EQ(text, "one\ntwo\nthree\nfour\n");
}

TEST(SpawnProcess, GivesTheNullDeviceByDefault)
{
    // Reading a standard input that is the null device ends at once.
    EXPECT_EQ(output_of({ .program = "/bin/cat", .arguments = {}, .environment = {} }), "");
    EXPECT_EQ(output_of({ .program = "/bin/readlink", .arguments = { "/proc/self/fd/0" }, .environment = {} }),
        "/dev/null\n");
}

TEST(SpawnProcess, InheritedStandardInputIsOurs)
{
    char ours[4096] = {};
    const auto length = ::readlink("/proc/self/fd/0", ours, sizeof ours - 1);
    if (length < 0)
        GTEST_SKIP() << "this test process has no standard input";
    const auto text = output_of({ .program = "/bin/readlink",
        .arguments = { "/proc/self/fd/0" },
        .environment = {},
        .standard_input = ChildStream::inherit() });
    EXPECT_EQ(text, std::string(ours, static_cast<std::size_t>(length)) + "\n");
}

TEST(SpawnProcess, StartsInTheGivenFolderAndFailsForOneThatCannotBeEntered)
{
    testing::TempDir dir;
    const auto real = std::filesystem::canonical(dir.path());
    EXPECT_EQ(output_of({ .program = "/bin/pwd", .arguments = {}, .environment = {}, .working_directory = real }),
        real.string() + "\n");
    const auto missing = spawn_process(
        { .program = "/bin/true", .arguments = {}, .environment = {}, .working_directory = real / "missing" });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(SpawnProcess, ChildGetsNoHandleOfOursAndDefaultSignalState)
{
    // A descriptor without close-on-exec, as a library might leave one.
    const int leaked = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD, 40);
    ASSERT_GE(leaked, 40);
    std::string status;
    std::string descriptors;
    // Pool threads block signals and some code ignores them: none of that may reach a child.
    std::thread([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        struct sigaction ignore { };
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous { };
        ::sigaction(SIGUSR2, &ignore, &previous);
        status = output_of({ .program = "/bin/cat", .arguments = { "/proc/self/status" }, .environment = {} });
        descriptors = output_of({ .program = "/bin/ls", .arguments = { "/proc/self/fd" }, .environment = {} });
        ::sigaction(SIGUSR2, &previous, nullptr);
    }).join();
    ::close(leaked);
    EXPECT_EQ(status_line(status, "SigBlk"), "\t0000000000000000");
    // The C library keeps two real-time signals of its own out of reach; the 31 standard ones are clear.
    const auto ignored = std::stoull(status_line(status, "SigIgn"), nullptr, 16);
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << status_line(status, "SigIgn");
    // ls itself opens the folder it lists as 3; nothing else is open beyond the three streams.
    EXPECT_EQ(descriptors, "0\n1\n2\n3\n");
}

TEST(SpawnProcess, LeadsANewSessionUnlessAskedToInherit)
{
    // The sixth field of /proc/PID/stat is the session id.
    const std::string script = "echo $$; cut -d' ' -f6 /proc/$$/stat";
    const auto fresh = output_of({ .program = "/bin/sh", .arguments = { "-c", script }, .environment = {} });
    const auto newline = fresh.find('\n');
    ASSERT_NE(newline, std::string::npos);
    EXPECT_EQ(fresh.substr(newline + 1), fresh.substr(0, newline + 1));
    const auto inherited = output_of(
        { .program = "/bin/sh", .arguments = { "-c", script }, .environment = {}, .session = Session::Inherit });
    EXPECT_EQ(inherited.substr(inherited.find('\n') + 1), std::to_string(::getsid(0)) + "\n");
}

} // namespace
} // namespace kivo::platform
