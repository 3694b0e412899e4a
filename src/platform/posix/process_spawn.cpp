/*
 * Starts child processes with posix_spawn and tracks them through ChildProcess, which holds the
 * pid, a pidfd when one could be opened, and the exit status once known. spawn_process fills file
 * actions and attributes in a SpawnSetup, builds argv and envp, spawns, then opens the pidfd.
 * try_wait and wait reap through the pidfd if there is one, or by pid otherwise. They cache the
 * status and close the pidfd, so later calls return the cached status.
 */
#include "platform/process_spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace kivo::platform {

namespace {

// Owns the spawn attribute objects for the length of one spawn.
class SpawnSetup {
public:
    SpawnSetup()
    {
        // Each init is tracked separately so that the destructor destroys only what was
        // initialised.
        m_actions_ok = ::posix_spawn_file_actions_init(&m_actions) == 0;
        m_attributes_ok = ::posix_spawnattr_init(&m_attributes) == 0;
    }
    ~SpawnSetup()
    {
        if (m_actions_ok)
            ::posix_spawn_file_actions_destroy(&m_actions);
        if (m_attributes_ok)
            ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    [[nodiscard]] bool ready() const { return m_actions_ok && m_attributes_ok; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }
    posix_spawnattr_t* attributes() { return &m_attributes; }

private:
    posix_spawn_file_actions_t m_actions {};
    posix_spawnattr_t m_attributes {};
    bool m_actions_ok = false;
    bool m_attributes_ok = false;
};

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        // pidfd_open sets close-on-exec itself; a later spawn must not inherit it either way.
        return static_cast<int>(fd);
    }
#else
    (void)pid;
#endif
    // Without a pidfd, ChildProcess falls back to waiting by pid.
    return -1;
}

ExitStatus exit_status_from(const siginfo_t& info)
{
    // With CLD_EXITED, si_status holds the exit code; the other codes, such as killed or dumped,
    // carry the signal number there, for example 9 for SIGKILL.
    if (info.si_code == CLD_EXITED)
        return ExitStatus { .code = info.si_status, .signal = std::nullopt };
    return ExitStatus { .code = std::nullopt, .signal = info.si_status };
}

} // namespace

// The source is left with a pid and pidfd of -1, so its destructor closes nothing and its waits
// fail with ECHILD.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1))
    , m_pidfd(std::exchange(other.m_pidfd, -1))
    , m_exit(std::move(other.m_exit))
{
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The pidfd already held is closed before it is replaced, so it is not leaked.
        close_pidfd();
        m_pid = std::exchange(other.m_pid, -1);
        m_pidfd = std::exchange(other.m_pidfd, -1);
        m_exit = std::move(other.m_exit);
    }
    return *this;
}

ChildProcess::~ChildProcess()
{
    close_pidfd();
}

void ChildProcess::close_pidfd()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
    m_pidfd = -1;
}

OsResult<std::optional<ExitStatus>> ChildProcess::try_wait()
{
    if (m_exit)
        return m_exit;
    if (m_pid <= 0)
        return os_fail(ECHILD);
    // info starts zeroed because, with WNOHANG, a child that is still running leaves si_pid at 0,
    // which the check below reads as not yet ended.
    siginfo_t info {};
    // Only this child is asked for: waiting for any child would take another owner's.
    const int result = m_pidfd >= 0
        ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED | WNOHANG)
        : ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG);
    if (result != 0)
        return os_fail_last();
    if (info.si_pid == 0)
        return std::optional<ExitStatus> {};
    // The status is cached because a reaped child cannot be waited for again.
    m_exit = exit_status_from(info);
    close_pidfd();
    return m_exit;
}

OsResult<ExitStatus> ChildProcess::wait()
{
    if (m_exit)
        return *m_exit;
    if (m_pid <= 0)
        return os_fail(ECHILD);
    for (;;) {
        siginfo_t info {};
        const int result = m_pidfd >= 0
            ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED)
            : ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED);
        if (result != 0) {
            // A blocking wait interrupted by a signal is simply retried.
            if (errno == EINTR)
                continue;
            return os_fail_last();
        }
        m_exit = exit_status_from(info);
        close_pidfd();
        return *m_exit;
    }
}

OsResult<ChildProcess> spawn_process(const SpawnOptions& options)
{
    SpawnSetup setup;
    if (!setup.ready())
        return os_fail(ENOMEM);

    // With Null streams, stdin opens read-only and stdout and stderr open write-only on /dev/null;
    // otherwise the child inherits 0 to 2 as they are.
    for (int stream = 0; options.streams == StandardStreams::Null && stream < 3; ++stream) {
        const int flags = stream == 0 ? O_RDONLY : O_WRONLY;
        if (const int error = ::posix_spawn_file_actions_addopen(setup.actions(), stream, "/dev/null", flags, 0))
            return os_fail(error);
    }
    // No descriptor of ours (pipe ends, sockets, discovery files) may reach the child.
    if (const int error = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3))
        return os_fail(error);

    // The child starts with no blocked signals and every signal at its default action, whatever
    // this process blocks or handles.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.session == Session::New)
        flags |= POSIX_SPAWN_SETSID;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t all_signals;
    sigfillset(&all_signals);
    if (const int error = ::posix_spawnattr_setsigmask(setup.attributes(), &empty_mask))
        return os_fail(error);
    if (const int error = ::posix_spawnattr_setsigdefault(setup.attributes(), &all_signals))
        return os_fail(error);
    if (const int error = ::posix_spawnattr_setflags(setup.attributes(), flags))
        return os_fail(error);

    std::vector<std::string> argument_texts;
    argument_texts.reserve(options.arguments.size() + 1);
    argument_texts.push_back(options.program.string());
    for (const auto& argument : options.arguments)
        argument_texts.push_back(argument);
    // argv is built only after argument_texts stops growing, since a reallocation could move the
    // strings' characters.
    std::vector<char*> argv;
    for (auto& text : argument_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment_texts;
    environment_texts.reserve(options.environment.size());
    // Only the listed variables reach the child; an empty environment gives it none.
    for (const auto& [name, value] : options.environment)
        environment_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environment_texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn, not posix_spawnp: the path is used as given, and an exec failure is answered
    // here rather than retried through /bin/sh.
    if (const int error
        = ::posix_spawn(&pid, options.program.c_str(), setup.actions(), setup.attributes(), argv.data(), envp.data()))
        return os_fail(error);
    // The pidfd is opened after the spawn and may be -1.
    return ChildProcess(pid, open_pidfd(pid));
}

} // namespace kivo::platform
