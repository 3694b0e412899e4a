/*
 * Starts a private dbus-daemon and the fake notification server on it, then reads lines from their
 * standard output. The constructor runs in order: it writes the bus configuration, starts the
 * daemon, reads its address, starts the server with that address, and waits for "ready". A failure
 * at any step returns early and leaves ready() false. Each Output keeps the bytes read past the
 * last line it returned, so no line is lost between calls.
 */
#pragma once

// A session bus of the test's own with the fake notification server on it. The bus starts no
// service of this machine, so nothing but the fake can answer. Every wait here is on a pipe: the
// bus's printed address, the server's "ready" and each line it records.

#include "platform/owned_handle.h"
#include "platform/process_spawn.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace kivo::fakes {

class PrivateNotificationBus {
public:
    // Never starts the server with --silent, so it records each Notify but never answers it.
    enum class Answers { Always, Never };

    // `folder` holds the bus's configuration and socket.
    explicit PrivateNotificationBus(const std::filesystem::path& folder, Answers answers = Answers::Always)
    {
        std::filesystem::create_directories(folder);
        const auto config = folder / "bus.conf";
        // The configuration lets any client own any name and send anywhere, and the bus listens on
        // a socket inside the folder.
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:path="
                              << (folder / "socket").string()
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                 "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                 "<allow own=\"*\"/></policy></busconfig>\n";
        // The bus's own complaints (it may not raise its descriptor limit) are no test's concern.
        auto printed = start(m_daemon, "/usr/bin/dbus-daemon",
            { "--config-file=" + config.string(), "--nofork", "--print-address=1" }, {}, nullptr,
            platform::ChildStream::null_device());
        // If the daemon cannot start, the address stays empty and ready() stays false.
        if (!printed)
            return;
        m_daemon_output = std::move(*printed);
        // --print-address=1 makes the daemon print its address on its standard output, which is
        // the pipe. An empty line means nothing came within 10 s.
        m_address = read_line(m_daemon_output, std::chrono::seconds(10));
        if (m_address.empty())
            return;
        std::vector<std::string> arguments;
        if (answers == Answers::Never)
            arguments.push_back("--silent");
        // The server takes its session bus from DBUS_SESSION_BUS_ADDRESS, so it connects to this
        // bus.
        std::vector<std::pair<std::string, std::string>> environment { { "DBUS_SESSION_BUS_ADDRESS", m_address } };
        // A sanitizer build's server reads the run's options (suppressions, exit status) as the test does.
        for (const char* name : { "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS" })
            if (const char* value = std::getenv(name))
                environment.emplace_back(name, value);
        // Only the server gets a pipe on its standard input, and the write end of that pipe lands
        // in m_server_input for dismiss_all.
        auto recorded = start(m_server, KIVO_FAKE_NOTIFICATION_SERVER, arguments, std::move(environment),
            &m_server_input, platform::ChildStream::inherit());
        if (!recorded)
            return;
        m_server_output = std::move(*recorded);
        // The server prints "ready" as its first line once it owns its name. Any other line, or a
        // timeout, leaves the bus unready.
        m_ready = next_line() == "ready";
    }

    ~PrivateNotificationBus()
    {
        // This also runs after an early return, because stop skips a child that never started. The
        // server ends first, while its bus is still up.
        stop_server();
        stop(m_daemon);
    }

    PrivateNotificationBus(const PrivateNotificationBus&) = delete;
    PrivateNotificationBus& operator=(const PrivateNotificationBus&) = delete;

    [[nodiscard]] bool ready() const { return m_ready; }
    [[nodiscard]] const std::string& address() const { return m_address; }

    // The server's next recorded line; empty when none comes within the deadline.
    [[nodiscard]] std::string next_line(std::chrono::milliseconds deadline = std::chrono::seconds(10))
    {
        return read_line(m_server_output, deadline);
    }

    // The user dismisses every open notification.
    void dismiss_all()
    {
        // Does nothing when the server never started. Otherwise the server emits
        // NotificationClosed with reason 2 for each open id.
        if (m_server_input.is_open())
            (void)!::write(m_server_input.native(), "dismiss\n", 8);
    }

    // The server goes away, and its name with it.
    void stop_server() { stop(m_server); }

private:
    struct Output {
        platform::OwnedHandle pipe;
        std::string buffered;
    };

    // The input pipe is connected only when input is given; otherwise the child reads the null
    // device. The function answers the read end of the child's output pipe.
    static std::optional<Output> start(std::optional<platform::ChildProcess>& child, const std::string& program,
        std::vector<std::string> arguments, std::vector<std::pair<std::string, std::string>> environment,
        platform::OwnedHandle* input, platform::ChildStream errors)
    {
        auto pipe = platform::make_pipe();
        auto in = platform::make_pipe();
        if (!pipe || !in)
            return std::nullopt;
        auto started = platform::spawn_process({ .program = program,
            .arguments = std::move(arguments),
            .environment = std::move(environment),
            .standard_input = input ? platform::ChildStream::of(in->read_end) : platform::ChildStream::null_device(),
            .standard_output = platform::ChildStream::of(pipe->write_end),
            .standard_error = errors });
        if (!started)
            return std::nullopt;
        child.emplace(std::move(*started));
        if (input)
            *input = std::move(in->write_end);
        return Output { std::move(pipe->read_end), {} };
    }

    static void stop(std::optional<platform::ChildProcess>& child)
    {
        // After the wait the child is forgotten, so a second call does nothing, as when
        // stop_server runs before the destructor.
        if (!child)
            return;
        (void)child->send_signal(platform::ProcessSignal::Terminate);
        (void)child->wait();
        child.reset();
    }

    static std::string read_line(Output& output, std::chrono::milliseconds deadline)
    {
        // One deadline covers every read for the line: if 3 s of a 10 s deadline pass on a partial
        // line, the next poll waits at most 7 s.
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (output.buffered.find('\n') == std::string::npos) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd ready { output.pipe.native(), POLLIN, 0 };
            // Checking left first keeps a negative timeout away from poll, which would otherwise
            // wait forever. A timeout, a poll error and end of file all answer empty and leave any
            // partial line buffered.
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char chunk[512];
            const ssize_t got = ::read(output.pipe.native(), chunk, sizeof chunk);
            if (got <= 0)
                return {};
            output.buffered.append(chunk, static_cast<std::size_t>(got));
        }
        // Only the first line is removed; later lines stay buffered for the next call, which
        // returns them without waiting.
        const auto at = output.buffered.find('\n');
        std::string line = output.buffered.substr(0, at);
        output.buffered.erase(0, at + 1);
        return line;
    }

    std::optional<platform::ChildProcess> m_daemon;
    std::optional<platform::ChildProcess> m_server;
    platform::OwnedHandle m_server_input;
    Output m_daemon_output;
    Output m_server_output;
    std::string m_address;
    bool m_ready = false;
};

} // namespace kivo::fakes
