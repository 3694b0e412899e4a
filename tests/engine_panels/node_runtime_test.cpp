/*
 * Tests the search for a Node.js runtime: the order in which candidate paths are listed, the caps
 * on folder and PATH entries, and how find_node_runtime picks among candidates by asking each one
 * for its version. Fake nodes are small shell scripts that append the name they were run as to a
 * shared log, so a test can tell which candidates were asked and in what order. The NodeLookup
 * fixture gives each test a fresh home and log, a 1 s version limit, and a PATH value passed apart
 * from the environment. Two RealNode tests use the Node.js installed on the machine and skip when
 * it is absent.
 */
#include "engine/node_runtime.h"

#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace kivo::engine {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A "node" of its own for each place: a #!/bin/sh copy that logs the name it was run as and
// prints `answer` (copies, not links, so each is a file of its own).
fs::path write_node(const fs::path& path, const std::string& answer, const fs::path& log)
{
    fs::create_directories(path.parent_path());
    // The log path goes inside single quotes and $0 is appended, so each run adds one line naming
    // the path it was invoked by. `answer` becomes the script's last command, so it decides both
    // the output and the exit status.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$0\" >> '" << log.string() << "'\n" << answer << "\n";
    // owner_all includes the execute bit; without it the candidate could not be run at all.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

std::string version(const std::string& text)
{
    // Builds a shell line that prints `text` and a newline. `text` is placed inside single quotes
    // unescaped, so it must contain no single quote.
    return "printf '" + text + "\\n'";
}

class NodeLookup : public ::testing::Test {
protected:
    [[nodiscard]] Result<fs::path> lookup(
        const std::optional<std::string>& path_value, std::vector<fs::path> install = {})
    {
        // The environment's PATH is fixed and does not supply candidates. Only `path_value` feeds
        // the PATH candidates, so each test controls them directly.
        return find_node_runtime(home, path_value,
            platform::Environment(std::map<std::string, std::string> { { "PATH", "/usr/bin:/bin" } }),
            { .install_candidates = std::move(install), .version_query_limit_seconds = 1, .runner = {} });
    }
    [[nodiscard]] std::vector<std::string> asked() const
    {
        std::vector<std::string> lines;
        // When no candidate has run, the log does not exist; the stream fails to open and the
        // function returns no lines.
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    testing::TempDir dir;
    fs::path home = dir / "home";
    fs::path log = dir / "asked.log";
};

TEST_F(NodeLookup, ListsVersionManagersThenPathThenTheInstallFolder)
{
    for (const auto* name : { "v18.20.4", "v22.11.0", "v9.0.0" })
        fs::create_directories(home / ".nvm/versions/node" / name);
    fs::create_directories(home / ".fnm/node-versions/v20.1.0");
    const auto candidates
        = node_runtime_candidates(home, "relative/bin::/opt/a:/opt/b/", { "/usr/local/bin/node", "/usr/bin/node" });
    const auto nvm = home / ".nvm/versions/node";
    // The expected order starts with the three fixed shims. The nvm folders follow, sorted by name
    // in descending string order (v9.0.0, then v22.11.0, then v18.20.4, not numeric order). Then
    // comes fnm's installation/bin/node. Next are the PATH entries: the relative entry and the
    // empty one are dropped, and /opt/b/ loses its trailing slash. The install candidates come
    // last, as given.
    EXPECT_THAT(candidates,
        ElementsAre(home / ".volta/bin/node", home / ".local/share/mise/shims/node", home / ".asdf/shims/node",
            nvm / "v9.0.0/bin/node", nvm / "v22.11.0/bin/node", nvm / "v18.20.4/bin/node",
            home / ".fnm/node-versions/v20.1.0/installation/bin/node", fs::path("/opt/a/node"), fs::path("/opt/b/node"),
            fs::path("/usr/local/bin/node"), fs::path("/usr/bin/node")));
}

TEST_F(NodeLookup, TakesAtMost128EntriesOfAFolderAndOfPath)
{
    const auto folder = dir / "versions";
    // This creates 130 folders, two more than the cap of 128.
    for (int i = 0; i < 130; ++i)
        fs::create_directories(folder / ("v" + std::to_string(i)));
    std::vector<fs::path> versioned;
    collect_versioned_node_candidates(versioned, folder, "bin/node");
    ASSERT_EQ(versioned.size(), 128U);
    // The reversed range is checked for ascending order, so the kept names must run in descending
    // order.
    EXPECT_TRUE(std::is_sorted(versioned.rbegin(), versioned.rend()));

    // "relative" and "." are not absolute, and the leading "::" style gap gives an empty entry;
    // all three are dropped. That leaves 129 absolute folders, of which only the first 128 are
    // kept.
    std::string path_value = "relative:.:";
    std::vector<fs::path> expected;
    for (int i = 0; i < 129; ++i) {
        path_value += "/p" + std::to_string(i) + ":";
        if (i < 128)
            expected.push_back(fs::path("/p" + std::to_string(i)) / "node");
    }
    std::vector<fs::path> from_path;
    collect_path_node_candidates(from_path, path_value);
    EXPECT_THAT(from_path, ElementsAreArray(expected));

    std::vector<fs::path> none;
    // A missing folder and an unset PATH each add nothing rather than failing.
    collect_versioned_node_candidates(none, dir / "missing", "bin/node");
    collect_path_node_candidates(none, std::nullopt);
    EXPECT_TRUE(none.empty());
}

TEST_F(NodeLookup, PrefersTheFirst22OrNewerOverAnEarlierFallback)
{
    // nvm is listed before the install candidates, so this 20 is asked first but is only kept as a
    // fallback.
    write_node(home / ".nvm/versions/node/v20.0.0/bin/node", version("v20.0.0"), log);
    const auto install = write_node(dir / "install/node", version("v22.3.0"), log);
    const auto later = write_node(dir / "later/node", version("v23.0.0"), log);
    const auto found = lookup(std::nullopt, { install, later });
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, install);
    // The search ends at the first 22: the later one is never asked.
    EXPECT_THAT(asked(), ElementsAre((home / ".nvm/versions/node/v20.0.0/bin/node").string(), install.string()));
}

TEST_F(NodeLookup, FallsBackToTheFirst18To21)
{
    // Volta comes first in the list and answers 20, while the PATH candidates answer 16 and 18.
    // With no 22 present, the earliest 18 to 21 in list order wins, not the highest version.
    const auto volta = write_node(home / ".volta/bin/node", version("v20.11.1"), log);
    write_node(dir / "path/node", version("v18.0.0"), log);
    write_node(dir / "old/node", version("v16.20.0"), log);
    const auto found = lookup((dir / "old").string() + ":" + (dir / "path").string());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, volta);
}

TEST_F(NodeLookup, FailsWhenNoCandidateQualifies)
{
    write_node(dir / "a/node", version("v16.20.0"), log);
    write_node(dir / "b/node", version("22.3.0"), log); // no leading v
    write_node(dir / "c/node", version("v"), log); // a lone v
    write_node(dir / "d/node", version("v22.0.0") + "\nexit 1", log); // the answer does not count
    fs::create_directories(dir / "e/node"); // a folder, not a file
    std::string path_value;
    for (const auto* folder : { "a", "b", "c", "d", "e" })
        path_value += (dir / folder).string() + ":";
    const auto found = lookup(path_value);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), "This plugin requires Node.js 18 or newer. Install Node.js 22 LTS, then try again.");
    // The folder e is never run, so only a to d leave a line in the log. d counts as asked even
    // though its answer is rejected.
    EXPECT_EQ(asked().size(), 4U);
}

TEST_F(NodeLookup, SkipsACandidateThatDoesNotAnswerInTime)
{
    // exec makes sleep the candidate process itself. With the 1 s version limit, the lookup has to
    // give up on it and move on to the good one.
    write_node(dir / "stuck/node", "exec sleep 30", log);
    const auto good = write_node(dir / "good/node", version("v22.0.0"), log);
    const auto started = std::chrono::steady_clock::now();
    const auto found = lookup((dir / "stuck").string() + ":" + (dir / "good").string());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, good);
    // Well short of the stuck candidate's 30 s, with room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(NodeLookup, AsksEachFileOnceAndAnswersItAsListed)
{
    const auto real = write_node(dir / "real/node", version("v20.0.0"), log);
    fs::create_directories(dir / "linked");
    fs::create_symlink(real, dir / "linked/node");
    // Two spellings of one folder, a link to the file, and the file itself.
    const auto found
        = lookup((dir / "linked").string() + ":" + (dir / "real").string() + "/:" + (dir / "real").string());
    ASSERT_TRUE(found.has_value()) << found.error();
    // All three PATH entries lead to one file. It is run once, and the path reported is the first
    // spelling listed, which is the link, not the resolved file.
    EXPECT_EQ(*found, dir / "linked/node");
    EXPECT_THAT(asked(), ElementsAre((dir / "linked/node").string()));
}

TEST_F(NodeLookup, RunsAShimUnderItsOwnName)
{
    // Like a version manager's shim, the file behind the link decides by the name it was run as.
    const auto shim = write_node(dir / "shims/real-shim",
        "case \"$0\" in */.volta/bin/node) printf 'v22.1.0\\n' ;; *) printf 'v16.0.0\\n' ;; esac", log);
    fs::create_directories(home / ".volta/bin");
    fs::create_symlink(shim, home / ".volta/bin/node");
    // The link path ends in .volta/bin/node, so the shim prints v22.1.0 only when run under that
    // name. Running the resolved real-shim path instead would print v16.0.0 and the lookup would
    // fail.
    const auto found = lookup(std::nullopt);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, home / ".volta/bin/node");
}

// The real Node.js of this machine, when there is one, reads as the parser expects.
TEST(RealNode, TakesTheSystemNodeWhenNothingElseIsThere)
{
    const fs::path system_node = "/usr/bin/node";
    if (!fs::exists(system_node))
        GTEST_SKIP() << "no Node.js at /usr/bin/node (scripts/install-deps installs Debian's nodejs)";
    testing::TempDir dir;
    // This uses the process environment. Either install candidate is accepted, since either may
    // hold the system's node.
    const auto found = find_node_runtime(dir / "home", std::nullopt, platform::Environment::from_process(),
        { .install_candidates = { "/usr/local/bin/node", system_node },
            .version_query_limit_seconds = 2,
            .runner = {} });
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(*found == system_node || *found == "/usr/local/bin/node") << *found;
}

// A real 22 or newer, given in KIVO_TEST_NODE22, wins over the system's 18 to 21 listed before it.
TEST(RealNode, PrefersANode22OverAnEarlierFallback)
{
    const char* given = std::getenv("KIVO_TEST_NODE22");
    if (!given || !fs::exists(given) || !fs::exists("/usr/bin/node"))
        GTEST_SKIP() << "no Node.js 22 or newer to be had without a download: set KIVO_TEST_NODE22 to one "
                        "(and keep Debian's nodejs at /usr/bin/node)";
    testing::TempDir dir;
    // The PATH value /usr/bin lists the system node before the install candidate, so the given
    // node can only win by being 22 or newer.
    const auto found = find_node_runtime(dir / "home", "/usr/bin", platform::Environment::from_process(),
        { .install_candidates = { fs::path(given) }, .version_query_limit_seconds = 2, .runner = {} });
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, fs::path(given));
}

} // namespace
} // namespace kivo::engine
