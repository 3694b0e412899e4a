/*
 * Tests parse_strict_json and its event form. Numbers keep the kind in which they were written,
 * and whole documents with no repeated keys parse. A list of inputs is refused, each with a
 * description and a "line L, column C" place that the test checks as substrings. Options set the
 * depth limit, whether duplicate keys pass with the last one kept, and whether escaped lone
 * surrogates are kept as three-byte sequences. A handler's own refusal comes back with its place
 * appended.
 */
#include "support/strict_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kivo::support::DuplicateKeys;
using kivo::support::LoneSurrogates;
using kivo::support::parse_strict_json;
using kivo::support::parse_strict_json_events;
using kivo::support::StrictJsonOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Writes depth opening brackets and then as many closing ones, so nested_arrays(3) is "[[[]]]",
// three levels deep.
std::string nested_arrays(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, KeepsHowANumberWasWritten)
{
    // 18446744073709551616 is 2^64, one more than the largest uint64, so it can only become a
    // float; "1.0" and "1e0" are floats because of their point or exponent, and "-1" is a signed
    // integer.
    const auto value = parse_strict_json(R"({"u": 1, "f": 1.0, "e": 1e0, "i": -1, "big": 18446744073709551616})");
    ASSERT_TRUE(value) << value.error();
    EXPECT_TRUE((*value)["u"].is_number_unsigned());
    EXPECT_TRUE((*value)["f"].is_number_float());
    EXPECT_TRUE((*value)["e"].is_number_float());
    EXPECT_TRUE((*value)["i"].is_number_integer());
    EXPECT_FALSE((*value)["i"].is_number_unsigned());
    EXPECT_TRUE((*value)["big"].is_number_float());
}

TEST(StrictJson, AnswersTheWholeValue)
{
    // Spaces, \r, \n and \t around the value are accepted.
    const auto value = parse_strict_json(" {\"a\": [1, \"x\", {\"b\": null}], \"a2\": {\"a\": true}} \r\n\t");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, nlohmann::json::parse(R"({"a": [1, "x", {"b": null}], "a2": {"a": true}})"));
    // One key in sibling objects, or at two depths, is no duplicate.
    EXPECT_TRUE(parse_strict_json(R"([{"a": 1}, {"a": 2}])"));
    EXPECT_TRUE(parse_strict_json(R"({"a": {"a": 1}})"));
    // A valid two-byte UTF-8 sequence inside a string passes through unchanged.
    EXPECT_EQ(parse_strict_json("\"\xC3\xA4\"").value(), "\xC3\xA4");
}

// One refused input. An empty description checks only the place, because HasSubstr("") matches any
// text.
struct Refusal {
    std::string text;
    std::string description; // a part of the description
    std::string position; // "line L, column C"
};

TEST(StrictJson, RefusesWhatTheDomParserLetsThroughAndNamesWhere)
{
    const std::vector<Refusal> cases = {
        { "\xEF\xBB\xBF{}", "byte order mark", "line 1, column 1" },
        { R"({"a": 1, "a": 2})", "duplicate key \"a\"", "line 1, column 12" },
        { "{\"x\": {\"k\": 1,\n  \"k\": 2}}", "duplicate key \"k\"", "line 2, column 5" },
        { "[{\"q\\\"\": 1, \"q\\\"\": 2}]", R"(duplicate key "q\"")", "line 1, column 17" },
        { nested_arrays(129), "nesting deeper than 128 levels", "line 1, column 129" },
        { "{} x", "expected end of input", "line 1, column 4" },
        { "{}{}", "expected end of input", "line 1, column 3" },
        { "{} \f", "", "line 1, column 4" },
        { "{} // note", "", "line 1, column 4" },
        { std::string("{}\0", 3), "NUL byte", "line 1, column 3" },
        { std::string("{\"a\": 1}\n\0{\"b\": 2}", 18), "NUL byte", "line 2, column 1" },
        { std::string("[1,\0 2]", 7), "", "line 1, column 4" },
        { "", "unexpected end of input", "line 1, column 1" },
        { "{\"a\": \"\xFF\"}", "", "line 1, column 8" },
        { "{\"a\": 1,}", "", "line 1, column 9" },
        { "[1, 2", "unexpected end of input", "line 1, column 6" },
        { "\"a\xEF\xBB\xBF\"x", "", "line 1, column" },
        // A number too large for a double is a fault with its place too.
        { "[1e400]", "number overflow parsing '1e400'", "line 1, column 7" },
        { "{\"pid\": 4242,\n \"x\": -1e400}", "number overflow", "line 2, column 13" },
    };
    // ASSERT_FALSE stops the test at the first input that parses, and the printed text shows which
    // one it was.
    for (const auto& c : cases) {
        const auto value = parse_strict_json(c.text);
        ASSERT_FALSE(value) << testing::PrintToString(c.text);
        EXPECT_THAT(value.error(), HasSubstr(c.description)) << testing::PrintToString(c.text);
        EXPECT_THAT(value.error(), HasSubstr(c.position)) << testing::PrintToString(c.text);
        // The error must be the parser's own wording, not text beginning with the library's
        // "[json.exception" prefix.
        EXPECT_THAT(value.error(), Not(StartsWith("[json.exception"))) << value.error();
    }
}

TEST(StrictJson, TakesItsDepthLimitAndDuplicatePolicyFromTheOptions)
{
    // Exactly 128 levels pass under the default limit, while 129 fail in the table above.
    EXPECT_TRUE(parse_strict_json(nested_arrays(128)));
    // {"a": [{}]} is three levels deep (object, array, object), so a limit of 3 passes and a limit
    // of 2 fails.
    EXPECT_TRUE(parse_strict_json(R"({"a": [{}]})", StrictJsonOptions { .max_depth = 3 }));
    EXPECT_FALSE(parse_strict_json(R"({"a": [{}]})", StrictJsonOptions { .max_depth = 2 }));
    // A limit of 0 still allows a bare scalar but refuses any array or object.
    EXPECT_TRUE(parse_strict_json("1", StrictJsonOptions { .max_depth = 0 }));
    EXPECT_FALSE(parse_strict_json("[]", StrictJsonOptions { .max_depth = 0 }));

    // With DuplicateKeys::Allow the later value replaces the earlier one instead of being refused.
    const auto last_kept
        = parse_strict_json(R"({"a": 1, "a": 2})", StrictJsonOptions { .duplicate_keys = DuplicateKeys::Allow });
    ASSERT_TRUE(last_kept) << last_kept.error();
    EXPECT_EQ(*last_kept, nlohmann::json::parse(R"({"a": 2})"));
}

TEST(StrictJson, KeepsEscapedLoneSurrogatesInTheirThreeByteFormWhenAsked)
{
    // With this option each lone surrogate becomes the three bytes that UTF-8's three-byte pattern
    // gives its code unit. A valid high-low pair still becomes one ordinary four-byte character. A
    // high surrogate followed by a non-surrogate escape keeps both, and an escaped backslash
    // before "uD800" stays literal text.
    const StrictJsonOptions keep { .lone_surrogates = LoneSurrogates::Keep };
    struct Case {
        std::string text;
        nlohmann::json value;
    };
    const Case cases[] = {
        { R"({"url":"file:///\uD800"})", nlohmann::json { { "url", "file:///\xED\xA0\x80" } } },
        { R"(["\udc00x","\uD83D\uDE42","\uD800\u0041",{"\uDBFF":"\"\\"},"\\uD800"])",
            nlohmann::json { "\xED\xB0\x80x", "\xF0\x9F\x99\x82",
                "\xED\xA0\x80"
                "A",
                nlohmann::json { { "\xED\xAF\xBF", "\"\\" } }, "\\uD800" } },
        { R"("\uD800")", nlohmann::json("\xED\xA0\x80") },
        // Two keys that differ only in their lone surrogates are two keys.
        { R"({"a\uD800":1,"a\uD801":2,"a\uFFFD":3})",
            nlohmann::json { { "a\xED\xA0\x80", 1 }, { "a\xED\xA0\x81", 2 }, { "a\xEF\xBF\xBD", 3 } } },
    };
    for (const auto& c : cases) {
        const auto value = parse_strict_json(c.text, keep);
        ASSERT_TRUE(value) << c.text << ": " << value.error();
        EXPECT_EQ(*value, c.value) << c.text;
    }
    // Without the option a lone surrogate is a fault; with it, every other fault still is one, at its place.
    EXPECT_FALSE(parse_strict_json(R"({"url":"\uD800"})"));
    struct Fault {
        std::string text;
        std::string description;
    };
    const Fault faults[] = {
        { R"({"k":"\uD800","k":2})", "duplicate key \"k\" at line 1, column 17" },
        { R"({"url":"\uD800",})", "at line 1, column 17" },
        { R"({"url":"\uD800)", "at line 1, column 15" },
        { R"({"url":"\uD800"} x)", "at line 1, column 18" },
    };
    for (const auto& c : faults) {
        const auto value = parse_strict_json(c.text, keep);
        ASSERT_FALSE(value) << c.text;
        EXPECT_THAT(value.error(), HasSubstr(c.description)) << c.text;
    }
}

// A handler that will not take strings.
class NoStrings final : public kivo::support::StrictJsonHandler {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(std::int64_t) override { return true; }
    bool number_unsigned(std::uint64_t) override { return true; }
    bool number_float(double, const std::string&) override { return true; }
    // The text given to refuse becomes the error, and the parser appends the place of the refused
    // value; the test below expects column 7, the closing quote of "text".
    bool string(std::string& value) override { return refuse("no strings please, got " + value); }
    bool start_object() override { return true; }
    bool key(std::string&) override { return true; }
    bool end_object() override { return true; }
    bool start_array() override { return true; }
    bool end_array() override { return true; }
};

TEST(StrictJson, ReportsAHandlersRefusalWithItsPosition)
{
    NoStrings handler;
    // Keys go to key() and not to string(), so a document whose only text is the key "k" passes
    // through this handler.
    EXPECT_TRUE(parse_strict_json_events("[1, {\"k\": null}]", handler));
    const auto refused = parse_strict_json_events("[1,\n \"text\"]", handler);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "no strings please, got text at line 2, column 7");
}

} // namespace
