/*
 * Checks two process helpers. run_on_thread_with_stack runs work on a new thread with a given
 * stack size and reports whether it could. restart_own_executable is run in a forked child whose
 * standard output comes back through a pipe.
 */
#include "platform/exec.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ThreadWithStack, RunsTheWorkOnItsOwnThreadWithTheStackAskedFor)
{
    constexpr std::size_t kStack = 8 * 1024 * 1024;
    std::thread::id ran_on;
    std::size_t stack = 0;
    // The work reads its own thread's attributes, a glibc extension, to learn the stack it really
    // got; an ASSERT failing inside the lambda ends only the lambda.
    ASSERT_TRUE(kivo::platform::run_on_thread_with_stack(kStack, [&] {
        ran_on = std::this_thread::get_id();
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
        ASSERT_EQ(pthread_attr_getstacksize(&attributes, &stack), 0);
        pthread_attr_destroy(&attributes);
    }));
    EXPECT_NE(ran_on, std::this_thread::get_id());
    // At least, not equal, since the system may round the size up.
    EXPECT_GE(stack, kStack);

    // A stack the system refuses: no thread, and the work never runs.
    bool ran = false;
    EXPECT_FALSE(kivo::platform::run_on_thread_with_stack(1, [&] { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(RestartOwnExecutable, StartsThisProgramAgainWithTheArgumentsGiven)
{
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // The restart runs in a forked child so that it replaces the child and not the test process;
    // _exit(99) is reached only if the restart returns, and that status fails the check below.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(pipe_ends[1], STDOUT_FILENO);
        ::close(pipe_ends[0]);
        const std::vector<std::string> arguments = { "restarted", "--gtest_list_tests" };
        (void)kivo::platform::restart_own_executable(arguments);
        ::_exit(99);
    }
    ::close(pipe_ends[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(output.find("StartsThisProgramAgainWithTheArgumentsGiven"), std::string::npos) << output;
}

} // namespace
