/*
 * Provides a Unix-socket listener that stands in for a session bus and never replies. The
 * constructor binds and listens at the path and starts accept_and_keep() on a thread. That thread
 * polls in 50 ms slices and keeps every accepted client open, so each peer sees a live but silent
 * connection. The destructor sets m_stopping, joins, then closes the clients and the listener.
 */
#pragma once

// A session bus that hangs: it accepts every connection and never says a word, so that a
// client's authentication, and every call after it, waits for ever.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kivo::fakes {

class HungSessionBus {
public:
    explicit HungSessionBus(const std::filesystem::path& socket_path)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const std::string path = socket_path.string();
        // A path that does not fit sun_path with its terminating NUL leaves address() empty and
        // starts no thread.
        if (m_listener < 0 || path.size() >= sizeof(address.sun_path))
            return;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
            || ::listen(m_listener, 64) != 0)
            return;
        // Set only after bind and listen succeed, so an empty address means the bus is not there.
        m_address = "unix:path=" + path;
        m_thread = std::thread([this] { accept_and_keep(); });
    }

    ~HungSessionBus()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const int client : m_clients)
            ::close(client);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    HungSessionBus(const HungSessionBus&) = delete;
    HungSessionBus& operator=(const HungSessionBus&) = delete;

    // Empty when the socket could not be made.
    [[nodiscard]] const std::string& address() const { return m_address; }
    [[nodiscard]] int accepted() const { return m_accepted; }

private:
    void accept_and_keep()
    {
        while (!m_stopping) {
            pollfd ready { .fd = m_listener, .events = POLLIN, .revents = 0 };
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                // m_clients is touched only by this thread until the destructor's join, so it
                // needs no lock. m_accepted is atomic because tests read it while the thread runs.
                m_clients.push_back(client);
                ++m_accepted;
            }
        }
    }

    int m_listener = -1;
    std::string m_address;
    std::atomic<bool> m_stopping = false;
    std::atomic<int> m_accepted = 0;
    std::vector<int> m_clients;
    std::thread m_thread;
};

} // namespace kivo::fakes
