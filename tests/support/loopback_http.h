#pragma once

// Loopback helpers of the tests that start a server and ask it something.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kivo::testing {

// A port nothing listens on right now.
inline std::uint16_t free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no free loopback port";
    ::close(fd);
    return ntohs(address.sin_port);
}

// The body of a GET of http://127.0.0.1:<port>/, empty when nothing answered.
inline std::string http_get_body(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::write(fd, request.data(), request.size());
        char buffer[4096];
        for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
            response.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    const auto body = response.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : response.substr(body + 4);
}

// One raw HTTP/1.1 connection to 127.0.0.1:port, read as far as the caller says: for answers that
// arrive slowly, or end early. A read waits at most `limit`, which only a hang reaches.
class RawHttpConnection {
public:
    // `receive_buffer` 0: the system's own.
    explicit RawHttpConnection(int port, int receive_buffer = 0, std::chrono::seconds limit = std::chrono::seconds(60))
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        if (m_fd < 0)
            return;
        if (receive_buffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        const timeval wait { static_cast<time_t>(limit.count()), 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawHttpConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawHttpConnection(const RawHttpConnection&) = delete;
    RawHttpConnection& operator=(const RawHttpConnection&) = delete;

    // The port this end of the connection has; 0 when it has none.
    [[nodiscard]] std::uint16_t local_port() const
    {
        sockaddr_in address {};
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return 0;
        return ntohs(address.sin_port);
    }

    // Sends the request and reads its status and headers; false when the answer ends before them.
    bool ask(const std::string& request)
    {
        if (m_fd < 0
            || ::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::string received;
        for (;;) {
            if (const auto end = received.find("\r\n\r\n"); end != std::string::npos) {
                head = received.substr(0, end + 2);
                body = received.substr(end + 4);
                status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
                return true;
            }
            char chunk[4096];
            const auto got = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return false;
            received.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads at most `most` more bytes of the body; 0 once the answer has ended.
    std::size_t read_body(std::size_t most = 1024 * 1024)
    {
        std::vector<char> chunk(most);
        const auto got = m_fd < 0 ? -1 : ::recv(m_fd, chunk.data(), chunk.size(), 0);
        if (got <= 0)
            return 0;
        body.append(chunk.data(), static_cast<std::size_t>(got));
        return static_cast<std::size_t>(got);
    }

    void read_to_end()
    {
        while (read_body() > 0) { }
    }

    // The first value of a header, or nothing.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const
    {
        std::istringstream lines(head);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() > name.size() + 1 && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0
                && line[name.size()] == ':') {
                std::string value = line.substr(name.size() + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                    value.erase(0, 1);
                while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
                    value.pop_back();
                return value;
            }
        }
        return std::nullopt;
    }

    int status = 0;
    std::string head; // the status line and headers as received
    std::string body;

private:
    int m_fd;
};

} // namespace kivo::testing
