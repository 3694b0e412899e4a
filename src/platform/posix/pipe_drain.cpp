/*
 * Reads a pipe to its end while letting another thread cut the read short. StopSignal wraps a
 * non-blocking eventfd; raise adds to its counter, which makes it readable, and drain_pipe polls
 * it next to the pipe. drain_pipe never reads the counter, so a raised signal stays raised for
 * every later drain that uses it.
 */
#include "platform/pipe_drain.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kivo::platform {

OsResult<StopSignal> StopSignal::create()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return os_fail_last();
    auto handle = OwnedHandle::adopt(fd);
    if (!handle)
        return std::unexpected(handle.error());
    return StopSignal(std::move(*handle));
}

void StopSignal::raise() const
{
    const std::uint64_t one = 1;
    // The counter only grows; a full counter is still readable, which is all that matters.
    while (::write(m_handle.native(), &one, sizeof one) < 0 && errno == EINTR) { }
}

OsResult<std::string> drain_pipe(OwnedHandle pipe, const StopSignal& stop, std::size_t cap)
{
    std::string bytes;
    std::array<char, 65536> buffer {};
    for (;;) {
        std::array<pollfd, 2> watched { {
            { .fd = pipe.native(), .events = POLLIN, .revents = 0 },
            { .fd = stop.native(), .events = POLLIN, .revents = 0 },
        } };
        // There is no timeout: only pipe data, end of file, an error or the stop signal ends the
        // wait.
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return os_fail_last();
        }
        // The stop wins over more data: a writer that never pauses must not keep the reader.
        if (watched[1].revents)
            return bytes;
        if (watched[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t count = ::read(pipe.native(), buffer.data(), buffer.size());
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                return os_fail_last();
            }
            if (count == 0)
                return bytes;
            // Data past cap is still read and discarded, so the pipe keeps being drained; for
            // example, cap 100 with 90 kept and 50 read appends 10, and cap 0 keeps nothing.
            const auto room = cap - std::min(cap, bytes.size());
            bytes.append(buffer.data(), std::min(room, static_cast<std::size_t>(count)));
            continue;
        }
        if (watched[0].revents & POLLNVAL)
            return os_fail(EBADF);
    }
}

} // namespace kivo::platform
