/*
 * Runs the notification scenario in a real window against a private fake notification server and
 * checks that the page's notify, list and close calls each reach that server, then that tray and
 * menu creation are refused. The server records each call it gets as one text line, which
 * next_line reads in arrival order.
 */
#include "notification_bus.h"
#include "real_window.h"

using kivo::e2e::RealWindowTest;

class NotificationPage : public RealWindowTest { };

TEST_F(NotificationPage, ShowsListsAndClosesANotificationThroughTheDesktopsServer)
{
    serve({ "notification.main" });
    kivo::fakes::PrivateNotificationBus bus(session().root / "bus");
    ASSERT_TRUE(bus.ready()) << "the fake notification server did not come up";
    auto env = session().environment();
    // Pointing the session bus at the fake server sends the program's notification calls there
    // instead of to the desktop's own.
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    env["GSETTINGS_BACKEND"] = "memory";
    env["NO_AT_BRIDGE"] = "1";
    start(KIVO_E2E_PROGRAM, env);
    const auto page = report();
    ASSERT_EQ(page["scenario"], "notification.main") << page.dump();

    EXPECT_EQ(page["granted"]["value"], true) << page.dump();
    ASSERT_EQ(page["notified"]["ok"], true) << page.dump();
    // The id the fake server handed back for the notify call; the expected Notify and
    // CloseNotification lines and the listed entry must all carry this same id.
    const auto id = page["notified"]["value"];
    EXPECT_EQ(bus.next_line(),
        "Notify app=Kivo replaces=0 icon= summary=Kivo body=Hello from the page timeout=-1 -> " + id.dump());
    EXPECT_EQ(page["active"]["value"],
        (nlohmann::json::array({ { { "id", id }, { "title", "Kivo" }, { "body", "Hello from the page" } } })))
        << page.dump();
    EXPECT_EQ(page["removed"]["ok"], true) << page.dump();
    EXPECT_EQ(bus.next_line(), "CloseNotification " + id.dump());
    EXPECT_EQ(page["after"]["value"], nlohmann::json::array()) << page.dump();

    EXPECT_EQ(page["tray"]["error"], "Command plugin:tray|new is not supported on Linux");
    EXPECT_EQ(page["menu"]["error"], "Command plugin:menu|new is not supported on Linux");
}
