#include "shell_fixture.h"

#include "window_shell/app.h"
#include "window_shell/window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivo::testing {

using namespace window_shell;

Status RecordingPlugin::setup(App&)
{
    m_log->add(m_name + " setup");
    // The setup line is logged before the failure is returned, so the log shows that a failing
    // plug-in's setup was still reached.
    if (m_setup_failure)
        return fail(*m_setup_failure);
    return {};
}

void RecordingPlugin::on_window_created(App&, Window& window)
{
    m_log->add(m_name + " created " + window.label());
}

void RecordingPlugin::on_window_destroyed(App&, Window& window)
{
    // Told while the window still stands: its geometry can still be read.
    m_log->add(m_name + " destroyed " + window.label() + (window.outer_size() ? " readable" : " unreadable"));
}

void RecordingPlugin::on_run_event(App&, const RunEvent& event)
{
    m_log->add(m_name + " event " + event_text(event));
}

NavigationDecision RecordingPlugin::on_external_navigation(App&, Window& window, const std::string& url)
{
    // Navigations take the same mutex that HookLog::add uses, so a hook line and a navigation are
    // never written at once.
    std::lock_guard lock(m_log->mutex);
    m_log->navigations.push_back(window.label() + " " + url);
    return NavigationDecision::Deny;
}

std::string event_text(const RunEvent& event)
{
    std::string text;
    switch (event.kind()) {
    case RunEventKind::Ready:
        text = "Ready";
        break;
    case RunEventKind::ExitRequested:
        text = "ExitRequested";
        break;
    case RunEventKind::Exit:
        text = "Exit";
        break;
    case RunEventKind::Other:
        text = "Other";
        break;
    }
    // For example, an Exit event with exit code 0 that is a restart gives "Exit 0 restart".
    if (event.exit_code())
        text += " " + std::to_string(*event.exit_code());
    if (event.is_restart())
        text += " restart";
    return text;
}

LoopbackPage::LoopbackPage(std::string html)
    : m_html(std::move(html))
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname both reads and updates this length.
    socklen_t length = sizeof address;
    // The address is zero-initialised, so its port is 0 and the kernel picks a free port;
    // getsockname then reads the chosen port back.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 8) != 0
        || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    m_port = ntohs(address.sin_port);
    // The thread starts only after the listener and port are set, because serve uses the listener.
    m_thread = std::thread([this] { serve(); });
}

LoopbackPage::~LoopbackPage()
{
    // serve checks this flag at least every 50 ms while idle, but a request in progress can hold
    // the join for up to 2 s per read.
    m_stopping = true;
    m_thread.join();
    ::close(m_listener);
}

std::string LoopbackPage::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::vector<std::string> LoopbackPage::request_lines()
{
    std::lock_guard lock(m_mutex);
    return m_request_lines;
}

void LoopbackPage::serve()
{
    while (!m_stopping) {
        pollfd waiting { m_listener, POLLIN, 0 };
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::string request;
        char buffer[4096];
        // Reads only until the blank line that ends the headers, so no body is read. Silence for 2
        // s, end of stream or an error stops the read, and the page is still sent.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd readable { client, POLLIN, 0 };
            if (::poll(&readable, 1, 2000) <= 0)
                break;
            const ssize_t got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        {
            std::lock_guard lock(m_mutex);
            // Only the request line is kept, for example "GET /index.html HTTP/1.1". With no CRLF
            // the whole text is kept, and an empty request gives an empty line.
            m_request_lines.push_back(request.substr(0, request.find("\r\n")));
        }
        const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
            + std::to_string(m_html.size()) + "\r\nConnection: close\r\n\r\n" + m_html;
        std::size_t sent = 0;
        while (sent < response.size()) {
            // MSG_NOSIGNAL makes a client that closes early produce an error here instead of
            // raising SIGPIPE.
            const ssize_t wrote = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0)
                break;
            sent += static_cast<std::size_t>(wrote);
        }
        ::close(client);
    }
}

std::vector<std::string> own_command_line()
{
    // This file holds the arguments, each followed by a NUL byte.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> arguments;
    std::string all = text.str();
    std::size_t start = 0;
    // For "a\0b\0" the loop yields "a" and "b" and then stops at the end, with no empty last
    // entry. If the final argument has no NUL, npos takes it to the end of the text.
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        arguments.push_back(all.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return arguments;
}

} // namespace kivo::testing
