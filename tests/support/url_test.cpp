#include "support/url.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using kivo::support::parse_url;
using kivo::support::Url;
using kivo::support::UrlHostKind;

nlohmann::json load_table()
{
    std::ifstream in(KIVO_URL_TABLE);
    return nlohmann::json::parse(in);
}

std::string search_of(const Url& url)
{
    return url.query && !url.query->empty() ? "?" + *url.query : "";
}
std::string hash_of(const Url& url)
{
    return url.fragment && !url.fragment->empty() ? "#" + *url.fragment : "";
}

// The table holds what Node's URL class (fixtures/make_url_table.mjs) makes of each input.
TEST(UrlParser, AgreesWithTheUrlStandardTable)
{
    const auto table = load_table();
    ASSERT_GT(table["rows"].size(), 100u);
    for (const auto& row : table["rows"]) {
        const std::string input = row["input"];
        const auto url = parse_url(input);
        if (row.contains("failure") || row.contains("needsIdna")) {
            EXPECT_FALSE(url) << input << " parsed as " << url->href;
            continue;
        }
        ASSERT_TRUE(url) << input << ": " << url.error();
        EXPECT_EQ(url->href, row["href"]) << input;
        EXPECT_EQ(url->scheme + ":", row["protocol"]) << input;
        EXPECT_EQ(url->username, row["username"]) << input;
        EXPECT_EQ(url->password, row["password"]) << input;
        EXPECT_EQ(url->host, row["hostname"]) << input;
        EXPECT_EQ(url->port ? std::to_string(*url->port) : "", row["port"]) << input;
        EXPECT_EQ(url->path, row["pathname"]) << input;
        EXPECT_EQ(search_of(*url), row["search"]) << input;
        EXPECT_EQ(hash_of(*url), row["hash"]) << input;
    }
}

TEST(UrlParser, TellsWhatKindOfHostItFound)
{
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
    EXPECT_TRUE(parse_url("mailto:x")->has_opaque_path);
    EXPECT_FALSE(parse_url("kivo:/x")->has_opaque_path);
    EXPECT_EQ(parse_url("http://127.0.0.1:5173")->port, 5173);
    EXPECT_EQ(parse_url("http://127.0.0.1:80")->port, std::nullopt);
    EXPECT_EQ(parse_url("https://a.example/?")->query, "");
    EXPECT_EQ(parse_url("https://a.example/")->query, std::nullopt);
}

TEST(UrlParser, ReadsBytesThatAreNotUtf8AsReplacementCharacters)
{
    const auto url = parse_url("https://example.com/a\xFF"
                               "b?\xC3");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->href, "https://example.com/a%EF%BF%BDb?%EF%BF%BD");
    EXPECT_FALSE(parse_url("https://ex\xFF"
                           "ample.com/"));
}

} // namespace
