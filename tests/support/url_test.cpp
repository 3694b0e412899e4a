/*
 * Checks parse_url in four ways: against a JSON table of expected URL components, against a
 * hand-written list of serializations, by the kind of host it reports, and on bytes that are not
 * valid UTF-8. Each test calls parse_url directly and reads fields of the returned Url. A failed
 * parse is a false result whose error() holds a message. The table stores the query and fragment
 * with their prefix characters, so search_of and hash_of rebuild those prefixed strings from the
 * optional fields before comparing.
 */
#include "support/url.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using kivo::support::parse_url;
using kivo::support::Url;
using kivo::support::UrlHostKind;

// Opens the file at the path given by the table macro and parses it whole; a missing or malformed
// file makes nlohmann::json::parse throw, which fails the calling test.
nlohmann::json load_table()
{
    std::ifstream in(KIVO_URL_TABLE);
    return nlohmann::json::parse(in);
}

std::string search_of(const Url& url)
{
    return url.query && !url.query->empty() ? "?" + *url.query : "";
}
// Same rule for the hash column: a fragment "f" gives "#f", and no fragment or an empty one gives
// "".
std::string hash_of(const Url& url)
{
    return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
}

// The table holds what Node's URL class (fixtures/make_url_table.mjs) makes of each input.
TEST(UrlParser, AgreesWithTheUrlStandardTable)
{
    const auto table = load_table();
    // Fewer than 101 rows stops the test, so an empty or truncated table cannot pass by checking
    // nothing.
    ASSERT_GT(table["rows"].size(), 100u);
    for (const auto& row : table["rows"]) {
        const std::string input = row["input"];
        const auto url = parse_url(input);
        // The message streamed after EXPECT_FALSE is only evaluated when the expectation fails,
        // that is when url holds a value, so reading url->href there never touches an error
        // result.
        if (row.contains("failure")) {
            EXPECT_FALSE(url) << input << " parsed as " << url->href;
            continue;
        }
        // ASSERT rather than EXPECT, because every line below dereferences url; url.error() in the
        // message is read only when there is no value.
        ASSERT_TRUE(url) << input << ": " << url.error();
        EXPECT_EQ(url->href, row["href"]) << input;
        // The table keeps the scheme with its trailing colon, so a scheme "http" is compared as
        // "http:".
        EXPECT_EQ(url->scheme + ":", row["protocol"]) << input;
        EXPECT_EQ(url->username, row["username"]) << input;
        EXPECT_EQ(url->password, row["password"]) << input;
        EXPECT_EQ(url->host, row["hostname"]) << input;
        // An absent port compares as "", which also covers a scheme's default port, since
        // parse_url drops it as the later test shows.
        EXPECT_EQ(url->port ? std::to_string(*url->port) : "", row["port"]) << input;
        EXPECT_EQ(url->path, row["pathname"]) << input;
        EXPECT_EQ(search_of(*url), row["search"]) << input;
        EXPECT_EQ(hash_of(*url), row["hash"]) << input;
    }
}

// The living Standard where Node's table lags behind it, checked against the Standard's text:
// domains through UTS #46, "^" encoded in paths, and an opaque path's space before "?" or "#"
// encoded. Each row is an input and its serialization, or nothing where the parser fails.
TEST(UrlParser, FollowsTheLivingStandard)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        { "https://fa\u00DF.example/", "https://xn--fa-hia.example/" },
        { "http://\u00E9@\u00E9", "http://%C3%A9@xn--9ca/" },
        { "http://ex\u00ADample.com/", "http://example.com/" },
        { "http://\u00AD/", std::nullopt },
        { "http://\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25\uFF0E\uFF43\uFF4F\uFF4D/", "http://example.com/" },
        { "file://loC\U0001D400\U0001D40B\U0001D407\U0001D428\U0001D42C\U0001D42D/usr/bin", "file:///usr/bin" },
        { "http://\U0001F4A9.com/", "http://xn--ls8h.com/" },
        { "http://%F0%9F%92%A9.com/", "http://xn--ls8h.com/" },
        { "http://exa%C3%9Fmple/", "http://xn--example-2va/" },
        { "http://ab\u3002cd/", "http://ab.cd/" },
        { "http://\u24B6.com/", "http://a.com/" },
        { "http://a-.b-/", "http://a-.b-/" },
        { "http://ab--c.com/", "http://ab--c.com/" },
        { "http://a\u200Db.com/", std::nullopt },
        { "http://\u200D.com/", std::nullopt },
        { "http://%E2%80%AE.com/", std::nullopt },
        { "http://\uFFFD/", std::nullopt },
        { "http://a\uFF1Cb.com/", std::nullopt },
        // Labels that begin "xn--" are decoded and judged.
        { "http://XN--MNCHEN-3YA.de/", "http://xn--mnchen-3ya.de/" },
        { "http://xn--ls8h/", "http://xn--ls8h/" },
        { "http://xn--55qx5d.cn/", "http://xn--55qx5d.cn/" },
        { "http://xn--/", std::nullopt },
        { "http://xn--a/", std::nullopt },
        { "http://xn--zz-e/", std::nullopt },
        { "http://a.xn--a.com/", std::nullopt },
        // "^" in a path.
        { "http://example.com/a^b", "http://example.com/a%5Eb" },
        { "http://example.com/^?^#^", "http://example.com/%5E?^#^" },
        { "http://example.com/a b<c>\"{}`^|", "http://example.com/a%20b%3Cc%3E%22%7B%7D%60%5E|" },
        { "http://ex^ample.com/", std::nullopt },
        // Spaces at the end of an opaque path.
        { "sc:a  ?q", "sc:a %20?q" },
        { "sc:a  #f", "sc:a %20#f" },
        { "mailto:a b ?x", "mailto:a b%20?x" },
        { "data:text/plain,a b #x", "data:text/plain,a b%20#x" },
        { "sc:a b ", "sc:a b" },
    };
    // A nullopt href means the parse must fail; as in the table test, the href of an unexpected
    // success is only read when the check fails.
    for (const auto& [input, href] : cases) {
        const auto url = parse_url(input);
        if (!href) {
            EXPECT_FALSE(url) << input << " parsed as " << url->href;
            continue;
        }
        ASSERT_TRUE(url) << input << ": " << url.error();
        EXPECT_EQ(url->href, *href) << input;
    }
}

TEST(UrlParser, TellsWhatKindOfHostItFound)
{
    // "0x7f.1" is expected to count as IPv4 rather than a domain, a host under a scheme the parser
    // does not know is Opaque, and file with "localhost" gives Empty just as file with no host
    // does.
    const std::vector<std::pair<std::string, UrlHostKind>> cases = {
        { "https://Example.COM/", UrlHostKind::Domain },
        { "http://0x7f.1:8080/", UrlHostKind::Ipv4 },
        { "http://[::ffff:127.0.0.1]/", UrlHostKind::Ipv6 },
        { "kivo://LocalHost/", UrlHostKind::Opaque },
        { "file:///etc/hosts", UrlHostKind::Empty },
        { "file://localhost/etc/hosts", UrlHostKind::Empty },
        { "kivo:///x", UrlHostKind::Empty },
        { "mailto:someone@example.com", UrlHostKind::None },
        { "kivo:/x", UrlHostKind::None },
    };
    for (const auto& [input, kind] : cases) {
        const auto url = parse_url(input);
        ASSERT_TRUE(url) << input;
        EXPECT_EQ(url->host_kind, kind) << input;
    }
    // has_opaque_path is true where the path follows the colon directly and false where it begins
    // with a slash.
    EXPECT_TRUE(parse_url("mailto:x")->has_opaque_path);
    EXPECT_FALSE(parse_url("kivo:/x")->has_opaque_path);
    // port is kept only when it differs from the scheme's default: 5173 stays, while 80 under http
    // becomes nullopt.
    EXPECT_EQ(parse_url("http://127.0.0.1:5173")->port, 5173);
    EXPECT_EQ(parse_url("http://127.0.0.1:80")->port, std::nullopt);
    // query separates a bare "?" (empty string) from no "?" at all (nullopt), a difference that
    // search_of folds together.
    EXPECT_EQ(parse_url("https://a.example/?")->query, "");
    EXPECT_EQ(parse_url("https://a.example/")->query, std::nullopt);
}

TEST(UrlParser, ReadsBytesThatAreNotUtf8AsReplacementCharacters)
{
    // The literal is split so the hex escape cannot swallow the following "b" as another hex
    // digit; the expected href shows each ill-formed byte run turned into one replacement
    // character and then percent-encoded as its three bytes.
    const auto url = parse_url("https://example.com/a\xFF"
                               "b?\xC3");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href, "https://example.com/a%EF%BF%BDb?%EF%BF%BD");
    // The same kind of byte inside the host makes the parse fail instead of being replaced; the
    // split again keeps "a" out of the escape.
    EXPECT_FALSE(parse_url("https://ex\xFF"
                           "ample.com/"));
}

} // namespace
