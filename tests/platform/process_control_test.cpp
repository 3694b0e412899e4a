#include "platform/process_control.h"

#include "platform/process_spawn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

// The spawn returns while the new program is still being set up; its arguments show once it runs.
ChildProcess start_sleep(std::vector<std::string> arguments)
{
    auto child = spawn_process({ .program = "/bin/sleep", .arguments = std::move(arguments), .environment = {} });
    EXPECT_TRUE(child.has_value());
    const auto cmdline = "/proc/" + child->pid().text() + "/cmdline";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::ifstream in(cmdline);
        if (in.get() != EOF || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(1ms);
    }
    return std::move(*child);
}

TEST(ProcessHandle, ReadsTheImageAndArgumentsOfTheProcessItOpened)
{
    auto child = start_sleep({ "30", "1s" });
    const auto handle = ProcessHandle::open(child.pid());
    ASSERT_TRUE(handle.has_value()) << handle.error().text();
    const auto image = handle->image_path();
    ASSERT_TRUE(image.has_value()) << image.error().text();
    EXPECT_EQ(*image, std::filesystem::canonical("/bin/sleep"));
    const auto arguments = handle->command_line(4096);
    ASSERT_TRUE(arguments.has_value());
    EXPECT_EQ(*arguments, (std::vector<std::string> { "/bin/sleep", "30", "1s" }));
    // A bound cuts the command line where it falls.
    EXPECT_EQ(handle->command_line(13).value(), (std::vector<std::string> { "/bin/sleep", "30" }));
    ASSERT_TRUE(child.kill().has_value());
    (void)child.wait();
}

TEST(ProcessHandle, KillsAndSeesTheEndEvenWhileTheParentHasNotReaped)
{
    auto child = start_sleep({ "30" });
    const auto handle = ProcessHandle::open(child.pid());
    ASSERT_TRUE(handle.has_value());
    EXPECT_FALSE(handle->has_ended().value());
    EXPECT_FALSE(handle->wait_for_exit(20ms).value());
    EXPECT_EQ(probe_process(child.pid()), ProcessPresence::Running);
    ASSERT_TRUE(handle->kill().has_value());
    EXPECT_TRUE(handle->wait_for_exit(60s).value());
    // Not yet reaped: a zombie, which has ended all the same.
    EXPECT_TRUE(std::filesystem::exists("/proc/" + child.pid().text()));
    EXPECT_EQ(probe_process(child.pid()), ProcessPresence::Ended);
    (void)child.wait();
    EXPECT_EQ(probe_process(child.pid()), ProcessPresence::Ended);
    // Once reaped, what is read through the id can no longer be proven to be its own.
    EXPECT_FALSE(handle->image_path().has_value());
    EXPECT_FALSE(handle->command_line(4096).has_value());
}

TEST(ProcessHandle, RefusesAThreadIdAndIdsOutOfRange)
{
    std::thread worker;
    std::atomic<pid_t> live_tid { 0 };
    std::atomic<bool> stop { false };
    worker = std::thread([&] {
        live_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        while (!stop)
            std::this_thread::sleep_for(1ms);
    });
    while (live_tid == 0)
        std::this_thread::sleep_for(1ms);
    const auto opened = ProcessHandle::open(ProcessId(static_cast<std::uint32_t>(live_tid.load())));
    stop = true;
    worker.join();
    // Older kernels answer EINVAL, newer ones ENOENT: a thread is no process either way.
    ASSERT_FALSE(opened.has_value());
    EXPECT_FALSE(ProcessHandle::open(ProcessId(0)).has_value());
    EXPECT_FALSE(ProcessHandle::open(ProcessId(4294967295u)).has_value());
    EXPECT_EQ(probe_process(ProcessId(4294967295u)), ProcessPresence::Ended);
}

} // namespace
} // namespace kivo::platform
