#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo::testing {

// A throwaway certificate authority and a server certificate for 127.0.0.1 signed by it, made
// fresh by each test; nothing but the test's own client options trusts them.
struct TestCertificates {
    std::string authority_pem;
    std::string server_certificate_pem;
    std::string server_key_pem;
};

[[nodiscard]] TestCertificates make_test_certificates(std::string_view authority_name);

// What the intake does with each connection once it has read the whole request.
struct IntakeScript {
    // Sent as it stands: the status line and the headers with their blank line.
    std::string head;
    std::string body;
    // Send nothing at all, and wait until the client leaves.
    bool silent = false;
    // After sending head and body, keep the connection open without a word until the client leaves.
    bool stall_after = false;
    // Runs with the request before anything is answered.
    std::function<void(const std::string& request)> on_request;
};

// Chooses the answer for each request (head and body as received).
using IntakeRouter = std::function<IntakeScript(const std::string& request)>;

// A crash-report intake on a loopback port speaking HTTPS (HTTP/1.1 over TLS). It serves one
// connection at a time on its own thread until it is destroyed. With a router it is any small
// HTTPS server, such as the update server's stand-in; port 0 takes a free one.
class FakeCrashIntake {
public:
    FakeCrashIntake(const TestCertificates& certificates, IntakeScript script);
    FakeCrashIntake(const TestCertificates& certificates, IntakeRouter router, std::uint16_t port = 0);
    ~FakeCrashIntake();
    FakeCrashIntake(const FakeCrashIntake&) = delete;
    FakeCrashIntake& operator=(const FakeCrashIntake&) = delete;

    // "127.0.0.1:<port>".
    [[nodiscard]] std::string host() const;
    // Connections accepted, TLS handshakes that failed included.
    [[nodiscard]] int connections() const { return m_connections.load(); }
    // Every complete request received: head and body, byte for byte.
    [[nodiscard]] std::vector<std::string> requests() const;
    // True once a client closed a connection that the intake kept open (silent or stalled).
    [[nodiscard]] bool client_left() const { return m_client_left.load(); }

private:
    void serve();
    void handle(int connection);

    IntakeRouter m_router;
    void* m_tls = nullptr; // SSL_CTX*
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<int> m_connections { 0 };
    std::atomic<bool> m_client_left { false };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// A loopback port on which nothing listens (bound once, then closed).
[[nodiscard]] std::uint16_t closed_loopback_port();

} // namespace kivo::testing
