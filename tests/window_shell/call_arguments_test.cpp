/*
 * Checks decode_call_arguments, which turns a call's argument text into JSON for a named command,
 * against one table of cases. Each case gives either the JSON that must come out or the refusal
 * text. A fault inside a top-level member names that member and the command. A fault at the top
 * level says the whole text is not valid JSON. Error positions are compared exactly wherever
 * `whole` is set.
 */
#include "window_shell/call_arguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kivo::window_shell::decode_call_arguments;
using kivo::window_shell::kCallArgumentsMaxDepth;

// Builds `depth` opening brackets, then as many closing ones, so nested_arrays(2) is "[[]]", two
// levels deep.
std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(CallArguments, DecodesOnceWithinTheLimitsAndNamesTheArgumentOfEachFault)
{
    const std::string emit = "plugin:event|emit";
    struct Case {
        std::string text;
        std::optional<nlohmann::json> value; // none: refused with `error`
        std::string error = {};
        bool whole = true; // the error is the whole text, not its beginning
    };
    // Worked column: `{"payload":` is 11 characters and the object is level 1. With 128 brackets,
    // the last one sits at column 11 + 128 = 139 and opens level 129, so it is refused there. The
    // 70000-deep case likewise stops at column 23 + 128 = 151 instead of reading to the end.
    const Case cases[] = {
        { R"({"event":"x","payload":[1,-2,2.5,true,null]})",
            nlohmann::json { { "event", "x" }, { "payload", { 1, -2, 2.5, true, nullptr } } } },
        // The arguments object is the first level: its members may nest 127 deep.
        { R"({"payload":)" + nested_arrays(kCallArgumentsMaxDepth - 1) + "}",
            nlohmann::json::parse(R"({"payload":)" + nested_arrays(kCallArgumentsMaxDepth - 1) + "}") },
        { R"({"payload":)" + nested_arrays(kCallArgumentsMaxDepth) + "}", std::nullopt,
            "invalid args `payload` for command `plugin:event|emit`: nesting deeper than 128 levels at line 1, "
            "column 139" },
        { R"({"event":"x","payload":)" + nested_arrays(70000) + "}", std::nullopt,
            "invalid args `payload` for command `plugin:event|emit`: nesting deeper than 128 levels at line 1, "
            "column 151" },
        { nested_arrays(1000000), std::nullopt,
            "the call arguments are not valid JSON: nesting deeper than 128 levels at line 1, column 129" },
        // Valid JSON text, but no double holds the number.
        { R"({"event":"x","payload":1e400})", std::nullopt,
            "invalid args `payload` for command `plugin:event|emit`: number out of range: '1e400' at line 1, "
            "column 29" },
        { R"({"payload":{"k":1,"k":2}})", std::nullopt,
            "invalid args `payload` for command `plugin:event|emit`: duplicate key \"k\" at line 1, column 21" },
        { R"({"event":"x","event":"y"})", std::nullopt,
            "the call arguments are not valid JSON: duplicate key \"event\" at line 1, column 20" },
        { "\xEF\xBB\xBF{}", std::nullopt,
            "the call arguments are not valid JSON: unexpected byte order mark at line 1, column 1" },
        { std::string("123\0anything", 12), std::nullopt,
            "the call arguments are not valid JSON: unexpected NUL byte after the value at line 1, column 4" },
        { R"({"event":"x"} {})", std::nullopt, "the call arguments are not valid JSON: ", false },
        { R"({"event":"x","payload":[1,})", std::nullopt,
            "invalid args `payload` for command `plugin:event|emit`: ", false },
        // The member in hand is named, not the one before it.
        { R"({"event":"x","payload":2,})", std::nullopt, "the call arguments are not valid JSON: ", false },
        // A lone surrogate reaches the binder, which names it.
        { R"({"url":"file:///\uD800"})", nlohmann::json { { "url", "file:///\xED\xA0\x80" } } },
    };
    for (const auto& c : cases) {
        const auto decoded = decode_call_arguments(emit, c.text);
        // Only the first 60 characters go into failure messages, which keeps the million-bracket
        // case readable.
        const auto shown = c.text.substr(0, 60);
        if (c.value) {
            ASSERT_TRUE(decoded) << shown << ": " << decoded.error();
            EXPECT_EQ(*decoded, *c.value) << shown;
            continue;
        }
        ASSERT_FALSE(decoded) << shown;
        // When `whole` is false, only the prefix is checked; the prefix tells whether the
        // top-level text or a named member failed.
        if (c.whole)
            EXPECT_EQ(decoded.error(), c.error) << shown;
        else
            EXPECT_THAT(decoded.error(), ::testing::StartsWith(c.error)) << shown;
    }
}

} // namespace
