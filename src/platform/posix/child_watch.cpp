/*
 * POSIX helpers for watching a child process and its pipes. They can make a pipe non-blocking,
 * read whatever is waiting without blocking, and poll several handles at once. They also check,
 * without reaping, whether the child has exited, and kill its process group. read_some answers an
 * empty ReadSome when no data is waiting, so it needs a handle made non-blocking first, and
 * wait_until_ready is what tells the caller when to read again.
 */
#include "platform/child_watch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::platform {

OsResult<void> make_nonblocking(const OwnedHandle& handle)
{
    const int flags = ::fcntl(handle.native(), F_GETFL);
    // Keeps the existing status flags and adds only O_NONBLOCK.
    if (flags < 0 || ::fcntl(handle.native(), F_SETFL, flags | O_NONBLOCK) != 0)
        return os_fail_last();
    return {};
}

OsResult<ReadSome> read_some(const OwnedHandle& handle, std::span<char> buffer)
{
    for (;;) {
        const ssize_t got = ::read(handle.native(), buffer.data(), buffer.size());
        if (got > 0)
            return ReadSome { .outcome = ReadOutcome::Data, .count = static_cast<std::size_t>(got) };
        if (got == 0)
            return ReadSome { .outcome = ReadOutcome::EndOfStream, .count = 0 };
        // An interrupted read is retried rather than reported.
        if (errno == EINTR)
            continue;
        // Nothing is waiting on a non-blocking handle: the answer is a default-constructed
        // ReadSome.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return ReadSome {};
        return os_fail_last();
    }
}

OsResult<std::vector<bool>> wait_until_ready(
    std::span<const OwnedHandle* const> handles, std::chrono::milliseconds timeout)
{
    std::vector<pollfd> watched;
    watched.reserve(handles.size());
    for (const OwnedHandle* handle : handles)
        watched.push_back(
            pollfd { .fd = handle && handle->is_open() ? handle->native() : -1, .events = POLLIN, .revents = 0 });
    // A negative timeout becomes 0, a poll that returns at once.
    const int milliseconds = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
    // An interrupted poll is not an error; revents then stay 0, so every slot reads not ready.
    if (::poll(watched.data(), watched.size(), milliseconds) < 0 && errno != EINTR)
        return os_fail_last();
    std::vector<bool> ready;
    ready.reserve(watched.size());
    for (const auto& entry : watched)
        ready.push_back(entry.fd >= 0 && entry.revents != 0);
    return ready;
}

OsResult<bool> has_ended(const ChildProcess& child)
{
    if (child.is_reaped())
        return true;
    // A pid of 1 or less is refused with ESRCH before waitid is called.
    if (child.pid().value() <= 1)
        return os_fail(ESRCH);
    siginfo_t info {};
    for (;;) {
        info.si_pid = 0;
        // WNOWAIT leaves an exited child waitable, so a later reap still gets its status; si_pid
        // stays 0 while the child runs.
        if (::waitid(P_PID, static_cast<id_t>(child.pid().value()), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid != 0;
        if (errno != EINTR)
            return os_fail_last();
    }
}

OsResult<void> kill_process_group(const ChildProcess& leader)
{
    const auto pid = static_cast<pid_t>(leader.pid().value());
    // Never kill(0) or kill(-1); and never a group that is not the child's own.
    if (leader.is_reaped() || pid <= 1 || ::getpgid(pid) != pid)
        return os_fail(ESRCH);
    // A negative pid sends the signal to the whole group led by the child.
    if (::kill(-pid, SIGKILL) != 0)
        return os_fail_last();
    return {};
}

} // namespace kivo::platform
