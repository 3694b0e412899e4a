/*
 * Tests the UTF-8 helpers: validation, and a lossy conversion that replaces each maximal
 * ill-formed subpart with one replacement character; the white-space test and the trimming built
 * on it; and a JSON string reader and writer that carry lone surrogates through as three-byte
 * sequences. Expectations are written as byte strings. kFffd and replaced() build runs of
 * replacement characters so that the number of replacements in each case is easy to read.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using kivo::support::is_unicode_white_space;
using kivo::support::is_valid_utf8;
using kivo::support::to_lossy_utf8;
using kivo::support::trim_unicode_white_space;

// The three bytes each replacement is expected to produce in lossy output.
const std::string kFffd = "\xEF\xBF\xBD";

// Appends count copies of kFffd: replaced(3) is nine bytes, and a count of zero or less gives an
// empty string.
std::string replaced(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += kFffd;
    return out;
}

// One input with its expected validity and lossy form; for a valid input the lossy form equals the
// input.
struct Utf8Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

TEST(Utf8, ValidatesAndReplacesEachMaximalSubpartOnce)
{
    // The string built with an explicit length keeps its embedded NUL, which must count as valid
    // and survive conversion; a plain literal would end at the NUL.
    const std::vector<Utf8Case> cases = {
        { "", true, "" },
        { "plain", true, "plain" },
        { "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80" },
        { "\xED\x9F\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true, "\xED\x9F\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF" },
        { std::string("a\0b", 3), true, std::string("a\0b", 3) },
        // Overlong forms, surrogates and values above U+10FFFF: every byte stands alone.
        { "\xC0\xAF", false, replaced(2) },
        { "\xE0\x80\xAF", false, replaced(3) },
        { "\xF0\x80\x80\x80", false, replaced(4) },
        { "\xED\xA0\x80", false, replaced(3) },
        { "\xF4\x90\x80\x80", false, replaced(4) },
        // A cut-off sequence is one maximal subpart.
        { "\xE2\x82", false, replaced(1) },
        { "\xE2\x82"
          "A",
            false, kFffd + "A" },
        { "\xF0\x9F\x98x", false, kFffd + "x" },
        { "\x80", false, replaced(1) },
        { "\xFF", false, replaced(1) },
        // The example of the Unicode Standard (table 3-8).
        { "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", false,
            "a" + replaced(3) + "b" + replaced(1) + "c" + replaced(2) + "d" },
        { "Caf\xE9 latin-1", false, "Caf" + kFffd + " latin-1" },
    };
    for (const auto& c : cases) {
        // PrintToString shows the input escaped in a failure message, since raw ill-formed bytes
        // would print unreadably.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(to_lossy_utf8(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, KnowsEveryWhiteSpaceCodePointAndNoOther)
{
    const std::vector<char32_t> white
        = { 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005,
              0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000 };
    // The cast to unsigned, with std::hex, makes a failing code point print as a hex number rather
    // than as a character.
    for (const char32_t c : white)
        EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Near misses: information separators, zero-width characters, the former Mongolian vowel separator.
    for (const char32_t c : { 0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x200B, 0x180E, 0x2060, 0xFEFF, 0x3001, 0x41 })
        EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNotIllFormedBytes)
{
    // Trimming works on decoded code points, so multi-byte sequences at either end are removed
    // along with ASCII ones, while the inner space of "a b" is kept.
    EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 /home/alice \xC2\xA0\n"), "/home/alice");
    EXPECT_EQ(trim_unicode_white_space("\t a b \r"), "a b");
    // Input that is white space only trims to "", the same as the empty input.
    EXPECT_EQ(trim_unicode_white_space(" \xE2\x80\xA8\xE2\x80\x8A "), "");
    EXPECT_EQ(trim_unicode_white_space(""), "");
    // A sequence that is not white space stays at both ends, because trimming stops at the first
    // code point that fails the test.
    EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8Bx\xE2\x80\x8B"), "\xE2\x80\x8Bx\xE2\x80\x8B");
    // Ill-formed bytes stop the trim instead of being skipped or replaced: a lone invalid byte and
    // a cut-off lead byte both come back unchanged.
    EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");
    EXPECT_EQ(trim_unicode_white_space("\xC2 "), "\xC2");
}

} // namespace

namespace {

TEST(Utf8, CarriesTheScriptsLoneSurrogatesBothWays)
{
    using kivo::support::read_json_string_keeping_surrogates;
    using kivo::support::to_ascii_json_string;
    using kivo::support::to_lossy_utf8_keeping_surrogates;
    // literal is the quoted JSON text; text is the expected bytes, or nullopt where the reader
    // must reject it.
    struct Case {
        std::string literal;
        std::optional<std::string> text;
    };
    // Unpaired surrogate escapes come out as three-byte sequences, and a valid pair joins into one
    // four-byte sequence; unknown escapes, bad hex digits, raw control characters, invalid bytes,
    // a missing quote and trailing content are all rejected.
    const std::vector<Case> cases = {
        { R"("plain")", "plain" },
        { R"("a\ud800\ud800x")", "a\xED\xA0\x80\xED\xA0\x80x" },
        { R"("\udc00")", "\xED\xB0\x80" },
        { R"("\ud83d\ude00")", "\xF0\x9F\x98\x80" },
        { R"("\u0000\"\\\/\b\f\n\r\t")", std::string("\0\"\\/\b\f\n\r\t", 9) },
        { "\"gr\xC3\xBC\xC3\x9F\"", "gr\xC3\xBC\xC3\x9F" },
        { R"(unquoted)", std::nullopt },
        { R"("open)", std::nullopt },
        { R"("two" "parts")", std::nullopt },
        { R"("\x")", std::nullopt },
        { R"("\u12g4")", std::nullopt },
        { "\"raw\ttab\"", std::nullopt },
        { "\"\xFF\"", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto read = read_json_string_keeping_surrogates(c.literal);
        EXPECT_EQ(read, c.text) << c.literal;
        // What was read goes back as the same code units, in ASCII.
        if (read && c.literal.find("\\/") == std::string::npos && c.literal.find('\xC3') == std::string::npos)
            EXPECT_EQ(to_ascii_json_string(*read), c.literal) << c.literal;
    }
    EXPECT_EQ(to_ascii_json_string("gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80"), R"("gr\u00fc\u00df \ud83d\ude00")");
    // Ill-formed bytes become U+FFFD as in to_lossy_utf8; a surrogate's three-byte form stays.
    EXPECT_EQ(
        to_lossy_utf8_keeping_surrogates("a\xFF\xED\xA0\x80\xE2\x82z"), "a" + kFffd + "\xED\xA0\x80" + kFffd + "z");
}

} // namespace
