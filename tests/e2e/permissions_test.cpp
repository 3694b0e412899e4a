/*
 * Runs a main page and a second page in one program and checks that only the main page's allowed
 * calls succeed. Every other call must fail with the exact refusal text that refusal builds. The
 * main page's report also covers window state, folders, opened links and malformed command names.
 */
#include "real_window.h"

using kivo::e2e::read_text;
using kivo::e2e::RealWindowTest;

class PermissionsPage : public RealWindowTest { };

namespace {

std::string refusal(const std::string& command)
{
    return "Command " + command + " not allowed by ACL";
}

} // namespace

TEST_F(PermissionsPage, TheMainPageGetsItsGrantAndEveryOtherCallTheExactRefusal)
{
    serve({ "permissions.main", "permissions.second" });
    start(KIVO_E2E_PROGRAM);
    const auto pages = reports(2);
    ASSERT_EQ(pages.size(), 2u);
    // The two reports can arrive in either order, so each is picked by its scenario name.
    const auto& page = pages[0]["scenario"] == "permissions.main" ? pages[0] : pages[1];
    const auto& second = pages[0]["scenario"] == "permissions.main" ? pages[1] : pages[0];
    ASSERT_EQ(page["scenario"], "permissions.main") << page.dump();

    EXPECT_EQ(page["version"]["value"], "1.2.1") << page.dump();
    EXPECT_EQ(page["name"]["value"], "Kivo");
    EXPECT_EQ(page["title"]["value"], "Kivo");
    const double scale = page["scaleFactor"]["value"].get<double>();
    // Expected as the logical 1100 by 760 size times the reported scale factor; at scale 2 that is
    // 2200 by 1520.
    EXPECT_EQ(page["innerSize"]["value"], (nlohmann::json { { "width", 1100 * scale }, { "height", 760 * scale } }));
    EXPECT_EQ(page["appData"]["value"], (session().root / "config/com.orvetta.kivo").string());
    EXPECT_EQ(page["stateFile"]["value"], ".window-state.json");
    EXPECT_TRUE(page["hidden"]["ok"]);
    EXPECT_EQ(page["visibleWhileHidden"]["value"], false);
    EXPECT_TRUE(page["shown"]["ok"]);
    EXPECT_EQ(page["visibleAgain"]["value"], true);

    EXPECT_TRUE(page["mail"]["ok"]) << page["mail"].dump();
    EXPECT_EQ(page["file"]["error"], "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(page["close"]["error"], refusal("plugin:window|close"));
    EXPECT_EQ(page["openPath"]["error"], refusal("plugin:opener|open_path"));
    EXPECT_EQ(page["corePrefix"]["error"], refusal("plugin:core:app|version"));
    EXPECT_EQ(page["missing"]["error"], refusal("plugin:app|no_such_command"));
    EXPECT_EQ(page["subframe"]["kivoType"], "undefined");
    EXPECT_EQ(page["subframe"]["forged"], refusal("plugin:app|version"));
    // These expectations include their surrounding quotes and escape sequences, so the page must
    // report each error in that serialised form, with every call failing and marked whole.
    const std::vector<std::string> odd_refusals = {
        R"("Command plugin:app|version\ud800\ud800x not allowed by ACL")",
        R"("Command plugin:app|version\u0000x not allowed by ACL")",
        R"("Command plugin:app|version\udbff not allowed by ACL")",
    };
    ASSERT_EQ(page["oddNames"].size(), odd_refusals.size()) << page["oddNames"].dump();
    for (std::size_t i = 0; i < odd_refusals.size(); ++i) {
        EXPECT_EQ(page["oddNames"][i]["ok"], false) << odd_refusals[i];
        EXPECT_EQ(page["oddNames"][i]["whole"], true) << odd_refusals[i];
        EXPECT_EQ(page["oddNames"][i]["error"], odd_refusals[i]);
    }

    EXPECT_EQ(
        page["remoteWindow"]["error"], "a new window may show only the app's own pages, not https://example.com/");
    EXPECT_EQ(page["windowsAfterRemote"]["value"], nlohmann::json::array({ "main" }));
    EXPECT_TRUE(page["second"]["ok"]) << page["second"].dump();

    // The second page is loaded from the app's own scheme, yet its version call is refused while
    // it can still read the home folder.
    EXPECT_EQ(second["href"], "kivo://localhost/index.html");
    EXPECT_EQ(second["version"]["error"], refusal("plugin:app|version"));
    EXPECT_EQ(second["home"]["value"], session().home.string());

    // The mail link reaches the desktop's default handler, a recorder of the session.
    for (int i = 0; i < 50 && read_text(session().opened).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The polling above waits up to 50 times 100 ms, so about 5 seconds, for the recorder to write
    // the mail link.
    EXPECT_EQ(read_text(session().opened), "mailto:someone@example.com\n");
}
