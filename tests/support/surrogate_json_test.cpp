/*
 * Tests parse_json_keeping_surrogates from one table. Ordinary JSON reads as nlohmann::json would
 * read it. Escaped lone surrogates in strings and in keys come out as three-byte sequences. A
 * repeated key keeps its last value, and any input with another fault answers nullopt.
 */
#include "support/surrogate_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kivo::support::parse_json_keeping_surrogates;

TEST(JsonKeepingSurrogates, ReadsWhatTheParserReadsAndKeepsLoneSurrogatesInStringsAndKeys)
{
    struct Case {
        std::string text;
        std::optional<nlohmann::json> value;
    };
    const Case cases[] = {
        { R"({"url":"file:///a","n":[1,-2,2.5,true,null]})",
            nlohmann::json { { "url", "file:///a" }, { "n", { 1, -2, 2.5, true, nullptr } } } },
        { R"({"url":"file:///\uD800"})", nlohmann::json { { "url", "file:///\xED\xA0\x80" } } },
        { R"(["\udc00x","\uD83D\uDE42","\uD800\u0041",{"\uDBFF":"\"\\"}])",
            nlohmann::json { "\xED\xB0\x80x", "\xF0\x9F\x99\x82",
                "\xED\xA0\x80"
                "A",
                nlohmann::json { { "\xED\xAF\xBF", "\"\\" } } } },
        // Of a repeated key the last one counts, as the parser has it.
        { R"({"k":"\uD800","k":2,"a":{"k":[3]}})", nlohmann::json { { "k", 2 }, { "a", { { "k", { 3 } } } } } },
        { R"("\uD800")", nlohmann::json("\xED\xA0\x80") },
        // The second reading refuses what the first refused for any other fault.
        { R"({"url":"\uD800",})", std::nullopt },
        { R"({"url":"\uD800)", std::nullopt },
        { R"({"url":"\uD80"})", std::nullopt },
        { "{\"url\":\"\\uD800\xED\xA0\x80\"}", std::nullopt },
        { "{\"url\":\"\\uD800\n\"}", std::nullopt },
        { R"({"url":"\uD800"} x)", std::nullopt },
        { "", std::nullopt },
    };
    // Comparing optionals checks presence first, so a parse where nullopt was expected fails as
    // well as a wrong value.
    for (const auto& c : cases)
        EXPECT_EQ(parse_json_keeping_surrogates(c.text), c.value) << c.text;
}

} // namespace
