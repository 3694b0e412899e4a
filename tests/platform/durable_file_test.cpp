/*
 * Tests the platform file helpers against a real temporary folder, reading results back from disk
 * after each call. write_file_atomically stages the bytes in a side file, renames it over the
 * target and reports a failure under the label of the step that failed. create_file_durably makes
 * a new file only once. read_bounded_regular_file reports the first fault found by its size, type,
 * encoding and folder checks, and its hooks let a test swap the file during the read.
 * replace_file_atomically moves a file that is already staged over a target.
 */
#include "platform/durable_file.h"

#include "platform/os_error.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace kivo::platform;
using kivo::testing::names_in;

// The error text, or "" when the call succeeded.
std::string failure_text(const kivo::Status& result)
{
    // Status tests true on success, and error() is read only on failure, so one EXPECT_EQ can
    // compare success and failure alike.
    return result ? std::string() : result.error();
}

class AtomicWrite : public ::testing::Test {
protected:
    kivo::testing::TempDir m_temp;
    // The three labels are the prefixes of the failure texts, in step order: the first prefixes a
    // staging failure such as EEXIST and the third a failed rename such as EISDIR.
    WriteLabels m_labels { "stage state", "persist state", "install state" };
};

TEST_F(AtomicWrite, ReplacesTheTargetWholeAndLeavesNoStagedFile)
{
    // The old content is longer than the new, so reading back exactly "new" proves the target was
    // replaced whole and not written over in place with an old tail left.
    const auto target = m_temp.write("state.json", "old contents that are longer");
    ASSERT_TRUE(write_file_atomically(target, "new", m_labels));
    EXPECT_EQ(kivo::testing::read_file(target), "new");
    // An empty payload still creates the file.
    ASSERT_TRUE(write_file_atomically(m_temp / "fresh.json", "", m_labels));
    EXPECT_EQ(kivo::testing::read_file(m_temp / "fresh.json"), "");
    // The folder holds just the two targets, so neither write left its staged file behind.
    EXPECT_EQ(names_in(m_temp.path()), (std::vector<std::string> { "fresh.json", "state.json" }));
    // The default stage sits beside the target and is named from its file name and this process
    // id, e.g. state.json.1234.tmp for pid 1234, so the final rename stays within one folder.
    EXPECT_EQ(default_staged_path(target).filename().string(), "state.json." + std::to_string(::getpid()) + ".tmp");
}

TEST_F(AtomicWrite, NamesTheFailedStepAndKeepsTheOldTarget)
{
    const auto target = m_temp.write("state.json", "old");
    // A staged name already taken: nothing is created, and the stranger's file is left alone.
    const auto taken = m_temp.write("taken.tmp", "someone else's");
    // An explicit staged path that already exists fails at the stage step with EEXIST, so staging
    // creates exclusively instead of truncating.
    EXPECT_EQ(
        failure_text(write_file_atomically(target, "new", m_labels, taken)), "stage state: " + os_error_text(EEXIST));
    EXPECT_EQ(kivo::testing::read_file(taken), "someone else's");

    // The target is a folder: the rename fails and the stage is removed again.
    fs::create_directory(m_temp / "folder");
    // Renaming a file over a directory fails with EISDIR under the install label, and the stage
    // that was already written must be gone afterwards.
    EXPECT_EQ(failure_text(write_file_atomically(m_temp / "folder", "new", m_labels, m_temp / "stage.tmp")),
        "install state: " + os_error_text(EISDIR));
    EXPECT_FALSE(fs::exists(m_temp / "stage.tmp"));
    // Neither failure touched the real target.
    EXPECT_EQ(kivo::testing::read_file(target), "old");

    // One label for every step.
    EXPECT_EQ(failure_text(write_file_atomically(m_temp / "missing" / "state.json", "new", "write state")),
        "write state: " + os_error_text(ENOENT));
}

TEST_F(AtomicWrite, CreatesANewFileOnlyOnceAndNamesTheStep)
{
    const auto marker = m_temp / "marker";
    ASSERT_TRUE(create_file_durably(marker, "1\n"));
    EXPECT_EQ(kivo::testing::read_file(marker), "1\n");
    struct stat st { };
    ASSERT_EQ(::stat(marker.c_str(), &st), 0);
    // Only the permission bits are compared: the new file is readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second call on an existing path must fail instead of overwriting it.
    const auto again = create_file_durably(marker, "2\n");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().step, WriteStep::Create);
    // text() picks the label of the failed step from the caller's three, here the first for
    // Create, and appends the system error text.
    EXPECT_EQ(again.error().text({ "arm", "persist", "" }), "arm: " + os_error_text(EEXIST));
    // The refused call left the first content in place.
    EXPECT_EQ(kivo::testing::read_file(marker), "1\n");
}

TEST(BoundedRegularFile, StopsAtTheFirstFaultOfEachKind)
{
    kivo::testing::TempDir temp;
    const auto file = temp.write("data", "0123456789");
    // The limit of 10 equals the 10-byte file, so a read at the limit succeeds, while the first
    // case below with limit 9 gives TooLarge.
    EXPECT_EQ(read_bounded_regular_file(file, BoundedRead { .limit = 10 }).value(), "0123456789");

    struct Case {
        fs::path path;
        BoundedRead options;
        ReadFault fault;
    };
    // A symlink to a regular file still counts as NotRegular, so the last component is not
    // followed.
    fs::create_symlink(file, temp / "link");
    fs::create_directory(temp / "folder");
    temp.write("latin1", "caf\xe9");
    // Each case trips one check. With check_folder, a path whose folder part runs through a link
    // to a file gives FolderNotDirectory, and the root path gives NoFolder.
    const std::vector<Case> cases = {
        { file, BoundedRead { .limit = 9 }, ReadFault::TooLarge },
        { temp / "link", BoundedRead { .limit = 10 }, ReadFault::NotRegular },
        { temp / "folder", BoundedRead { .limit = 10 }, ReadFault::NotRegular },
        { temp / "absent", BoundedRead { .limit = 10 }, ReadFault::Inspect },
        { temp / "latin1", BoundedRead { .limit = 10, .require_utf8 = true }, ReadFault::NotUtf8 },
        { temp / "link" / "data", BoundedRead { .limit = 10, .check_folder = true }, ReadFault::FolderNotDirectory },
        { fs::path("/"), BoundedRead { .limit = 10, .check_folder = true }, ReadFault::NoFolder },
    };
    for (const auto& c : cases) {
        const auto read = read_bounded_regular_file(c.path, c.options);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().fault, c.fault) << c.path;
    }
    // An absent file is an Inspect fault, and is_not_found tells it apart from other inspection
    // failures.
    EXPECT_TRUE(read_bounded_regular_file(temp / "absent", BoundedRead { .limit = 1 }).error().is_not_found());
    // Without require_utf8 the same bytes come back unchanged, so the encoding is checked only on
    // request.
    EXPECT_EQ(read_bounded_regular_file(temp / "latin1", BoundedRead { .limit = 10 }).value(), "caf\xe9");
}

TEST(BoundedRegularFile, RefusesWhatIsSwappedInWhileItReads)
{
    kivo::testing::TempDir temp;
    const auto file = temp.write("data", "small");
    // Puts a directory under the file's name, as if the file were swapped by someone else between
    // two steps.
    const auto swap = [&] {
        fs::remove(file);
        fs::create_directory(file);
    };
    // before_open runs the swap after the checks but before the open, so what is opened is a
    // directory; the reader refuses it instead of trusting the earlier inspection.
    const auto opened = read_bounded_regular_file(file, BoundedRead { .limit = 10, .before_open = swap });
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().fault, ReadFault::OpenedNotBounded);

    // The swap left an empty directory at the path; it is removed and the file written again
    // before the next case.
    fs::remove(file);
    temp.write("data", "small");
    const auto rechecked
        = read_bounded_regular_file(file, BoundedRead { .limit = 10, .recheck = true, .after_read = swap });
    ASSERT_FALSE(rechecked);
    EXPECT_EQ(rechecked.error().fault, ReadFault::ChangedWhileReading);
    // Without the recheck the bytes read stand.
    fs::remove(file);
    temp.write("data", "small");
    EXPECT_EQ(read_bounded_regular_file(file, BoundedRead { .limit = 10, .after_read = swap }).value(), "small");
}

class AtomicReplacement : public ::testing::Test {
protected:
    kivo::testing::TempDir m_temp;
};

// The staged file is moved, not copied: it is gone afterwards.
TEST_F(AtomicReplacement, MovesTheStagedFileOverTheTarget)
{
    const auto staged = m_temp.write(".staged-1", "new");
    const auto target = m_temp.write("report.json", "old");
    ASSERT_TRUE(replace_file_atomically(staged, target, "install crash report"));
    EXPECT_EQ(kivo::testing::read_file(target), "new");
    EXPECT_FALSE(fs::exists(staged));

    const auto fresh = m_temp.write(".staged-2", "first");
    // A target that does not exist yet is created by the move.
    ASSERT_TRUE(replace_file_atomically(fresh, m_temp / "absent.json", "install crash report"));
    EXPECT_EQ(kivo::testing::read_file(m_temp / "absent.json"), "first");
}

TEST_F(AtomicReplacement, FailsWithTheLabelAndLeavesTheStagedFileWhenTheTargetIsAFolder)
{
    const auto staged = m_temp.write(".staged", "new");
    fs::create_directory(m_temp / "target");
    const auto replaced = replace_file_atomically(staged, m_temp / "target", "install Desktop CLI receipt");
    // The failure text is the caller's label followed by the system error text.
    EXPECT_EQ(failure_text(replaced), "install Desktop CLI receipt: " + os_error_text(EISDIR));
    // The failed move leaves the staged file where it was and the folder untouched.
    EXPECT_EQ(kivo::testing::read_file(staged), "new");
    EXPECT_TRUE(fs::is_directory(m_temp / "target"));

    // A missing source fails with ENOENT in the same label format.
    const auto missing = replace_file_atomically(m_temp / "gone", m_temp / "x", "install command-line Kivo");
    EXPECT_EQ(failure_text(missing), "install command-line Kivo: " + os_error_text(ENOENT));
}

TEST_F(AtomicReplacement, RefusesToMoveAcrossFileSystems)
{
    struct stat shm { };
    struct stat temp { };
    // Runs only when /dev/shm and the temp folder have different device numbers, since only then
    // does the move cross file systems.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(m_temp.path().c_str(), &temp) != 0 || shm.st_dev == temp.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    std::string pattern = "/dev/shm/kivo-staged-XXXXXX";
    // mkstemp replaces the XXXXXX in the buffer, so pattern then holds the real name of the staged
    // file.
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "new", 3), 3);
    ::close(fd);
    const fs::path staged = pattern;
    const auto target = m_temp.write("report.json", "old");

    const auto replaced = replace_file_atomically(staged, target, "install crash report");
    // The move across devices fails with EXDEV and no copy is made in its place: both files keep
    // their contents.
    EXPECT_EQ(failure_text(replaced), "install crash report: " + os_error_text(EXDEV));
    EXPECT_EQ(kivo::testing::read_file(staged), "new");
    EXPECT_EQ(kivo::testing::read_file(target), "old");
    // The staged file lies outside m_temp, so it is removed here.
    fs::remove(staged);
}

} // namespace
