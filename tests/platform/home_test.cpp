/*
 * Tests how the home directory is chosen from HOME and USERPROFILE and rewritten under Windows or
 * POSIX path rules, how two paths are compared component by component, and how a directory is
 * checked for being canonical. The pure functions take the rules as an argument, so both systems
 * are tested on this POSIX host. The resolve functions read an Environment built from a map in
 * place of the process environment. The directory tests work in a real temporary folder that holds
 * a symlink to a real subfolder.
 */
#include "platform/home.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The error text, or "" when the call succeeded.
template <class T> std::string failure_text(const kivo::Result<T>& result)
{
    // Result tests true on success; its error is read only on failure.
    return result ? std::string() : result.error();
}

namespace fs = std::filesystem;
using kivo::platform::Environment;
using kivo::platform::PathRules;

// Builds an Environment from a literal list of name and value pairs, so a test sets only the
// variables it names and the process environment is not read.
Environment environment(std::initializer_list<std::pair<const std::string, std::string>> values)
{
    return Environment(std::map<std::string, std::string>(values));
}

constexpr auto W = PathRules::Windows;
constexpr auto P = PathRules::Posix;
// The exact error text when neither variable gives a home; the loop below takes this value to mean
// an error is expected.
const std::string kNoHome = "no user home directory (HOME and USERPROFILE are unset)";

struct HomeCase {
    std::optional<std::string> home;
    std::optional<std::string> user_profile;
    PathRules rules;
    std::string expected; // the path, or the error text
};

TEST(HomeDirectory, NormalizesHomeByThePlatformsPathRules)
{
    const std::vector<HomeCase> cases = {
        // Windows forms of HOME.
        { "  /c/Users/name \t", std::nullopt, W, R"(C:\Users\name)" },
        { "\xE3\x80\x80/c/Users/name\xC2\xA0", std::nullopt, W, R"(C:\Users\name)" },
        { "/d", std::nullopt, W, R"(D:\)" },
        { "/d/", std::nullopt, W, R"(D:\)" },
        { "/C/x/y", std::nullopt, W, R"(C:\x\y)" },
        { "/h/alice", std::nullopt, W, R"(H:\alice)" },
        { "//fileserver/homes/name", std::nullopt, W, R"(\\fileserver\homes\name)" },
        { "///x", std::nullopt, W, "///x" },
        { "//", std::nullopt, W, "//" },
        { "c:/Users/name", std::nullopt, W, R"(C:\Users\name)" },
        { R"(c:\Users/name)", std::nullopt, W, R"(C:\Users\name)" },
        { R"(D:\Users\name)", std::nullopt, W, R"(D:\Users\name)" },
        { "c:", std::nullopt, W, "c:" },
        { "/home/name", std::nullopt, W, "/home/name" },
        { "relative/name", std::nullopt, W, "relative/name" },
        // The same texts under POSIX rules are paths as they stand.
        { "/h/alice", std::nullopt, P, "/h/alice" },
        { "  /c/Users/name \t", std::nullopt, P, "/c/Users/name" },
        { "//fileserver/homes/name", std::nullopt, P, "//fileserver/homes/name" },
        { "c:/Users/name", std::nullopt, P, "c:/Users/name" },
        { "/home/name", "/ignored", P, "/home/name" },
        // Fallback to USERPROFILE, which is used as it stands.
        { "   ", "  C:\\Users\\p  ", W, "  C:\\Users\\p  " },
        { "\xC2\xA0\n", " /p ", P, " /p " },
        { "", "/profile", P, "/profile" },
        { std::nullopt, "/c/profile", W, "/c/profile" },
        { std::nullopt, "", W, kNoHome },
        { std::nullopt, std::nullopt, P, kNoHome },
        { "", std::nullopt, P, kNoHome },
        { " \t", "", W, kNoHome },
        // A HOME that is not UTF-8 is neither trimmed nor rewritten.
        { " /c/x\xFF ", "/p", W, " /c/x\xFF " },
        { " /home/\xC3 ", "/p", P, " /home/\xC3 " },
    };
    for (const auto& c : cases) {
        const auto home = kivo::platform::normalize_home_directory(c.home, c.user_profile, c.rules);
        // The label names both inputs and the rules, so a failing row can be found.
        const std::string label = testing::PrintToString(c.home) + " / " + testing::PrintToString(c.user_profile)
            + (c.rules == W ? " (Windows)" : " (POSIX)");
        // The kNoHome value selects the error branch; any other expected text is compared with the
        // native path string.
        if (c.expected == kNoHome) {
            ASSERT_FALSE(home) << label;
            EXPECT_EQ(home.error(), kNoHome) << label;
        } else {
            ASSERT_TRUE(home) << label << ": " << home.error();
            EXPECT_EQ(home->native(), c.expected) << label;
        }
    }
}

TEST(HomeDirectory, ResolvesFromTheEnvironmentUnderTheNativeRules)
{
    // The host follows POSIX rules, so /h/alice is only trimmed and does not become H:\alice.
    EXPECT_EQ(kivo::platform::native_path_rules(), PathRules::Posix);
    const Environment env = environment({ { "HOME", " /h/alice\n" }, { "USERPROFILE", "/unused" } });
    EXPECT_EQ(kivo::platform::resolve_home_directory(env).value(), fs::path("/h/alice"));
    EXPECT_EQ(kivo::platform::user_home_directory(env).value(), fs::path("/h/alice"));
    // data_directory appends .kivo to the given home.
    EXPECT_EQ(kivo::platform::data_directory("/h/alice"), fs::path("/h/alice/.kivo"));
    EXPECT_EQ(kivo::platform::resolve_home_directory(environment({ { "USERPROFILE", "" } })).error(), kNoHome);
}

struct PathPair {
    std::string a;
    std::string b;
    PathRules rules;
    bool equal;
};

TEST(CanonicalPathRule, ComparesComponentByComponent)
{
    const std::vector<PathPair> cases = {
        { "/a/b", "/a/b/", P, true },
        { "/a//b", "/a/b", P, true },
        { "/a/./b/.", "/a/b", P, true },
        { "/", "//", P, true },
        { "./a", "a", P, false },
        { "/a/../b", "/b", P, false },
        { "/a/b/..", "/a", P, false },
        { "/A/b", "/a/b", P, false },
        { "a/b", "/a/b", P, false },
        { R"(C:\x)", R"(c:\x)", P, false },
        { R"(C:\Users\name)", R"(c:\Users\name)", W, true },
        { R"(C:\Users\name)", R"(C:\users\name)", W, false },
        { R"(\\?\C:\Users\name)", R"(C:\Users\name)", W, true },
        { R"(\\?\c:\Users)", "C:/Users/", W, true },
        { R"(\\?\UNC\server\share\x)", R"(\\server\share\x)", W, true },
        { "//server/share/x", R"(\\server\share\x)", W, true },
        { R"(\\?\UNC\Server\share\x)", R"(\\server\share\x)", W, false },
        { R"(C:x)", R"(C:\x)", W, false },
        { R"(C:\a\..\b)", R"(C:\b)", W, false },
        { R"(D:\x)", R"(C:\x)", W, false },
        { R"(C:\a\.\b\)", R"(C:/a/b)", W, true },
        { R"(\\?\C:\a/b)", R"(C:\a\b)", W, false },
        { R"(\\.\pipe\x)", R"(\\?\pipe\x)", W, false },
    };
    // Both orders are checked, so the comparison must be symmetric.
    for (const auto& c : cases) {
        EXPECT_EQ(kivo::platform::same_canonical_path(c.a, c.b, c.rules), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(kivo::platform::same_canonical_path(c.b, c.a, c.rules), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(CanonicalPathRule, TellsWhatLiesUnderAndWhichParentsAreEqual)
{
    using kivo::platform::lies_under;
    using kivo::platform::same_canonical_parent;
    // A path lies under itself, and whole components are compared, so /tmpx is not under /tmp.
    EXPECT_TRUE(lies_under("/tmp/a/b", "/tmp", P));
    EXPECT_TRUE(lies_under("/tmp", "/tmp/", P));
    EXPECT_TRUE(lies_under("/tmp/a", "/tmp//a", P));
    EXPECT_FALSE(lies_under("/tmpx/a", "/tmp", P));
    EXPECT_FALSE(lies_under("/tmp", "/tmp/a", P));
    // .. is not resolved, so /tmp/../etc is not taken to lie under /etc.
    EXPECT_FALSE(lies_under("/tmp/../etc", "/etc", P));
    EXPECT_TRUE(lies_under(R"(\\?\C:\Temp\x)", R"(c:\Temp)", W));
    EXPECT_FALSE(lies_under(R"(\\?\C:\Temp\x)", R"(c:\temp)", W));

    // same_canonical_parent compares the folders the two paths sit in; the root matches another
    // form of the root but not a child of it.
    EXPECT_TRUE(same_canonical_parent("/t/a", "/t/b/", P));
    EXPECT_FALSE(same_canonical_parent("/t/a", "/u/a", P));
    EXPECT_TRUE(same_canonical_parent("/", "//", P));
    EXPECT_FALSE(same_canonical_parent("/", "/a", P));
    EXPECT_TRUE(same_canonical_parent(R"(\\?\C:\T\a)", R"(c:\T\b)", W));
}

class CanonicalDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The base is taken in canonical form, so that paths built from it are canonical even if
        // the temp folder's own path runs through a link.
        m_base = kivo::platform::canonical_form(m_temp.path()).value();
        fs::create_directories(m_base / "real" / "sub");
        fs::create_directory_symlink(m_base / "real", m_base / "link");
        m_temp.write("file.txt", "x");
    }

    kivo::testing::TempDir m_temp;
    fs::path m_base;
};

TEST_F(CanonicalDirectory, AcceptsOnlyARealDirectoryGivenByItsCanonicalPath)
{
    const std::string unavailable = "Workspace Dev directory unavailable";
    const std::string not_canonical = "Workspace Dev requires canonical non-symlink directories";
    // A FIFO exists but is no directory.
    ASSERT_EQ(::mkfifo((m_base / "fifo").c_str(), 0600), 0);
    // A trailing empty component or a . is accepted; a non-directory, a link anywhere in the path,
    // .., or a relative path gives the not-canonical error, and a missing or empty path gives the
    // unavailable one.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        { m_base / "real", "" },
        { m_base / "real" / "", "" },
        { m_base / "real" / "." / "sub", "" },
        { m_base / "missing", unavailable },
        { "", unavailable },
        { m_base / "file.txt", not_canonical },
        { m_base / "fifo", not_canonical },
        { m_base / "link", not_canonical },
        { m_base / "link" / "sub", not_canonical },
        { m_base / "real" / "sub" / "..", not_canonical },
        { m_base / "real" / ".." / "real", not_canonical },
        { "real", not_canonical },
    };
    const auto cwd = fs::current_path();
    // With the base as the working folder, the relative "real" names an existing directory, so its
    // refusal is for being relative, not missing; the old folder is restored after the loop.
    fs::current_path(m_base);
    for (const auto& [path, expected] : cases) {
        const auto verified = kivo::platform::verify_canonical_directory(path);
        if (expected.empty())
            EXPECT_TRUE(verified) << path << ": " << verified.error();
        else
            EXPECT_EQ(failure_text(verified), expected) << path;
    }
    fs::current_path(cwd);
}

TEST_F(CanonicalDirectory, FindsTheCanonicalTemporaryFolderThroughALink)
{
    const Environment env = environment({ { "TMPDIR", (m_base / "link").string() } });
    // TMPDIR pointing at the link resolves to the real folder, while a missing folder gives an
    // error.
    EXPECT_EQ(kivo::platform::canonical_temp_dir(env).value(), m_base / "real");
    EXPECT_FALSE(kivo::platform::canonical_temp_dir(environment({ { "TMPDIR", (m_base / "missing").string() } })));
}

} // namespace
