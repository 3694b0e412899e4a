/*
 * Checks the events page from one report: each emitted record carries the listener's id, emit_to
 * reaches only the window it names, nothing arrives once an event is unlistened, and a bad event
 * name is refused with its message.
 */
#include "real_window.h"

using kivo::e2e::RealWindowTest;

class EventsPage : public RealWindowTest { };

TEST_F(EventsPage, ThePageHearsWhatItEmitsAndOnlyWhereItIsSent)
{
    serve({ "events.main" });
    start(KIVO_E2E_PROGRAM);
    const auto page = report();
    ASSERT_EQ(page["scenario"], "events.main") << page.dump();
    ASSERT_TRUE(page["listening"]["ok"]) << page.dump();
    // The listener's id, which each emitted record must repeat.
    const auto id = page["listening"]["value"];

    const auto& emitted = page["emitted"];
    ASSERT_EQ(emitted.size(), 2u) << page.dump();
    EXPECT_EQ(emitted[0]["event"], "greeting");
    EXPECT_EQ(emitted[0]["id"], id);
    // The payload arrives as data, whatever it holds.
    EXPECT_EQ(emitted[0]["payload"], (nlohmann::json { { "text", "hi </script>\"" } }));

    // emit_to "other" reaches no listener of "main"; emit_to "main" does.
    const auto& emitted_to = page["emittedTo"];
    ASSERT_EQ(emitted_to.size(), 1u) << page.dump();
    EXPECT_EQ(emitted_to[0]["payload"], "marker-2");

    EXPECT_TRUE(page["unlistened"]["ok"]);
    const auto& after = page["afterUnlisten"];
    ASSERT_EQ(after.size(), 1u) << page.dump();
    EXPECT_EQ(after[0]["event"], "after");

    EXPECT_EQ(page["badName"]["error"], "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}
