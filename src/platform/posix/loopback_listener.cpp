/*
 * Opens a TCP listening socket bound only to the IPv4 loopback address and reports the port it
 * actually got. open creates the socket, hands it to OwnedHandle::adopt, then binds and listens.
 * port() asks the kernel, which matters when 0 was requested and the kernel chose the port.
 */
#include "platform/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kivo::platform {

OsResult<LoopbackListener> LoopbackListener::open(std::uint16_t port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return os_fail_last();
    auto socket = OwnedHandle::adopt(fd);
    if (!socket)
        return std::unexpected(socket.error());
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any early return from here on destroys the adopted handle, which closes the socket.
    if (::bind(socket->native(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return os_fail_last();
    if (::listen(socket->native(), backlog) != 0)
        return os_fail_last();
    return LoopbackListener(std::move(*socket));
}

OsResult<std::uint16_t> LoopbackListener::port() const
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getsockname(m_socket.native(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return os_fail_last();
    return ntohs(address.sin_port);
}

} // namespace kivo::platform
