#include "platform/process_spawn.h"

#include <array>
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

OwnedHandle open_pidfd(pid_t pid)
{
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return {};
    auto handle = OwnedHandle::adopt(static_cast<int>(fd));
    return handle ? std::move(*handle) : OwnedHandle {};
}

int posix_signal(ProcessSignal signal)
{
    switch (signal) {
    case ProcessSignal::Interrupt:
        return SIGINT;
    case ProcessSignal::Terminate:
        return SIGTERM;
    case ProcessSignal::Kill:
        break;
    }
    return SIGKILL;
}

ExitStatus exit_status_from(const siginfo_t& info)
{
    if (info.si_code == CLD_EXITED)
        return ExitStatus { .code = info.si_status, .signal = std::nullopt };
    return ExitStatus { .code = std::nullopt, .signal = info.si_status };
}

int wait_for(const ChildProcess& child, siginfo_t& info, int options)
{
    // Only this child is asked for: waiting for any child would take another owner's.
    return child.pidfd().is_open()
        ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidfd().native()), &info, WEXITED | options)
        : ::waitid(P_PID, static_cast<id_t>(child.pid().value()), &info, WEXITED | options);
}

} // namespace

OsResult<std::optional<ExitStatus>> ChildProcess::try_wait()
{
    if (m_exit)
        return m_exit;
    if (m_pid.value() == 0)
        return os_fail(ECHILD);
    siginfo_t info {};
    if (wait_for(*this, info, WNOHANG) != 0)
        return os_fail_last();
    if (info.si_pid == 0)
        return std::optional<ExitStatus> {};
    m_exit = exit_status_from(info);
    m_pidfd.reset();
    return m_exit;
}

OsResult<ExitStatus> ChildProcess::wait()
{
    if (m_exit)
        return *m_exit;
    if (m_pid.value() == 0)
        return os_fail(ECHILD);
    for (;;) {
        siginfo_t info {};
        if (wait_for(*this, info, 0) != 0) {
            if (errno == EINTR)
                continue;
            return os_fail_last();
        }
        m_exit = exit_status_from(info);
        m_pidfd.reset();
        return *m_exit;
    }
}

OsResult<void> ChildProcess::send_signal(ProcessSignal signal) const
{
    if (m_exit || m_pid.value() == 0)
        return os_fail(ESRCH);
    const int number = posix_signal(signal);
    if (m_pidfd.is_open()) {
        if (::syscall(SYS_pidfd_send_signal, m_pidfd.native(), number, nullptr, 0) != 0)
            return os_fail_last();
        return {};
    }
    // Without a pidfd the id is still ours: an unreaped child keeps it, even as a zombie.
    if (::kill(static_cast<pid_t>(m_pid.value()), number) != 0)
        return os_fail_last();
    return {};
}

OsResult<ChildProcess> spawn_process(const SpawnOptions& options)
{
    SpawnSetup setup;
    if (!setup.ready())
        return os_fail(ENOMEM);

    const std::array<const ChildStream*, 3> streams
        = { &options.standard_input, &options.standard_output, &options.standard_error };
    // A handle given on a standard stream's own number would be overwritten by an earlier dup2:
    // such a handle is copied above them for the spawn.
    std::array<OwnedHandle, 3> lifted;
    std::array<int, 3> sources = { -1, -1, -1 };
    for (std::size_t stream = 0; stream < streams.size(); ++stream) {
        if (streams[stream]->kind() != ChildStream::Kind::Handle)
            continue;
        const int handle = streams[stream]->handle();
        if (handle < 0)
            return os_fail(EBADF);
        if (handle < 3) {
            const int copy = ::fcntl(handle, F_DUPFD_CLOEXEC, 3);
            if (copy < 0)
                return os_fail_last();
            lifted[stream] = OwnedHandle(copy);
            sources[stream] = copy;
        } else {
            sources[stream] = handle;
        }
    }
    // The duplications come first, while every source is still open under its own number.
    for (std::size_t stream = 0; stream < streams.size(); ++stream) {
        if (sources[stream] < 0)
            continue;
        if (const int error
            = ::posix_spawn_file_actions_adddup2(setup.actions(), sources[stream], static_cast<int>(stream)))
            return os_fail(error);
    }
    for (std::size_t stream = 0; stream < streams.size(); ++stream) {
        if (streams[stream]->kind() != ChildStream::Kind::NullDevice)
            continue;
        const int flags = stream == 0 ? O_RDONLY : O_WRONLY;
        if (const int error
            = ::posix_spawn_file_actions_addopen(setup.actions(), static_cast<int>(stream), "/dev/null", flags, 0))
            return os_fail(error);
    }
    if (options.working_directory) {
        if (const int error
            = ::posix_spawn_file_actions_addchdir_np(setup.actions(), options.working_directory->c_str()))
            return os_fail(error);
    }
    // No handle of ours (pipe ends, sockets, discovery files) may reach the child.
    if (const int error = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3))
        return os_fail(error);

    // Pool threads block signals and the mask is inherited: the child starts with none blocked and
    // every handler at its default.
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
    std::vector<char*> argv;
    for (auto& text : argument_texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment_texts;
    environment_texts.reserve(options.environment.size());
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
    return ChildProcess(ProcessId(static_cast<std::uint32_t>(pid)), open_pidfd(pid));
}

} // namespace kivo::platform
