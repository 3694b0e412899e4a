#include "loopback_http.h"
#include "real_window.h"

#include <gmock/gmock.h>

#include <csignal>

using kivo::e2e::RealWindowTest;
using kivo::testing::free_loopback_port;
using kivo::testing::http_get_body;

namespace fs = std::filesystem;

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
