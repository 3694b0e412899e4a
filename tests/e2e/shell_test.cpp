/*
 * Checks that the program, started on the shell.home scenario, reports the session's home and a
 * null offered value.
 */
#include "real_window.h"

using kivo::e2e::RealWindowTest;

class ShellPage : public RealWindowTest { };

TEST_F(ShellPage, RunsScenariosFromTheirOwnModules)
{
    serve({ "shell.home" });
    start(KIVO_E2E_PROGRAM);
    auto page = report();
    EXPECT_EQ(page["scenario"], "shell.home");
    EXPECT_EQ(page["home"]["value"], session().home.string()) << page.dump();
    EXPECT_EQ(page["offered"]["value"], nullptr) << page.dump();
}
