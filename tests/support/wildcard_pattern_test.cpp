/*
 * Tests WildcardPattern. compile turns a pattern into a matcher or an error, and matches tests the
 * whole text, case-sensitively and byte for byte. The cases cover *, ?, bracket classes with ! or
 * ^ negation and ranges, and backslash escapes. Malformed patterns must be refused with one
 * message, and a pattern with many stars must still match in bounded time.
 */
#include "support/wildcard_pattern.h"

#include <gtest/gtest.h>

using kivo::support::WildcardPattern;

TEST(WildcardPattern, MatchesTheWholeTextByteForByte)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    // A ] first in a class is literal and a trailing - is a plain member, so "[]]" matches "]" and
    // "[a-]" matches "-"; runs of stars act as one star.
    for (const auto& c : std::vector<Case> {
             { "main", "main", true },
             { "main", "Main", false },
             { "main", "main2", false },
             { "main", "mai", false },
             { "main", "", false },
             { "", "", true },
             { "*", "", true },
             { "*", "any/thing at all", true },
             { "m*n", "main", true },
             { "m*n", "mainx", false },
             { "ma?n", "main", true },
             { "ma?n", "man", false },
             { "**a**", "banana", true },
             { "*a*a*a*", "banana", true },
             { "*a*a*a*a*", "banana", false },
             { "[mn]ain", "nain", true },
             { "[!m]ain", "main", false },
             { "[^m]ain", "rain", true },
             { "[a-c]x", "bx", true },
             { "[a-c]x", "dx", false },
             { "[]]", "]", true },
             { "[a-]", "-", true },
             { "\\*", "*", true },
             { "\\*", "x", false },
             { "http://*", "http://example.com/a?b", true },
             { "http://*", "https://example.com", false },
             { "mailto:*", "mailto:someone@example.com", true },
             { "tel:*", "TEL:123", false },
         }) {
        auto pattern = WildcardPattern::compile(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(pattern->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

TEST(WildcardPattern, RefusesMalformedPatterns)
{
    // Refused in turn: an unclosed class, a class ending inside it, a class with nothing after the
    // negation, a trailing backslash, a reversed range and an escape cut off inside a class.
    for (const char* text : { "[main", "ma[in", "[!", "main\\", "[z-a]", "[a\\" }) {
        auto pattern = WildcardPattern::compile(text);
        ASSERT_FALSE(pattern) << text;
        EXPECT_NE(pattern.error().find("malformed wildcard pattern"), std::string::npos) << pattern.error();
    }
}

TEST(WildcardPattern, StaysLinearOnManyStars)
{
    // A naive backtracking matcher takes exponential time here.
    auto pattern = WildcardPattern::compile(std::string(40, '*') + std::string(30, 'a') + "b");
    ASSERT_TRUE(pattern);
    // 40 stars then 30 a's and a b, against 5000 a's with no b: a matcher that retried every split
    // would need far too many steps, so this must return no match promptly.
    EXPECT_FALSE(pattern->matches(std::string(5000, 'a')));
}
