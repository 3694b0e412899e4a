/*
 * Checks the helpers that change folder entries in one step: replacing a link, creating a private
 * staging folder, and moving a staged folder into place. Each failure returns an error text that
 * begins with the context string the caller passed, followed by ": ".
 */
#include "platform/durable_entries.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using kivo::testing::mode_of;

namespace fs = std::filesystem;
using namespace kivo::platform;
using kivo::testing::names_in;
using kivo::testing::TempDir;

TEST(ReplaceLinkAtomically, CreatesOrReplacesTheLinkAndLeavesNothingStaged)
{
    TempDir temp;
    // The first call creates the link and the second replaces it; afterwards only "current" is in
    // the folder, so no staged entry is left behind.
    ASSERT_TRUE(replace_link_atomically(temp / "current", "versions/1", "switch"));
    EXPECT_EQ(read_link(temp / "current").value(), "versions/1");
    ASSERT_TRUE(replace_link_atomically(temp / "current", "versions/2", "switch"));
    EXPECT_EQ(read_link(temp / "current").value(), "versions/2");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string> { "current" });

    // A folder in the link's place is never replaced by it.
    fs::create_directory(temp / "folder");
    // A folder standing where the link would go is refused, stays a folder, and leaves nothing
    // extra behind.
    const auto refused = replace_link_atomically(temp / "folder", "versions/2", "switch the folder");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("switch the folder: ")) << refused.error();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(temp / "folder")));
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string> { "current", "folder" }));
}

TEST(MoveFolderIntoPlace, GivesTheModeAndMovesByOneRenameOverNothingButAnEmptyFolder)
{
    TempDir temp;
    // The staging folder is made directly in the given parent, with a name starting with the given
    // prefix and mode 0700.
    const auto staged = create_private_folder(temp.path(), ".staging-").value();
    EXPECT_EQ(staged.parent_path(), temp.path());
    EXPECT_TRUE(staged.filename().string().starts_with(".staging-"));
    EXPECT_EQ(mode_of(staged), 0700u);
    temp.write(staged.filename().string() + "/program", "#!");

    fs::create_directories(temp / "taken/inside");
    // A target that holds an entry is refused, and the staged folder keeps its contents.
    const auto refused = move_folder_into_place(staged, temp / "taken", 0755, "move the version");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("move the version: ")) << refused.error();
    EXPECT_TRUE(fs::exists(staged / "program"));

    fs::create_directory(temp / "empty");
    // An empty target is replaced: the staged folder is gone and its contents appear at the
    // target, which now has the mode 0755 that was passed in.
    ASSERT_TRUE(move_folder_into_place(staged, temp / "empty", 0755, "move the version"));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(mode_of(temp / "empty"), 0755u);
    EXPECT_TRUE(fs::exists(temp / "empty/program"));
}

} // namespace
