#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace kivo::testing {

namespace {

// Poll timeout that bounds how long any loop takes to notice m_stop, and so how long each join in
// the destructor waits.
constexpr int kPollSliceMs = 50;

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
bool send_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Returns a connected descriptor or -1. The port is narrowed to 16 bits, so an out-of-range number
// from the target wraps rather than failing.
int connect_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

} // namespace

ConnectProxy::ConnectProxy()
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back.
    // On any failure the constructor returns with m_port 0 and no thread.
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (auto& relay : m_relays)
        relay.join();
    if (m_listener >= 0)
        ::close(m_listener);
}

std::vector<std::string> ConnectProxy::tunnels() const
{
    std::lock_guard lock(m_mutex);
    return m_tunnels;
}

void ConnectProxy::serve()
{
    while (!m_stop) {
        pollfd waiting { m_listener, POLLIN, 0 };
        if (::poll(&waiting, 1, kPollSliceMs) <= 0)
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            m_relays.emplace_back([this, client] { relay(client); });
    }
}

void ConnectProxy::relay(int client)
{
    std::string head;
    std::array<char, 4096> buffer {};
    // The head is read until the blank line, 16384 bytes, stop, or the client hangs up; whatever
    // arrived is then parsed.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 && !m_stop) {
        pollfd waiting { client, POLLIN, 0 };
        if (::poll(&waiting, 1, kPollSliceMs) <= 0)
            continue;
        const ssize_t got = ::recv(client, buffer.data(), 1, 0); // byte by byte: nothing past the head is taken
        if (got <= 0)
            break;
        head.append(buffer.data(), static_cast<std::size_t>(got));
    }
    int upstream = -1;
    if (head.starts_with("CONNECT ")) {
        const std::string target = head.substr(8, head.find(' ', 8) - 8);
        {
            std::lock_guard lock(m_mutex);
            m_tunnels.push_back(target);
        }
        const auto colon = target.rfind(':');
        if (colon != std::string::npos)
            upstream = connect_loopback(std::atoi(target.c_str() + colon + 1));
    }
    // A request that is not CONNECT and a failed dial both get the same 405 answer.
    if (upstream < 0) {
        const char* refusal = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
        (void)send_all(client, refusal, std::strlen(refusal));
        ::close(client);
        return;
    }
    const char* established = "HTTP/1.1 200 Connection established\r\n\r\n";
    bool open = send_all(client, established, std::strlen(established));
    while (open && !m_stop) {
        std::array<pollfd, 2> ends { pollfd { client, POLLIN, 0 }, pollfd { upstream, POLLIN, 0 } };
        if (::poll(ends.data(), ends.size(), kPollSliceMs) <= 0)
            continue;
        // Index 1 - i names the other end, so client bytes go upstream and upstream bytes go to
        // the client. A zero-byte read from a close, or a failed send, ends both directions.
        for (std::size_t i = 0; i < ends.size() && open; ++i) {
            if (!(ends[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = ::recv(ends[i].fd, buffer.data(), buffer.size(), 0);
            open = got > 0 && send_all(ends[1 - i].fd, buffer.data(), static_cast<std::size_t>(got));
        }
    }
    ::close(upstream);
    ::close(client);
}

} // namespace kivo::testing
