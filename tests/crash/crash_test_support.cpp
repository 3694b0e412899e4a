/*
 * Support for the crash-report tests: serialising drafts, listing staged temporary report files,
 * making FIFOs, and starting child processes so a test can use a pid. `spawn` runs a program
 * directly. `gone_process_id` runs `/bin/true` and reaps it, which gives the pid of a process that
 * has ended. `LiveChild` keeps a sleeping child alive until its destructor kills and reaps it.
 */
#include "crash_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace kivo::testing {

namespace {

// The vector is taken by value so the `char*` pointers into its strings stay valid until
// `posix_spawn` returns. `argv[0]` is the program path itself and no PATH search is done, so
// callers pass absolute paths.
pid_t spawn(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    // `posix_spawn` requires the argument list to end in a null pointer.
    argv.push_back(nullptr);
    pid_t child = -1;
    if (::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("posix_spawn " + arguments.front());
    return child;
}

} // namespace

std::string bytes_of(const crash::DesktopCrashDraft& draft)
{
    auto text = crash::serialize_desktop_crash_draft(draft);
    EXPECT_TRUE(text.has_value()) << failure_text(text);
    // The text is empty on failure, so a caller can carry on after the non-fatal `EXPECT` has
    // recorded the error.
    return text.value_or("");
}

std::vector<std::string> staged_files_in(const std::filesystem::path& folder)
{
    std::vector<std::string> staged;
    for (const auto& name : names_in(folder)) {
        if (name.starts_with(".crash-report-") && name.ends_with(".tmp"))
            staged.push_back(name);
    }
    return staged;
}

void make_fifo(const std::filesystem::path& path)
{
    if (::mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo " + path.string());
}

pid_t gone_process_id()
{
    const pid_t child = spawn({ "/bin/true" });
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

LiveChild::LiveChild()
    : m_pid(spawn({ "/bin/sleep", "600" }))
{
}

// SIGKILL cannot be caught, and the `waitpid` that follows reaps the child so that no zombie
// outlives the test.
LiveChild::~LiveChild()
{
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
}

} // namespace kivo::testing
