/*
 * Checks serve_app_asset, which turns a request path into an entry of an embedded asset table and
 * reports the key it settled on, a content type and the decoded bytes. The first test runs many
 * requests against the generated table and compares each answer with the fixture file on disk. The
 * other tests build small tables by hand. They cover bytes that are not UTF-8 after
 * percent-decoding, damaged compressed entries, tables that can answer nothing, and content types
 * taken from leading bytes.
 */
#include "window_shell/app_assets.h"

#include "context/generated_assets.h"

#include "hand_made_table.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

using kivo::testing::HandMadeTable;
using kivo::testing::read_file;
using kivo::window_shell::serve_app_asset;

// One request, the table key it is expected to resolve to (always starting with '/'), and the
// content type expected for it.
struct ServeCase {
    const char* request;
    const char* key;
    const char* content_type;
};

TEST(ServeAppAsset, AnswersEachRequestWithTheFileTheRuleFinds)
{
    // Taken together the cases pin these rules. Empty, "/" and a missing leading slash reach the
    // page. One trailing slash is dropped. Percent escapes decode in either letter case.
    // Backslashes count as slashes. ".." steps up. A bare name tries ".html" and then
    // "/index.html". Matching is case-sensitive, and any request that matches nothing, or has a
    // broken escape, gets "/index.html".
    const ServeCase cases[] = {
        { "", "/index.html", "text/html" },
        { "/", "/index.html", "text/html" },
        { "/index.html", "/index.html", "text/html" },
        { "index.html", "/index.html", "text/html" },
        { "/assets/App-x.js", "/assets/App-x.js", "text/javascript" },
        { "/assets/App-x.js/", "/assets/App-x.js", "text/javascript" },
        { "/assets/index.css", "/assets/index.css", "text/css" },
        { "/kivo-mark.svg", "/kivo-mark.svg", "image/svg+xml" },
        { "/avatars/talent/v2/scout.webp", "/avatars/talent/v2/scout.webp", "image/webp" },
        // The bytes decide before the extension does.
        { "/images/pixel.json", "/images/pixel.json", "image/png" },
        { "/data/settings.json", "/data/settings.json", "application/json" },
        { "/LICENSE", "/LICENSE", "application/octet-stream" },
        { "/assets/worker.mjs", "/assets/worker.mjs", "text/html" },
        { "/notes/read%20me.txt", "/notes/read me.txt", "text/html" },
        { "/notes/caf%C3%A9.txt", "/notes/caf\xC3\xA9.txt", "text/html" },
        { "/notes/caf%c3%a9.txt", "/notes/caf\xC3\xA9.txt", "text/html" },
        { "%2Fabout", "/about.html", "text/html" },
        { "/data\\settings.json", "/data/settings.json", "application/json" },
        { "/data%5Csettings.json", "/data/settings.json", "application/json" },
        // Empty and "." components name nothing: the key is built from the others.
        { "\\data\\settings.json", "/data/settings.json", "application/json" },
        { "/assets//App-x.js", "/assets/App-x.js", "text/javascript" },
        { "/assets/./App-x.js", "/assets/App-x.js", "text/javascript" },
        { "/./assets/.//App-x.js", "/assets/App-x.js", "text/javascript" },
        { "//about", "/about.html", "text/html" },
        { "/assets/../index.html", "/index.html", "text/html" },
        { "/about", "/about.html", "text/html" },
        { "/about/", "/about.html", "text/html" },
        { "/docs", "/docs/index.html", "text/html" },
        { "/docs/", "/docs/index.html", "text/html" },
        { "/docs/index", "/docs/index.html", "text/html" },
        // Routes of the front end that have no file of their own get the page.
        { "/workspace/settings", "/index.html", "text/html" },
        { "/ASSETS/App-x.js", "/index.html", "text/html" },
        { "/Kivo-Mark.svg", "/index.html", "text/html" },
        { "/about.HTML", "/index.html", "text/html" },
        { "/%", "/index.html", "text/html" },
        { "/%zz%4", "/index.html", "text/html" },
    };
    const auto table = kivo::generated::embedded_asset_table();
    for (const ServeCase& c : cases) {
        const auto served = serve_app_asset(table, c.request);
        // ASSERT ends the test at the first request that gets nothing, so served is never
        // dereferenced empty below.
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(served->content_type, c.content_type) << c.request;
        // c.key + 1 drops the leading slash, so "/assets/App-x.js" becomes "assets/App-x.js";
        // appending an absolute path with operator/ would replace the fixture folder instead of
        // extending it.
        const std::string expected = read_file(std::filesystem::path(KIVO_SITE_FIXTURE) / (c.key + 1));
        EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), expected) << c.request;
    }
}

// After percent-decoding, each invalid run is replaced by the replacement mark \xEF\xBF\xBD before
// the table is searched. A valid four-byte sequence passes through unchanged, so the key matches
// the request byte for byte.
TEST(ServeAppAsset, ReplacesBytesThatAreNotUtf8BeforeTheLookup)
{
    struct Case {
        const char* request;
        const char* key;
    };
    const Case cases[] = {
        { "/caf%E9.txt", "/caf\xEF\xBF\xBD.txt" },
        { "/%F0%9F%98.txt", "/\xEF\xBF\xBD.txt" }, // a cut four-byte sequence is one mark
        { "/%E2%82.txt", "/\xEF\xBF\xBD.txt" },
        { "/%ED%A0%80.txt", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt" }, // a surrogate
        { "/%C0%AF.txt", "/\xEF\xBF\xBD\xEF\xBF\xBD.txt" }, // an overlong slash
        { "/%F4%90%80%80.txt", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.txt" },
        { "/%F0%9F%98%80.txt", "/\xF0\x9F\x98\x80.txt" },
        { "/\xE9t\xE9.txt", "/\xEF\xBF\xBDt\xEF\xBF\xBD.txt" },
    };
    HandMadeTable hand;
    // The page gives the table the entry that unmatched requests fall back to, so a wrongly built
    // key shows up as a wrong key, not as no answer.
    hand.add_text("/index.html", "page");
    std::set<std::string> keys;
    // A set adds each key once, because two of the requests decode to the same
    // "/\xEF\xBF\xBD.txt".
    for (const Case& c : cases)
        keys.insert(c.key); // two cut sequences come out alike
    // Each entry's content is its own key, so the byte check below also proves which entry
    // answered.
    for (const std::string& key : keys)
        hand.add_text(key, key);
    const auto table = hand.table();

    for (const Case& c : cases) {
        const auto served = serve_app_asset(table, c.request);
        ASSERT_TRUE(served) << c.request;
        EXPECT_EQ(served->key, c.key) << c.request;
        EXPECT_EQ(std::string(served->bytes.begin(), served->bytes.end()), c.key) << c.request;
    }
}

TEST(ServeAppAsset, PassesOverADamagedEntryToTheNextVariant)
{
    auto cut = kivo::testing::brotli_compress("a guide that will not arrive whole");
    // Halving the brotli stream leaves an entry that the lookup finds but that cannot be decoded.
    cut.resize(cut.size() / 2);

    HandMadeTable hand;
    hand.add_text("/index.html", "page");
    hand.add_stream("/guide", cut);
    hand.add_text("/guide.html", "guide page");
    hand.add_stream("/broken.html", cut);
    hand.add_stream("/broken/index.html", cut);
    const auto table = hand.table();

    // "/guide" itself is damaged, so the next variant, "/guide.html", answers with its intact
    // text.
    const auto guide = serve_app_asset(table, "/guide");
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->key, "/guide.html");
    EXPECT_EQ(std::string(guide->bytes.begin(), guide->bytes.end()), "guide page");

    // Both "/broken.html" and "/broken/index.html" are damaged, so the request falls back to the
    // page.
    const auto broken = serve_app_asset(table, "/broken");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->key, "/index.html");
    EXPECT_EQ(broken->content_type, "text/html");
}

TEST(ServeAppAsset, FindsNothingWhenNoVariantNorThePageCanBeServed)
{
    auto cut = kivo::testing::brotli_compress("<!doctype html><p>page</p>");
    // Dropping one byte is enough to make the page's stream fail to decode.
    cut.pop_back();
    HandMadeTable damaged_page;
    damaged_page.add_stream("/index.html", cut);
    damaged_page.add_text("/other.js", "x");
    // With the page unusable, neither the empty request nor an unknown route has anything to fall
    // back to.
    EXPECT_FALSE(serve_app_asset(damaged_page.table(), ""));
    EXPECT_FALSE(serve_app_asset(damaged_page.table(), "/route"));
    // An intact file is still served even though the page is damaged.
    EXPECT_TRUE(serve_app_asset(damaged_page.table(), "/other.js"));

    // A default table holds no entries, so even the page itself is absent.
    EXPECT_FALSE(serve_app_asset(kivo::context::EmbeddedAssetTable {}, "/"));
    EXPECT_FALSE(serve_app_asset(kivo::context::EmbeddedAssetTable {}, "/index.html"));
}

TEST(ServeAppAsset, TakesTheContentTypeFromTheBytesBeforeTheExtension)
{
    using namespace std::string_view_literals;
    struct Case {
        const char* key;
        // A string_view built from sv literals keeps the embedded zero bytes of several
        // signatures, which a plain const char* would cut off at the first zero.
        std::string_view bytes;
        const char* content_type;
    };
    // A recognised signature overrides the extension, except for ".svg". Bytes that only start
    // like a signature, as in "RIFF but no more", fall back to the extension. An empty extension
    // gives text/html. A leading dot, or a dot only in a folder name, gives octet-stream.
    const Case cases[] = {
        { "/a.js", "\x89PNG\r\n\x1A\n...."sv, "image/png" },
        { "/a.css", "\xFF\xD8\xFF\xE0"sv, "image/jpeg" },
        { "/a.html", "GIF89a.."sv, "image/gif" },
        { "/a.bin", "RIFF\x10\0\0\0WEBPVP8 "sv, "image/webp" },
        { "/a.dat", "wOF2...."sv, "font/woff2" },
        { "/a.wasm", "\0asm\1\0\0\0"sv, "application/wasm" },
        { "/a.pdf", "%PDF-1.7"sv, "application/pdf" },
        { "/a.svg", "\x89PNG\r\n\x1A\n...."sv, "image/svg+xml" }, // an svg path decides alone
        { "/RIFF.js", "RIFF but no more"sv, "text/javascript" },
        { "/a.", "text"sv, "text/html" },
        { "/.hidden", "text"sv, "application/octet-stream" },
        { "/folder.d/file", "text"sv, "application/octet-stream" },
    };
    HandMadeTable hand;
    for (const Case& c : cases)
        hand.add_text(c.key, c.bytes);
    const auto table = hand.table();
    for (const Case& c : cases) {
        const auto served = serve_app_asset(table, c.key);
        ASSERT_TRUE(served) << c.key;
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->content_type, c.content_type) << c.key;
    }
}

} // namespace
