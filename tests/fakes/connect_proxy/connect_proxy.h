#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::testing {

// A user's HTTP proxy on loopback: it answers CONNECT by opening a tunnel to the named port on
// 127.0.0.1 and records every target it was asked for. Anything else is refused with 405.
class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    [[nodiscard]] int port() const { return m_port; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // The "host:port" of every CONNECT, in arrival order.
    [[nodiscard]] std::vector<std::string> tunnels() const;

private:
    void serve();
    void relay(int client);

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_tunnels;
    std::vector<std::thread> m_relays;
    std::thread m_thread;
};

} // namespace kivo::testing
