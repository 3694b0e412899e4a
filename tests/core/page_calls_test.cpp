/*
 * Sends page calls through RunFixture::call_in_order and checks how bad arguments are refused:
 * nesting past 128 levels, duplicate keys, numbers too large for a double, and calls that do not
 * come from the main frame. Each test sends its SimulatedCall values one after another and reads
 * the answers back in the same order. A well-formed call at the end of most tests shows that the
 * refused call did not stop later calls from being answered.
 */
#include "run_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kivo::testing::RunFixture;
using kivo::window_shell::headless::CallAnswer;
using kivo::window_shell::headless::SimulatedCall;
using ::testing::StartsWith;

// Gives depth opening brackets and then depth closing ones, so depth 3 gives "[[[]]]", an array
// nested that many levels in 2 * depth characters.
std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// A call as the page's script sends it: its arguments as JSON text.
SimulatedCall sent(std::string command, std::string arguments)
{
    SimulatedCall call;
    call.command = std::move(command);
    call.arguments_text = std::move(arguments);
    return call;
}

// Each row puts a nested array of row.depth levels into one named argument, and the arguments
// object adds one more level. Depth 129 therefore gives 130 levels, past the 128 the message
// names. Depths up to a million check that the refusal holds for very deep input as well.
TEST(PageCalls, ArgumentsNestedPastTheLimitAreRefusedByNameAndTheNextCallIsAnswered)
{
    struct Row {
        std::string command;
        std::string argument;
        std::string before; // the other arguments, each followed by a comma
        std::size_t depth;
    };
    const Row rows[] = {
        { "plugin:event|emit", "payload", R"("event":"ping",)", 129 },
        { "plugin:event|emit", "payload", R"("event":"ping",)", 70000 },
        { "plugin:event|emit", "payload", R"("event":"nobody",)", 1000000 },
        { "submit_crash_report", "report", "", 129 },
        { "submit_crash_report", "report", "", 1000000 },
        { "plugin:dialog|message", "buttons", R"("message":"m",)", 129 },
        { "plugin:dialog|message", "buttons", R"("message":"m",)", 1000000 },
    };
    for (const auto& row : rows) {
        // A fresh fixture for each row, so the listener and answers of one row cannot reach the
        // next.
        RunFixture fixture;
        const auto answers = fixture.call_in_order({
            // A listener of "ping", so that an emitted event would be fanned out to it.
            sent("plugin:event|listen", R"({"event":"ping","handler":1})"),
            sent(row.command, "{" + row.before + "\"" + row.argument + "\":" + nested_arrays(row.depth) + "}"),
            sent("get_home", "{}"),
        });
        ASSERT_EQ(answers.size(), 3u) << row.command << " " << row.depth;
        EXPECT_TRUE(answers[0].ok) << answers[0].error;
        EXPECT_FALSE(answers[1].ok) << row.command << " " << row.depth;
        // The message must name the argument and the command; the column after it is not pinned.
        EXPECT_THAT(answers[1].error,
            StartsWith("invalid args `" + row.argument + "` for command `" + row.command
                + "`: nesting deeper than 128 levels at line 1, column "));
        // The get_home call after the refusal must still be answered with the fixture's home
        // folder.
        EXPECT_TRUE(answers[2].ok) << answers[2].error;
        EXPECT_EQ(answers[2].value, (fixture.dir / "home").string());
    }
}

// 127 arrays inside the arguments object make 128 levels, exactly the limit, so the emit must be
// accepted and fanned out to the listener.
TEST(PageCalls, ArgumentsAtTheLimitStillReachTheCommand)
{
    RunFixture fixture;
    const auto answers = fixture.call_in_order({
        sent("plugin:event|listen", R"({"event":"ping","handler":1})"),
        // The arguments object and its payload: 128 levels in all.
        sent("plugin:event|emit", R"({"event":"ping","payload":)" + nested_arrays(127) + "}"),
    });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[1].ok) << answers[1].error;
    // Delivery shows in the recorder: some recorded line must contain emit_shell_event event.
    bool delivered = false;
    for (const auto& line : fixture.calls())
        delivered = delivered || (line.find("emit_shell_event event") != std::string::npos);
    EXPECT_TRUE(delivered);
}

// The first three calls are refused, and the expected columns are where the fault is reported. A
// duplicate key inside a named argument is blamed on that argument. A duplicate at the top level
// of the arguments object is reported as the whole text not being valid JSON. The last call shows
// that set_badge still works after the refusals.
TEST(PageCalls, DuplicateKeysAndNumbersBeyondADoubleAreRefusedByName)
{
    RunFixture fixture;
    const auto answers = fixture.call_in_order({
        sent("set_badge", R"({"count":1e400})"),
        sent("plugin:event|emit", R"({"event":"ping","payload":{"a":1,"a":2}})"),
        sent("set_badge", R"({"count":1,"count":2})"),
        sent("set_badge", R"({"count":2})"),
    });
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[0].error,
        "invalid args `count` for command `set_badge`: number out of range: '1e400' at line 1, column 15");
    EXPECT_EQ(answers[1].error,
        "invalid args `payload` for command `plugin:event|emit`: duplicate key \"a\" at line 1, column 36");
    EXPECT_EQ(answers[2].error, "the call arguments are not valid JSON: duplicate key \"count\" at line 1, column 18");
    EXPECT_TRUE(answers[3].ok) << answers[3].error;
}

TEST(PageCalls, ACallWithoutTheTokenIsRefusedWithoutItsArgumentsBeingRead)
{
    RunFixture fixture;
    // Parsing these arguments would fail with a JSON error, so getting the ACL refusal instead
    // shows the check comes before the arguments are read.
    auto forged = sent("get_home", nested_arrays(1000000) + "} not JSON");
    forged.from_main_frame = false;
    const auto answers = fixture.call_in_order({ forged, sent("get_home", "{}") });
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].error, "Command get_home not allowed by ACL");
    EXPECT_TRUE(answers[1].ok) << answers[1].error;
}

} // namespace
