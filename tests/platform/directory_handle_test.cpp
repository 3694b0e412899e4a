/*
 * Checks how a DirectoryHandle opens a folder by path, choosing whether a link in the last place
 * is followed, and then works only on single names inside that folder: opening child folders,
 * examining entries without following links, listing names, and removing files or empty folders.
 * Each call returns a value that converts to true on success, or an error whose code is an errno
 * value. Each test builds a small tree in a TempDir and checks the handle's answers against what
 * std::filesystem sees.
 */
#include "platform/directory_handle.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using kivo::platform::DirectoryHandle;
using kivo::platform::FileKind;
using kivo::platform::Links;
using kivo::testing::TempDir;

// Sorts a copy, so the comparison does not depend on the order in which the folder yields its
// names.
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::ranges::sort(names);
    return names;
}

TEST(DirectoryHandle, RefusesALinkUnlessAskedToFollowIt)
{
    TempDir temp;
    fs::create_directory(temp / "real");
    fs::create_directory_symlink(temp / "real", temp / "link");

    // Opening a link with Links::DontFollow fails, and either ENOTDIR or ELOOP is accepted as the
    // code.
    const auto refused = DirectoryHandle::open(temp / "link", Links::DontFollow);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().code == ENOTDIR || refused.error().code == ELOOP);
    EXPECT_TRUE(DirectoryHandle::open(temp / "link", Links::Follow));

    const auto parent = DirectoryHandle::open(temp.path(), Links::DontFollow);
    ASSERT_TRUE(parent);
    // An entry opened through a handle is refused the same way, so a link is never followed by
    // name from inside a folder.
    const auto entry = parent->open_entry("link");
    ASSERT_FALSE(entry);
    EXPECT_TRUE(entry.error().code == ENOTDIR || entry.error().code == ELOOP);
}

TEST(DirectoryHandle, OpensAFifoEntryAsAnErrorWithoutBlocking)
{
    TempDir temp;
    ASSERT_EQ(::mkfifo((temp / "pipe").c_str(), 0600), 0);
    const auto parent = DirectoryHandle::open(temp.path(), Links::DontFollow);
    ASSERT_TRUE(parent);
    // A FIFO is refused with ENOTDIR; opening one for reading could otherwise wait for a writer
    // and hang the test.
    const auto entry = parent->open_entry("pipe");
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().code, ENOTDIR);
}

TEST(DirectoryHandle, KnowsTheIdentityOfTheFolderItOpened)
{
    TempDir temp;
    fs::create_directory(temp / "a");
    const auto parent = DirectoryHandle::open(temp.path(), Links::DontFollow);
    ASSERT_TRUE(parent);
    const auto child = parent->open_entry("a");
    ASSERT_TRUE(child);

    // Moved away and replaced: the handle still names the folder it opened.
    fs::rename(temp / "a", temp / "moved");
    fs::create_directory(temp / "a");
    // info() reports the folder the handle opened, which now sits under "moved": device and inode
    // match that entry and differ from the new folder now named "a".
    const auto held = child->info();
    const auto moved = parent->examine_entry("moved");
    const auto replacement = parent->examine_entry("a");
    ASSERT_TRUE(held && moved && replacement);
    EXPECT_EQ(held->kind, FileKind::Directory);
    EXPECT_EQ(held->inode, moved->inode);
    EXPECT_EQ(held->device, moved->device);
    EXPECT_NE(held->inode, replacement->inode);
}

TEST(DirectoryHandle, ListsEveryEntryOnEachPass)
{
    TempDir temp;
    temp.write("one", "1");
    temp.write("two", "22");
    fs::create_directory(temp / "sub");
    const auto handle = DirectoryHandle::open(temp.path(), Links::DontFollow);
    ASSERT_TRUE(handle);

    const std::vector<std::string> expected { "one", "sub", "two" };
    // The second pass checks that listing again on the same handle still returns all three names,
    // rather than resuming where the first pass stopped.
    for (int pass = 0; pass < 2; ++pass) {
        const auto names = handle->list_names();
        ASSERT_TRUE(names);
        EXPECT_EQ(sorted(*names), expected);
    }
}

TEST(DirectoryHandle, ExaminesEntriesWithoutFollowingLinks)
{
    TempDir temp;
    temp.write("file", "12345");
    fs::create_symlink(temp / "file", temp / "link");
    const auto handle = DirectoryHandle::open(temp.path(), Links::DontFollow);
    ASSERT_TRUE(handle);

    const auto file = handle->examine_entry("file");
    const auto link = handle->examine_entry("link");
    ASSERT_TRUE(file && link);
    EXPECT_EQ(file->kind, FileKind::Regular);
    // Five bytes were written, so the size is 5.
    EXPECT_EQ(file->size, 5u);
    // The link is reported as a Link, not as the regular file it points to.
    EXPECT_EQ(link->kind, FileKind::Link);
    EXPECT_EQ(handle->examine_entry("missing").error().code, ENOENT);
}

TEST(DirectoryHandle, RemovesALinkItselfAndNeverItsTarget)
{
    TempDir temp;
    fs::create_directory(temp / "target");
    temp.write("target/keep", "x");
    fs::create_directory_symlink(temp / "target", temp / "link");
    const auto handle = DirectoryHandle::open(temp.path(), Links::DontFollow);
    ASSERT_TRUE(handle);

    // A link to a folder is not a folder to remove_directory_entry: it fails with ENOTDIR and the
    // link stays, while remove_file_entry removes the link alone and the target's contents
    // survive.
    EXPECT_EQ(handle->remove_directory_entry("link").error().code, ENOTDIR);
    EXPECT_TRUE(fs::is_symlink(temp / "link"));
    EXPECT_TRUE(handle->remove_file_entry("link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "link")));
    EXPECT_TRUE(fs::exists(temp / "target/keep"));
}

TEST(DirectoryHandle, RemovesOnlyEmptyFoldersAndNeverAFolderAsAFile)
{
    TempDir temp;
    temp.write("full/item", "x");
    fs::create_directory(temp / "empty");
    const auto handle = DirectoryHandle::open(temp.path(), Links::DontFollow);
    ASSERT_TRUE(handle);

    // A folder is never removed as a file, even when empty, and a folder that still holds an entry
    // is not removed.
    EXPECT_FALSE(handle->remove_file_entry("empty"));
    EXPECT_FALSE(handle->remove_directory_entry("full"));
    EXPECT_TRUE(fs::exists(temp / "full/item"));
    EXPECT_TRUE(handle->remove_directory_entry("empty"));
    EXPECT_FALSE(fs::exists(temp / "empty"));
}

TEST(DirectoryHandle, RefusesNamesThatLeaveTheFolder)
{
    TempDir temp;
    temp.write("inner/victim", "x");
    temp.write("victim", "x");
    const auto handle = DirectoryHandle::open(temp / "inner", Links::DontFollow);
    ASSERT_TRUE(handle);

    // Empty, ".", "..", names with a slash, and an 8-character name with an embedded NUL, which a
    // C call would read as just "victim"; each method must answer EINVAL, and both victim files
    // must survive.
    const std::vector<std::string> names { "", ".", "..", "../victim", "sub/victim", std::string("victim\0x", 8) };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(handle->open_entry(name).error().code, EINVAL);
        EXPECT_EQ(handle->examine_entry(name).error().code, EINVAL);
        EXPECT_EQ(handle->remove_file_entry(name).error().code, EINVAL);
        EXPECT_EQ(handle->remove_directory_entry(name).error().code, EINVAL);
    }
    EXPECT_TRUE(fs::exists(temp / "victim"));
    EXPECT_TRUE(fs::exists(temp / "inner/victim"));
}

} // namespace
