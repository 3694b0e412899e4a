/*
 * Tests verify_candidate_legacy_fixture. When a fixture is required, it accepts a source directory
 * only if the directory is canonical, not a symlink, differs from the user home, lies under the
 * TMPDIR root, and holds a marker whose values are exact; otherwise it returns an error text. The
 * fixture builds a canonical base holding a tmp/source tree and an outside tree, each with a .kivo
 * folder, and points TMPDIR at tmp inside its own Environment, which check hands to the function.
 * check folds the result into one string, either the accepted path or the error text, so each case
 * is a single string comparison.
 */
#include "engine/legacy_fixture.h"

#include "platform/home.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;
using kivo::engine::LegacyFixture;
using kivo::platform::Environment;

class LegacyFixtureCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The base is made canonical first so the source paths built from it already equal their
        // canonical form and are not refused for that reason alone.
        m_base = kivo::platform::canonical_form(m_temp.path()).value();
        m_tmp = m_base / "tmp";
        m_source = m_tmp / "source";
        // Both .kivo folders exist up front so write_marker never has to create directories;
        // outside mirrors source but lies beside tmp, not under it.
        fs::create_directories(m_source / ".kivo");
        fs::create_directories(m_base / "outside" / ".kivo");
        // TMPDIR is set only in m_env, the environment passed to the function, so the process
        // environment is left alone.
        m_env.set("TMPDIR", m_tmp.string());
    }

    void write_marker(const fs::path& source, const std::string& text)
    {
        // trunc makes every write replace the previous marker, which the case loop below relies
        // on; binary keeps the bytes exactly as given.
        std::ofstream(source / ".kivo" / "local-inheritance-fixture-v1.json", std::ios::binary | std::ios::trunc)
            << text;
    }

    [[nodiscard]] std::string check(const std::optional<fs::path>& source,
        LegacyFixture required = LegacyFixture::Required, const fs::path& user_home = "/home/alice") const
    {
        // The default user home is an absolute path that the tests never create.
        const auto answer = kivo::engine::verify_candidate_legacy_fixture(user_home, source, required, m_env);
        return answer ? answer->string() : answer.error();
    }

    kivo::testing::TempDir m_temp;
    fs::path m_base;
    fs::path m_tmp;
    fs::path m_source;
    Environment m_env;
};

constexpr auto kValidMarker = R"({"schemaVersion": 1, "kind": "synthetic-source"})";

TEST_F(LegacyFixtureCheck, AcceptsAPrivateTemporaryFixtureWithItsMarker)
{
    // Key order, extra keys and nested values do not matter; only schemaVersion and kind are
    // checked.
    write_marker(m_source, R"({"kind": "synthetic-source", "schemaVersion": 1, "note": [1, {"x": null}]})");
    EXPECT_EQ(check(m_source), m_source.string());
    // Not required: the user home, and the source is not even looked at.
    EXPECT_EQ(check(m_base / "missing", LegacyFixture::NotRequired), "/home/alice");
    EXPECT_EQ(check(std::nullopt, LegacyFixture::NotRequired), "/home/alice");
}

TEST_F(LegacyFixtureCheck, RefusesSourcesThatAreNotPrivateTemporaryFixtures)
{
    write_marker(m_source, kValidMarker);
    write_marker(m_base / "outside", kValidMarker);
    fs::create_directory_symlink(m_source, m_tmp / "linked-source");
    const std::string not_private = "Candidate legacy source must be a private temporary fixture";

    EXPECT_EQ(check(std::nullopt), "Isolated candidate requires an explicit legacy fixture source");
    // A missing directory is reported with its own text before any privacy check.
    EXPECT_EQ(check(m_tmp / "missing"), "Workspace Dev directory unavailable");
    EXPECT_EQ(check(m_tmp / "linked-source"), "Workspace Dev requires canonical non-symlink directories");
    EXPECT_EQ(check(m_source, LegacyFixture::Required, m_source), not_private);
    // Trailing separators on the home do not hide that it names the same directory as the source.
    EXPECT_EQ(check(m_source, LegacyFixture::Required, m_source.string() + "//"), not_private);
    EXPECT_EQ(check(m_base / "outside"), not_private);

    // With TMPDIR naming a path that does not exist, the temporary root itself cannot be verified,
    // and that error comes before any judgement of the source.
    m_env.set("TMPDIR", (m_base / "no-such-temp").string());
    EXPECT_EQ(check(m_source), "Cannot verify candidate fixture root");
}

TEST_F(LegacyFixtureCheck, ReadsTheMarkerThroughTheBoundedReader)
{
    // With no marker yet, the bounded reader's error text, OS message included, is passed through
    // unchanged.
    EXPECT_EQ(check(m_source), "inspect serve discovery: No such file or directory (os error 2)");
    write_marker(m_base / "outside", kValidMarker);
    // A marker that is a symlink to a valid file elsewhere is refused by the reader rather than
    // followed.
    fs::create_symlink(m_base / "outside" / ".kivo" / "local-inheritance-fixture-v1.json",
        m_source / ".kivo" / "local-inheritance-fixture-v1.json");
    EXPECT_EQ(check(m_source), "serve discovery must be a regular file");
}

TEST_F(LegacyFixtureCheck, RequiresTheMarkersExactValues)
{
    const std::string invalid = "Invalid candidate legacy source fixture marker";
    const std::string required = "Candidate legacy source fixture marker required";
    // Text that parses but lacks the exact values gives the "required" text: schemaVersion must be
    // the integer literal 1, so 1.0 and 1e0 fail, and kind must match byte for byte. Text that
    // fails to parse, has extra leading bytes or trailing bytes, or repeats a key gives the
    // "invalid" text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { R"({"schemaVersion": 1.0, "kind": "synthetic-source"})", required },
        { R"({"schemaVersion": 1e0, "kind": "synthetic-source"})", required },
        { R"({"schemaVersion": "1", "kind": "synthetic-source"})", required },
        { R"({"schemaVersion": -1, "kind": "synthetic-source"})", required },
        { R"({"schemaVersion": 2, "kind": "synthetic-source"})", required },
        { R"({"kind": "synthetic-source"})", required },
        { R"({"schemaVersion": 1, "kind": "synthetic-source "})", required },
        { R"({"schemaVersion": 1, "kind": "Synthetic-source"})", required },
        { R"({"schemaVersion": 1})", required },
        { R"([{"schemaVersion": 1, "kind": "synthetic-source"}])", required },
        { "", invalid },
        { R"({"schemaVersion": 1, "kind": "synth)", invalid },
        { R"({"schemaVersion": 1, "kind": "synthetic-source"} trailing)", invalid },
        { "\xEF\xBB\xBF{\"schemaVersion\": 1, \"kind\": \"synthetic-source\"}", invalid },
        { R"({"schemaVersion": 2, "schemaVersion": 1, "kind": "synthetic-source"})", invalid },
    };
    for (const auto& [marker, expected] : cases) {
        write_marker(m_source, marker);
        // Each case overwrites the marker, so the cases do not affect one another.
        EXPECT_EQ(check(m_source), expected) << marker;
    }
}

} // namespace
