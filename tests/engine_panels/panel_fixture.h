#pragma once

// A home of the test's own with the data directory's bin and plugins, panel programs installed
// as links, free loopback ports, and the servers the panels leave behind (ended at the end).

#include "engine/panels.h"

#include "loopback_http.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace kivo::engine::testing {

namespace fs = std::filesystem;

using kivo::testing::free_loopback_port;
using kivo::testing::http_get_body;

// A listener of the test's own, so that the port answers the probe.
class Listener {
public:
    Listener()
        : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 4) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "cannot listen";
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    [[nodiscard]] std::uint16_t port() const { return m_port; }

private:
    int m_fd;
    std::uint16_t m_port = 0;
};

class PanelHome : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (const auto& pid_file : m_pid_files) {
            std::ifstream in(pid_file);
            pid_t pid = 0;
            if (in >> pid && pid > 0)
                ::kill(pid, SIGTERM);
        }
    }

    // Writes an executable file under plugins and answers its path.
    fs::path plugin_file(
        const std::string& relative, const std::string& contents, fs::perms perms = fs::perms::owner_all)
    {
        const auto path = plugins / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << contents;
        fs::permissions(path, perms);
        return path;
    }
    // A copy of the fake panel under plugins (a copy: a link would lead out of plugins).
    fs::path fake_panel_copy(const std::string& relative)
    {
        const auto path = plugins / relative;
        fs::create_directories(path.parent_path());
        fs::copy_file(KIVO_FAKE_PANEL, path, fs::copy_options::overwrite_existing);
        return path;
    }
    void link(const std::string& command, const fs::path& target)
    {
        fs::create_directories(bin);
        fs::create_symlink(target, bin / command);
    }
    // Arguments for the fake panel; its daemon is ended at the end of the test.
    std::vector<std::string> fake_panel_args(const std::string& mode, std::uint16_t port)
    {
        const auto pid_file = dir / ("daemon-" + std::to_string(m_pid_files.size()) + ".pid");
        m_pid_files.push_back(pid_file);
        return { mode, std::to_string(port), pid_file.string() };
    }
    [[nodiscard]] pid_t daemon_pid(std::size_t nth) const
    {
        std::ifstream in(m_pid_files.at(nth));
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    [[nodiscard]] Result<std::string> start(const PanelRequest& request, const PanelOptions& options = quick())
    {
        return start_panel(request, environment, owned, options);
    }
    [[nodiscard]] static PanelOptions quick()
    {
        PanelOptions options;
        options.node.install_candidates = {};
        return options;
    }
    [[nodiscard]] std::vector<std::uint16_t> owned_ports() const
    {
        return owned.ports.with_lock([](const std::vector<std::uint16_t>& ports) { return ports; });
    }

    kivo::testing::TempDir dir;
    fs::path home = dir / "home";
    fs::path data = home / ".kivo";
    fs::path bin = data / "bin";
    fs::path plugins = data / "plugins";
    platform::Environment environment { std::map<std::string, std::string> {
        { "HOME", home.string() }, { "PATH", "/usr/bin:/bin" }, { "LANG", "C" } } };
    OwnedPanels owned;

private:
    std::vector<fs::path> m_pid_files;
};

} // namespace kivo::engine::testing
