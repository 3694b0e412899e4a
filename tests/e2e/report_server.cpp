/*
 * Runs a loopback HTTP server on its own thread for a test page. The constructor binds a
 * kernel-chosen port and starts serve, which accepts connections and passes them one at a time to
 * handle. handle reads a single request: its headers plus a Content-Length body. It answers GET
 * /scenario through the scenario callback with a running request count. It stores each POST
 * /report body as JSON under the mutex and wakes any waiters. wait_for and reports copy the stored
 * list under that same mutex. The destructor raises the stop flag, which serve notices within one
 * 100 ms poll, and then joins the thread.
 */
#include "report_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kivo::e2e {

ReportServer::ReportServer(std::function<std::string(int)> scenario)
    : m_scenario(std::move(scenario))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname reads the chosen port back into m_port.
    address.sin_port = 0;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_listener, 16) != 0)
        throw std::runtime_error("report server cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    // The thread starts last, so m_listener and m_port are already set when serve runs.
    m_thread = std::thread([this] { serve(); });
}

ReportServer::~ReportServer()
{
    m_stop = true;
    // Joining before close keeps serve from polling a closed descriptor.
    m_thread.join();
    ::close(m_listener);
}

void ReportServer::serve()
{
    while (!m_stop) {
        pollfd waiting { m_listener, POLLIN, 0 };
        // The 100 ms timeout lets the loop check m_stop about ten times a second, even when no
        // client comes.
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
            handle(client);
            ::close(client);
        }
    }
}

void ReportServer::handle(int client)
{
    std::string request;
    char buffer[8192];
    std::size_t header_end = std::string::npos;
    std::size_t content_length = 0;
    // Generous: a busy machine may keep the page from sending for a long while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop ends at the deadline, when the peer closes or fails, or once the headers and the
    // whole body are in.
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd waiting { client, POLLIN, 0 };
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        request.append(buffer, static_cast<std::size_t>(got));
        if (header_end == std::string::npos) {
            header_end = request.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                for (const char* name : { "Content-Length:", "content-length:" }) {
                    auto at = request.find(name);
                    if (at != std::string::npos && at < header_end)
                        content_length = std::stoul(request.substr(at + std::string(name).size()));
                }
            }
        }
        // The body starts 4 bytes after header_end. With header_end 100 and length 42, the loop
        // stops once 146 bytes are in.
        if (header_end != std::string::npos && request.size() >= header_end + 4 + content_length)
            break;
    }
    std::string body_out;
    if (request.starts_with("GET /scenario")) {
        std::lock_guard lock(m_mutex);
        // The counter goes up under the lock, so the n-th GET gets n, starting from 0.
        body_out = m_scenario(m_scenario_requests++);
    } else if (request.starts_with("POST /report") && header_end != std::string::npos) {
        // Passing false means invalid JSON yields a discarded value instead of throwing, and that
        // value is still stored.
        auto report = nlohmann::json::parse(request.substr(header_end + 4, content_length), nullptr, false);
        std::lock_guard lock(m_mutex);
        m_reports.push_back(report);
        m_arrived.notify_all();
    }
    // Every request gets 200. The wildcard allow-origin header lets a page from any origin read
    // the reply.
    const std::string response = "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
                                 "Connection: close\r\nContent-Length: "
        + std::to_string(body_out.size()) + "\r\n\r\n" + body_out;
    ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
}

std::vector<nlohmann::json> ReportServer::wait_for(std::size_t count, std::chrono::milliseconds deadline)
{
    std::unique_lock lock(m_mutex);
    // On timeout it returns whatever has arrived, which may be fewer than count.
    m_arrived.wait_for(lock, deadline, [&] { return m_reports.size() >= count; });
    return m_reports;
}

std::vector<nlohmann::json> ReportServer::reports() const
{
    std::lock_guard lock(m_mutex);
    return m_reports;
}

} // namespace kivo::e2e
