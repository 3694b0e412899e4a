/*
 * Tests the PATH-style helpers: splitting a colon-separated value into absolute entries, joining
 * entries back into one value, and finding an executable file by name. Relative and empty entries
 * are dropped when splitting and are not searched. A name is found only where the entry holds a
 * regular file with an execute bit, reached through a link if need be.
 */
#include "platform/search_path.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

TEST(SearchPath, SplitsIntoAbsoluteEntriesOnly)
{
    struct Case {
        std::string value;
        std::vector<fs::path> expected;
    };
    // Empty, relative and quoted entries are dropped; a space stays part of its entry.
    const Case cases[] = {
        { "", {} }, { "/usr/bin", { "/usr/bin" } }, { "/a::/b:", { "/a", "/b" } },
        { ".:bin:/c:./d:/e f", { "/c", "/e f" } }, { "\"/q\":/r", { "/r" } }, // quotes mean nothing here
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_search_path(c.value), c.expected) << c.value;
    // The limit counts absolute entries alone.
    EXPECT_EQ(split_search_path("rel:/a:.:/b:/c", 2), (std::vector<fs::path> { "/a", "/b" }));
}

TEST(SearchPath, JoinFailsForAnEntryHoldingTheSeparator)
{
    EXPECT_EQ(join_search_path({ "/a", "/b c", "/d" }), "/a:/b c:/d");
    EXPECT_EQ(join_search_path({}), "");
    // An entry holding a colon cannot be joined without changing its meaning, so the whole join
    // yields nullopt.
    EXPECT_EQ(join_search_path({ "/a", "/b:c" }), std::nullopt);
    // Splitting drops the relative entry, so the round trip gives back only /x and /y.
    const auto round = join_search_path(split_search_path("/x:rel:/y"));
    EXPECT_EQ(round, "/x:/y");
}

TEST(SearchPath, FindsTheFirstExecutableRegularFileAsCommandWouldNot)
{
    testing::TempDir dir;
    const auto make = [&](const std::string& relative, unsigned mode) {
        const auto path = dir.write(relative, "#!/bin/sh\n");
        ::chmod(path.c_str(), mode);
        return path;
    };
    fs::create_directories(dir / "folder/tool"); // a folder of that name
    make("plain/tool", 0644); // not executable, even for root
    make("target/real-tool", 0755);
    fs::create_directories(dir / "linked");
    fs::create_symlink(dir / "target/real-tool", dir / "linked/tool"); // a link to an executable
    make("later/tool", 0755);
    fs::create_directories(dir / "dangling");
    fs::create_symlink(dir / "nowhere", dir / "dangling/tool");

    // The search passes over a directory, a file without an execute bit and a dangling link, and
    // stops at the link in linked before reaching later; it returns the path inside the entry, not
    // the link's target.
    const std::string value = (dir / "folder").string() + ":" + (dir / "plain").string() + ":"
        + (dir / "dangling").string() + ":" + (dir / "linked").string() + ":" + (dir / "later").string();
    EXPECT_EQ(find_in_search_path("tool", value), dir / "linked/tool");
    EXPECT_EQ(find_in_search_path("tool", (dir / "later").string()), dir / "later/tool");
    EXPECT_EQ(find_in_search_path("tool", (dir / "plain").string()), std::nullopt);
    EXPECT_EQ(find_in_search_path("missing", value), std::nullopt);
    // A name holding a slash is not looked up.
    EXPECT_EQ(find_in_search_path("linked/tool", dir.path().string()), std::nullopt);
    EXPECT_EQ(find_in_search_path("", value), std::nullopt);
}

TEST(SearchPath, NeverLooksInARelativeEntry)
{
    testing::TempDir dir;
    const auto tool = dir.write("tool", "#!/bin/sh\n");
    ::chmod(tool.c_str(), 0755);
    const auto previous = fs::current_path();
    fs::current_path(dir.path());
    // The entries are ., an empty one and the relative "tool"; the working folder holds an
    // executable tool, yet no entry is searched.
    const auto found = find_in_search_path("tool", ".::" + std::string("tool"));
    fs::current_path(previous);
    EXPECT_EQ(found, std::nullopt);
}

} // namespace
} // namespace kivo::platform
