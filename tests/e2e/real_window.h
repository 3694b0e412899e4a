#pragma once

// What every real-window test shares: a session of its own (home, data folders, PATH), the report
// server the page posts to, and the program under Xvfb.

#include "fake_desktop.h"
#include "program.h"
#include "report_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace kivo::e2e {

// A home, data folders and a PATH of the test's own; the desktop's default application and link
// handler are a script that only records what it was given (one argument a line, in `opened`).
// The page finds its report server through the home's name.
struct Session {
    std::filesystem::path root;
    std::filesystem::path home;
    std::filesystem::path opened;

    explicit Session(int port)
        : root(std::filesystem::temp_directory_path()
            / ("kivo-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(port)))
    {
        std::filesystem::remove_all(root);
        home = root / ("home-" + std::to_string(port));
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(root / "tmp");
        std::filesystem::create_directories(root / "bin");
        opened = root / "opened.txt";
        fakes::install_fake_default_application(root / "data", root / "config", root / "fake-desktop/open", opened);
    }
    // A program of the session that is still winding down may write while the folder goes:
    // a few tries, and never an exception out of a destructor.
    ~Session()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::error_code error;
            std::filesystem::remove_all(root, error);
            if (!error)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    [[nodiscard]] std::map<std::string, std::string> environment() const
    {
        auto env = base_environment();
        env["HOME"] = home.string();
        env["TMPDIR"] = (root / "tmp").string();
        env["XDG_CONFIG_HOME"] = (root / "config").string();
        env["XDG_DATA_HOME"] = (root / "data").string();
        env["PATH"] = (root / "bin").string() + ":/usr/bin:/bin";
        return env;
    }

    [[nodiscard]] std::filesystem::path marker() const
    {
        return root / "data/com.orvetta.kivo/webview2-software-1.2.1.flag";
    }
};

[[nodiscard]] inline bool have_display()
{
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// Under a Wayland compositor (GDK_BACKEND=wayland), where X11 helpers see no window.
[[nodiscard]] inline bool on_wayland()
{
    const char* backend = std::getenv("GDK_BACKEND");
    return backend && std::string_view(backend) == "wayland";
}

// Standard error without GDK's complaints about a compositor that has no seat (weston's headless
// backend has no keyboard), which say nothing about the program.
[[nodiscard]] inline std::string without_seatless_complaints(const std::string& err)
{
    std::istringstream lines(err);
    std::string kept;
    std::string pending_blank;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed") != std::string::npos) {
            pending_blank.clear();
            continue;
        }
        kept += pending_blank;
        pending_blank.clear();
        if (line.empty())
            pending_blank = "\n";
        else
            kept += line + "\n";
    }
    return kept;
}

// The n-th answer to `command` in a report's "answers" list, null when there is none.
[[nodiscard]] inline nlohmann::json answer_of(const nlohmann::json& report, const std::string& command, int nth = 0)
{
    for (const auto& answer : report.at("answers"))
        if (answer.at("command") == command && nth-- == 0)
            return answer;
    return nullptr;
}

[[nodiscard]] inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One real program showing the end-to-end page, which runs the scenarios the server names
// ("<module>.<name>" runs export <name> of /assets/scenarios/<module>.js). Set up `session` (and
// the environment) in the test body before start().
class RealWindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_display())
            GTEST_SKIP() << "no display";
    }

    // Serves `scenarios` in order (the last one again for any later page load).
    void serve(std::vector<std::string> scenarios)
    {
        m_server = std::make_unique<ReportServer>([scenarios](int n) {
            return scenarios.at(std::min<std::size_t>(static_cast<std::size_t>(n), scenarios.size() - 1));
        });
        m_session = std::make_unique<Session>(m_server->port());
    }

    [[nodiscard]] Session& session() { return *m_session; }
    [[nodiscard]] ReportServer& server() { return *m_server; }

    void start(const std::filesystem::path& executable, std::map<std::string, std::string> environment,
        std::vector<std::string> arguments = {})
    {
        m_program
            = std::make_unique<Program>(executable, std::move(arguments), std::move(environment), m_session->root);
    }
    void start(const std::filesystem::path& executable) { start(executable, m_session->environment()); }

    [[nodiscard]] Program& program() { return *m_program; }

    // The first `count` reports, failing the test when they do not come within the deadline.
    [[nodiscard]] std::vector<nlohmann::json> reports(
        std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        auto arrived = m_server->wait_for(count, deadline);
        EXPECT_GE(arrived.size(), count) << (m_program ? m_program->err() : std::string());
        return arrived;
    }
    [[nodiscard]] nlohmann::json report(std::chrono::seconds deadline = std::chrono::seconds(60))
    {
        auto arrived = reports(1, deadline);
        return arrived.empty() ? nlohmann::json(nullptr) : arrived.front();
    }

    void TearDown() override
    {
        if (m_program)
            m_program->terminate();
        m_program.reset();
        m_session.reset();
        m_server.reset();
    }

private:
    std::unique_ptr<ReportServer> m_server;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<Program> m_program;
};

} // namespace kivo::e2e
