/*
 * End-to-end checks of the program's native dialogs driven through a real window. Each test serves
 * a scenario, starts the program with a dialog-friendly environment, and answers the dialogs by
 * process id with key presses, typed paths or cancelling. The page's report then shows what each
 * dialog returned. The second test leaves two dialogs open and checks that SIGTERM still ends the
 * program cleanly.
 */
#include "dialog_windows.h"
#include "real_window.h"

#include <csignal>

using kivo::e2e::answer_dialog;
using kivo::e2e::DialogAnswer;
using kivo::e2e::RealWindowTest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DialogPage : public RealWindowTest {
protected:
    // The file chooser keeps its settings in memory and finds no portal, as under any bare X server.
    std::map<std::string, std::string> environment()
    {
        auto env = session().environment();
        // Memory settings and no portal keep the file chooser from depending on a desktop session;
        // NO_AT_BRIDGE turns off the accessibility bridge.
        env["GSETTINGS_BACKEND"] = "memory";
        env["NO_AT_BRIDGE"] = "1";
        env["GTK_USE_PORTAL"] = "0";
        return env;
    }
};

TEST_F(DialogPage, AnswersWhatTheUserChoseWithTheKeyboard)
{
    serve({ "dialog.main" });
    const fs::path notes = session().root / "notes";
    fs::create_directories(notes);
    std::ofstream(notes / "Todo.md") << "- ship\n";
    start(KIVO_E2E_PROGRAM, environment());

    const auto pid = program().pid();
    // The answers are given in the order the page opens its dialogs: confirm, decline, open, save
    // and then cancel.
    EXPECT_TRUE(answer_dialog(pid, { DialogAnswer::Action::PressKey, "Return" })) << "no message to confirm";
    EXPECT_TRUE(answer_dialog(pid, { DialogAnswer::Action::PressKey, "Escape" })) << "no message to close";
    // ctrl+l opens the chooser's location entry so the path can be typed.
    EXPECT_TRUE(answer_dialog(pid, { DialogAnswer::Action::TypePath, (notes / "Todo.md").string(), "ctrl+l" }))
        << "no open dialog";
    EXPECT_TRUE(answer_dialog(pid, { DialogAnswer::Action::TypePath, (notes / "Saved.md").string() }))
        << "no save dialog";
    EXPECT_TRUE(answer_dialog(pid, { DialogAnswer::Action::Cancel })) << "no open dialog to cancel";
    // Waits up to 120 seconds, since five dialogs are answered in turn before the report arrives.
    const auto page = report(120s);
    ASSERT_EQ(page["scenario"], "dialog.main") << page.dump();

    EXPECT_EQ(page["confirmed"]["value"], "Ok") << page.dump();
    EXPECT_EQ(page["declined"]["value"], "Stop") << page.dump();
    EXPECT_EQ(page["opened"]["value"], nlohmann::json::array({ (notes / "Todo.md").string() })) << page.dump();
    // The dialog reports the path; writing there is the page's own business.
    EXPECT_EQ(page["saved"]["value"], (notes / "Saved.md").string()) << page.dump();
    EXPECT_FALSE(fs::exists(notes / "Saved.md"));
    EXPECT_EQ(page["cancelled"]["ok"], true) << page.dump();
    // Cancelling is not an error: ok stays true and the value is null.
    EXPECT_EQ(page["cancelled"]["value"], nullptr) << page.dump();
    EXPECT_EQ(page["refused"]["error"],
        "invalid args `kind` for command `message`: unknown kind `loud`, expected `info`, `warning` or `error`");
    // No dialog window may remain once every answer is given.
    EXPECT_TRUE(kivo::e2e::dialog_windows(pid).empty());
}

TEST_F(DialogPage, DialogsStillOpenDoNotKeepTheAppFromEnding)
{
    serve({ "dialog.left_open" });
    start(KIVO_E2E_PROGRAM, environment());
    const auto page = report();
    ASSERT_EQ(page["asked"], true) << page.dump();
    const auto pid = program().pid();
    const auto end = std::chrono::steady_clock::now() + 60s;
    // Polls for up to 60 seconds until both dialogs have mapped their windows.
    while (kivo::e2e::dialog_windows(pid).size() < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(100ms);
    ASSERT_EQ(kivo::e2e::dialog_windows(pid).size(), 2u) << "the two dialogs did not open";

    program().signal(SIGTERM);
    EXPECT_EQ(program().wait(30s), 0) << program().err();
    // Ending with dialogs open must not make the toolkit log CRITICAL messages.
    EXPECT_EQ(program().err().find("CRITICAL"), std::string::npos) << program().err();
}
