/*
 * Checks the update manifest helpers through tables of input and expected output, with no shared
 * state. It covers how a publication timestamp is rewritten or refused and how parsed semantic
 * versions are ordered. It also covers which manifest documents parse or are refused, and how
 * package file names, signed comments and path-safe versions are formed.
 */
#include "plugins/updater/manifest.h"

#include <gtest/gtest.h>

namespace {

using namespace kivo::window_shell::updater;

TEST(UpdateManifestDate, IsWrittenAsTheDateTheHourWithoutZeroTheTrimmedFractionAndTheOffset)
{
    // Output keeps the date, writes the hour without a leading zero and trims trailing zeros from
    // the fraction, keeping at least one digit (".0" when there is none). The offset is written
    // with seconds, and lowercase t and z are accepted. Rounding example: a tenth digit of 5 turns
    // .1234567895 into .123456790, trimmed to .12345679. A carry from the last fraction digit can
    // move into the next day, month and year, even a five-digit year.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "2025-01-31T09:05:07Z", "2025-01-31 9:05:07.0 +00:00:00" },
        { "2025-01-31T21:05:07.25+02:00", "2025-01-31 21:05:07.25 +02:00:00" },
        { "2024-02-29T00:00:00.000000001-05:30", "2024-02-29 0:00:00.000000001 -05:30:00" },
        { "2025-12-01t10:00:00.500z", "2025-12-01 10:00:00.5 +00:00:00" },
        { "2025-06-15T12:30:45.120000000+00:00", "2025-06-15 12:30:45.12 +00:00:00" },
        // A leap second is read as :59; a fraction past the nanosecond is rounded, carrying as far as it must.
        { "2016-12-31T23:59:60Z", "2016-12-31 23:59:59.0 +00:00:00" },
        { "2016-12-31T23:59:60.5Z", "2016-12-31 23:59:59.5 +00:00:00" },
        { "2025-01-31T09:05:07.1234567894Z", "2025-01-31 9:05:07.123456789 +00:00:00" },
        { "2025-01-31T09:05:07.1234567885000000000001Z", "2025-01-31 9:05:07.123456789 +00:00:00" },
        { "2025-01-31T09:05:07.1234567895Z", "2025-01-31 9:05:07.12345679 +00:00:00" },
        { "2024-02-28T23:59:59.9999999995+01:00", "2024-02-29 0:00:00.0 +01:00:00" },
        { "2016-12-31T23:59:60.99999999999Z", "2017-01-01 0:00:00.0 +00:00:00" },
        { "9999-12-31T23:59:59.9999999999Z", "10000-01-01 0:00:00.0 +00:00:00" },
    };
    for (const auto& [manifest_date, text] : cases)
        EXPECT_EQ(format_publication_date(manifest_date).value_or("refused"), text) << manifest_date;

    // Refused: a date alone, a space instead of T, a day the month lacks, month 13, hour 24, no
    // offset, a dot with no digits, second 61, an offset without a colon, and trailing text.
    for (const char* bad : { "2025-01-31", "2025-01-31 09:05:07Z", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
             "2025-01-31T24:00:00Z", "2025-01-31T09:05:07", "2025-01-31T09:05:07.Z", "2025-01-31T09:05:61Z",
             "2025-01-31T09:05:07+0200", "2025-01-31T09:05:07Zjunk" })
        EXPECT_FALSE(format_publication_date(bad)) << bad;
}

TEST(UpdateManifestVersion, OrdersBySemanticVersionPrecedence)
{
    // value() throws when parsing fails, so a bad literal in the table fails the test instead of
    // being compared.
    const auto v = [](const char* text) { return kivo::context::parse_semantic_version(text).value(); };
    // Each is lower than the next.
    const std::vector<const char*> ascending
        = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
              "1.0.0-rc.1", "1.0.0", "1.2.1", "1.2.2-rc.1", "1.2.2", "1.2.10", "1.10.0", "2.0.0" };
    // Checking both directions makes each neighbouring pair strictly ordered. The table covers
    // numeric pre-release parts compared as numbers (beta.2 below beta.11) and any pre-release
    // sorting below its release. It also covers version numbers compared numerically (1.2.10 above
    // 1.2.2).
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        EXPECT_LT(compare_semantic_versions(v(ascending[i]), v(ascending[i + 1])), 0) << ascending[i];
        EXPECT_GT(compare_semantic_versions(v(ascending[i + 1]), v(ascending[i])), 0) << ascending[i];
    }
    // Build metadata after + takes no part in precedence.
    EXPECT_EQ(compare_semantic_versions(v("1.2.1+build.5"), v("1.2.1")), 0);
}

TEST(UpdateManifest, ReadsTheDocumentAndRefusesWhatCouldMisleadTheInstall)
{
    // "extra" is not a field the manifest reads, yet it is still kept in raw.
    auto manifest = parse_update_manifest(R"({"version":"1.2.2","pub_date":"2025-01-31T09:05:07Z","notes":"Fixes",
        "platforms":{"linux-x86_64":{"url":"https://h/p.zip","signature":"c2ln"}},"extra":{"b":1,"a":2}})");
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version_text, "1.2.2");
    EXPECT_EQ(manifest->notes, "Fixes");
    EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://h/p.zip");
    // The raw document keeps every member, its objects in key order.
    EXPECT_EQ(manifest->raw.dump().substr(0, 18), R"({"extra":{"a":2,"b)");

    // A manifest with only version and platforms parses, leaving notes and pub_date empty.
    const auto bare = parse_update_manifest(R"({"version":"1.2.2","platforms":{}})");
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->notes);
    EXPECT_FALSE(bare->pub_date);

    // Refused: versions that are not plain three-part versions or that could leave a path, a
    // non-string version, and a duplicated key. Also refused: a missing platforms object, a
    // platform without a signature, an unreadable pub_date, non-string notes, text after the
    // document, and a top-level array.
    for (const char* bad : {
             R"({"version":"../../1.2.2","platforms":{}})",
             R"({"version":"1.2.2/x","platforms":{}})",
             R"({"version":"v1.2.2","platforms":{}})",
             R"({"version":"1.2","platforms":{}})",
             R"({"version":122,"platforms":{}})",
             R"({"version":"1.2.2","version":"1.2.3","platforms":{}})",
             R"({"version":"1.2.2"})",
             R"({"version":"1.2.2","platforms":{"linux-x86_64":{"url":"https://h/p.zip"}}})",
             R"({"version":"1.2.2","pub_date":"yesterday","platforms":{}})",
             R"({"version":"1.2.2","notes":5,"platforms":{}})",
             R"({"version":"1.2.2","platforms":{}} trailing)",
             R"([1,2])",
         })
        EXPECT_FALSE(parse_update_manifest(bad)) << bad;
    // The size limit stands alone: one byte over is refused even when the text is all whitespace.
    EXPECT_FALSE(parse_update_manifest(std::string(kManifestLimit + 1, ' ')));
}

TEST(UpdateManifest, NamesPackagesAndSignedCommentsAfterVersionAndTarget)
{
    // The expected texts show kUpdateTarget as linux-x86_64, with the version placed verbatim in
    // both the file name and the signed comment.
    EXPECT_EQ(package_file_name("1.2.2", kUpdateTarget), "Kivo-1.2.2-linux-x86_64.zip");
    EXPECT_EQ(expected_trusted_comment("1.2.2", kUpdateTarget), "kivo-update 1.2.2 linux-x86_64");
    // Pre-release and build parts pass. Refused are an empty text, a leading dot or dash, path
    // separators, a space, and the last escaped byte sequence.
    EXPECT_TRUE(is_path_safe_version("1.2.2-beta.1+build"));
    for (const char* bad : { "", ".1", "-1", "1/2", "1 2", "1..2\\", "\xc3\xa9" })
        EXPECT_FALSE(is_path_safe_version(bad)) << bad;
}

} // namespace
