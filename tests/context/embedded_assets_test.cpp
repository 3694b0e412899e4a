/*
 * Checks EmbeddedAssetTable. lookup returns the stored brotli stream for an exact path, get
 * returns its decoded bytes, and hashes_for_page lists the hash sources for a page. The tests
 * compare the generated table with the fixture folder and build small tables by hand. Those cover
 * per-page hashes, missing displacements and damaged streams. The helpers walk the folder, form
 * CSP-style 'sha256-…' sources with OpenSSL, and make text that compresses poorly.
 */
#include "context/embedded_assets.h"
#include "context/generated_assets.h"

#include "hand_made_table.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kivo::context::EmbeddedAssetTable;
using kivo::testing::brotli_compress;
using kivo::testing::HandMadeTable;
using kivo::testing::read_file;

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return { text.begin(), text.end() };
}

// Every regular file of the folder, by the table path it is stored under.
std::vector<std::pair<std::string, fs::path>> files_of(const fs::path& folder)
{
    std::vector<std::pair<std::string, fs::path>> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            files.emplace_back("/" + entry.path().lexically_relative(folder).generic_string(), entry.path());
    }
    return files;
}

std::string sha256_source_hash(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    // A 32-byte SHA-256 digest becomes 44 base64 characters plus the terminator EVP_EncodeBlock
    // writes, which fits in 64; length excludes the terminator.
    unsigned char text[64] = {};
    const int length = EVP_EncodeBlock(text, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length)) + "'";
}

// Pseudo-random text that brotli cannot shrink to nothing, so that a cut stream has produced output.
std::string noisy_text(std::size_t size)
{
    std::string text(size, ' ');
    // A fixed seed makes every run produce the same text.
    std::uint32_t state = 12345;
    for (char& c : text) {
        state = state * 1103515245u + 12345u;
        // Only upper bits of the state are used, and each character is one of the 26 lowercase
        // letters.
        c = static_cast<char>('a' + (state >> 16) % 26);
    }
    return text;
}

TEST(EmbeddedAssetTable, AnswersEveryFileOfItsFolderWithTheSameBytes)
{
    const EmbeddedAssetTable table = kivo::generated::embedded_asset_table();
    const auto files = files_of(KIVO_SITE_FIXTURE);
    ASSERT_FALSE(files.empty());
    // Equal counts, together with every fixture path being found, mean the table holds no extra
    // entries.
    EXPECT_EQ(table.files.entries.size(), files.size());

    for (const auto& [path, source] : files) {
        const auto bytes = table.get(path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read_file(source)) << path;
        const auto compressed = table.lookup(path);
        ASSERT_TRUE(compressed) << path;
        // Stored compressed: the stream is not the file itself.
        EXPECT_NE(std::string(compressed->begin(), compressed->end()), read_file(source)) << path;
    }
}

TEST(EmbeddedAssetTable, FindsNothingUnderAPathThatIsNotExactlyStored)
{
    const EmbeddedAssetTable table = kivo::generated::embedded_asset_table();
    using namespace std::string_view_literals;
    // Case changes, a missing or doubled slash, a trailing slash or zero byte, a directory name,
    // the empty path and a differently spelled byte form of a stored name all miss: lookup does no
    // normalising.
    for (const std::string_view path : { "/INDEX.HTML"sv, "/Index.html"sv, "/assets/app-x.js"sv, "/Kivo-mark.svg"sv,
             "index.html"sv, "/index.html/"sv, "//index.html"sv, "/index.htm"sv, "/index.html\0"sv, ""sv, "/"sv,
             "/assets"sv, "/notes/cafe\xcc\x81.txt"sv }) {
        EXPECT_FALSE(table.lookup(path)) << path;
        EXPECT_FALSE(table.get(path)) << path;
    }
}

TEST(EmbeddedAssetTable, ListsTheHashOfEveryScriptModuleForEveryPage)
{
    const EmbeddedAssetTable table = kivo::generated::embedded_asset_table();
    std::vector<std::string> expected;
    for (const auto& [path, source] : files_of(KIVO_SITE_FIXTURE)) {
        if (path.ends_with(".js"))
            expected.push_back(sha256_source_hash(read_file(source)));
    }
    ASSERT_FALSE(expected.empty());

    std::vector<std::string> listed;
    for (const auto& hash : table.script_hashes) {
        EXPECT_EQ(hash.kind, kivo::context::ScriptHashKind::Script);
        // Eight characters of "'sha256-", 44 of base64 and the closing quote make 53.
        EXPECT_EQ(hash.value.size(), 53u) << hash.value;
        listed.emplace_back(hash.value);
    }
    EXPECT_THAT(listed, ::testing::UnorderedElementsAreArray(expected));

    // The generated table has no per-page hashes, so every page, even "/nowhere", gets exactly the
    // common list, in its order.
    EXPECT_TRUE(table.page_hashes.displacements.empty());
    EXPECT_TRUE(table.page_hashes.entries.empty());
    EXPECT_EQ(table.page_hashes.key, table.files.key);
    for (const std::string_view page : { "/index.html", "/about.html", "/nowhere" }) {
        const auto hashes = table.hashes_for_page(page);
        ASSERT_EQ(hashes.size(), table.script_hashes.size()) << page;
        EXPECT_TRUE(std::ranges::equal(
            hashes, table.script_hashes, {}, &kivo::context::ScriptHash::value, &kivo::context::ScriptHash::value));
    }
}

TEST(EmbeddedAssetTable, AddsAPagesOwnHashesAfterTheCommonOnes)
{
    using kivo::context::PageHashes;
    using kivo::context::ScriptHash;
    using kivo::context::ScriptHashKind;
    const ScriptHash common[] = { { ScriptHashKind::Script, "'sha256-common'" } };
    const ScriptHash own[] = { { ScriptHashKind::Style, "'sha256-own'" } };
    const PageHashes pages[] = { { "/index.html", own } };
    // One entry needs only one displacement pair, under the key given with it.
    const kivo::context::DisplacementPair pair[] = { { 0, 0 } };
    const EmbeddedAssetTable table { .script_hashes = common,
        .page_hashes = { .key = 7, .displacements = pair, .entries = pages } };

    const auto for_index = table.hashes_for_page("/index.html");
    ASSERT_EQ(for_index.size(), 2u);
    EXPECT_EQ(for_index[0].value, "'sha256-common'");
    EXPECT_EQ(for_index[1].value, "'sha256-own'");
    EXPECT_EQ(for_index[1].kind, ScriptHashKind::Style);
    // A page without an entry of its own gets only the common hash.
    EXPECT_EQ(table.hashes_for_page("/other.html").size(), 1u);
}

TEST(EmbeddedAssetTable, WithoutDisplacementsHoldsNoPath)
{
    const EmbeddedAssetTable empty {};
    EXPECT_FALSE(empty.lookup("/index.html"));
    EXPECT_FALSE(empty.get("/index.html"));
    EXPECT_FALSE(empty.get(""));
    EXPECT_TRUE(empty.hashes_for_page("/index.html").empty());
    // With no displacements the index function finds no slot, whatever key and path it is given.
    EXPECT_FALSE(kivo::context::perfect_hash_index(1, {}, 5, "/index.html"));

    // Entries without displacements are unreachable too.
    const auto stream = brotli_compress("page");
    const kivo::context::EmbeddedAsset entries[] = { { "/index.html", stream } };
    const EmbeddedAssetTable no_pairs { .files = { .key = 1, .displacements = {}, .entries = entries } };
    EXPECT_FALSE(no_pairs.lookup("/index.html"));
}

TEST(EmbeddedAssetTable, TreatsADamagedStreamAsAbsent)
{
    const std::string text = noisy_text(300000);
    const auto intact = brotli_compress(text);
    // 300000 characters of noise compress to well over 1000 bytes, so cutting the stream in half
    // leaves real output before the break.
    ASSERT_GT(intact.size(), 1000u);

    auto cut_in_half = intact;
    cut_in_half.resize(intact.size() / 2);
    auto cut_by_one = intact;
    cut_by_one.resize(intact.size() - 1);
    auto trailing_byte = intact;
    trailing_byte.push_back(0);
    auto two_streams = intact;
    two_streams.insert(two_streams.end(), intact.begin(), intact.end());

    HandMadeTable hand;
    hand.add_stream("/intact", intact);
    hand.add_stream("/cut-in-half", cut_in_half);
    hand.add_stream("/cut-by-one", cut_by_one);
    hand.add_stream("/trailing-byte", trailing_byte);
    hand.add_stream("/two-streams", two_streams);
    hand.add_stream("/empty", {});
    hand.add_stream("/not-brotli", bytes_of("plain text, not a stream"));
    const EmbeddedAssetTable table = hand.table();

    const auto decoded = table.get("/intact");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), text);
    for (const char* path :
        { "/cut-in-half", "/cut-by-one", "/trailing-byte", "/two-streams", "/empty", "/not-brotli" }) {
        // Every damaged stream is still stored and found; only decoding refuses it, so get reports
        // it absent.
        EXPECT_TRUE(table.lookup(path)) << path;
        EXPECT_FALSE(table.get(path)) << path;
    }
}

} // namespace
