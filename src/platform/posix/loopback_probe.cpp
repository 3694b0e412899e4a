/*
 * Tells whether something accepts TCP connections on a loopback port within a time limit. It
 * starts a non-blocking connect and then polls it for writability until a deadline. Socket closes
 * its descriptor when the probe returns, whichever path it takes.
 */
#include "platform/loopback_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::platform {

namespace {

class Socket {
public:
    explicit Socket(int fd)
        : m_fd(fd)
    {
    }
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    [[nodiscard]] int fd() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0)
        return false;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A loopback connect may complete at once; any error other than EINPROGRESS means nothing is
    // listening.
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0)
            return false;
        pollfd watched { .fd = socket.fd(), .events = POLLOUT, .revents = 0 };
        // An interrupted poll loops back and recomputes the time left; when left is 0, poll still
        // makes one final check without waiting.
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        // Writability only means the attempt finished; SO_ERROR says whether it succeeded, for
        // example ECONNREFUSED when nothing listens.
        if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            return false;
        return error == 0;
    }
}

} // namespace kivo::platform
