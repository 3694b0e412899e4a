#include "real_window.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>

using kivo::e2e::RealWindowTest;

namespace {

namespace fs = std::filesystem;

std::uint16_t free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string http_get_body(std::uint16_t port)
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

} // namespace

class PanelsPage : public RealWindowTest {
protected:
    void TearDown() override
    {
        // Panel servers outlive the program that started them: end the ones this test started.
        for (const auto* name : { "board.pid", "again.pid" }) {
            std::ifstream in(session().home / name);
            if (pid_t pid = 0; in >> pid && pid > 0)
                ::kill(pid, SIGTERM);
        }
        RealWindowTest::TearDown();
    }
};

TEST_F(PanelsPage, StartsARealNodePanelBehindAPluginLink)
{
    const auto port = free_loopback_port();
    serve({ "panels.start", std::to_string(port) });
    const auto data = session().home / ".kivo";
    fs::create_directories(data / "plugins/board");
    fs::create_directories(data / "bin");
    fs::copy_file(KIVO_NODE_PANEL, data / "plugins/board/panel.mjs");
    fs::create_symlink(data / "plugins/board/panel.mjs", data / "bin/board");
    fs::copy_file(KIVO_NODE_PANEL, session().root / "outside.mjs");
    fs::create_symlink(session().root / "outside.mjs", data / "bin/outside");

    start(KIVO_E2E_PROGRAM);
    const auto page = report();
    const auto url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_EQ(page["first"]["value"], url) << page.dump() << program().err();
    EXPECT_THAT(http_get_body(port), ::testing::StartsWith("panel " + std::to_string(port) + " from node v"));
    // The server is already up: the second run finds it and answers the same URL.
    EXPECT_EQ(page["second"]["value"], url) << page.dump();
    EXPECT_EQ(page["slash"]["error"], "invalid panel command");
    EXPECT_EQ(page["outside"]["error"], "installed panel command escaped its verified plugin directory");
    EXPECT_THAT(page["noArgs"]["error"].get<std::string>(),
        ::testing::HasSubstr("invalid args `args` for command `start_panel`"));
    // `command` is bound before `args`; a port beyond 16 bits is refused before any panel is looked at.
    EXPECT_THAT(page["nothing"]["error"].get<std::string>(),
        ::testing::HasSubstr("invalid args `command` for command `start_panel`"));
    EXPECT_THAT(page["bigPort"]["error"].get<std::string>(),
        ::testing::HasSubstr("invalid args `portHint` for command `start_panel`"));
}
