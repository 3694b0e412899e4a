/*
 * Tests that handles made by the platform layer are close-on-exec and get numbers of 3 or more,
 * and that open_truncated_output_file empties regular files only. Standard input is closed and
 * restored around the calls, so the lowest free number is 0 while they run. The second group tries
 * links, a folder and a FIFO and checks the error code of each, and that no file is changed or
 * created.
 */
#include "platform/owned_handle.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;

bool is_close_on_exec(NativeHandle handle)
{
    // Reads the descriptor flags and tests the FD_CLOEXEC bit.
    return (::fcntl(handle, F_GETFD) & FD_CLOEXEC) != 0;
}

TEST(OwnedHandle, KeepsEveryHandleAboveTheStandardStreams)
{
    // As if this program had been started with its standard input closed.
    const int saved = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    ::close(0);
    // Number 0 is free here, yet both pipe ends must come out at 3 or higher.
    auto pipe = make_pipe();
    const int reopened = ::open("/dev/null", O_RDONLY | O_CLOEXEC); // takes number 0
    // open gave this descriptor the lowest free number, 0, and adopt must move it to 3 or higher.
    auto adopted = OwnedHandle::adopt(reopened);
    ::dup2(saved, 0);
    ::close(saved);

    ASSERT_TRUE(pipe.has_value());
    EXPECT_GE(pipe->read_end.native(), 3);
    EXPECT_GE(pipe->write_end.native(), 3);
    EXPECT_TRUE(is_close_on_exec(pipe->read_end.native()));
    EXPECT_TRUE(is_close_on_exec(pipe->write_end.native()));
    EXPECT_EQ(reopened, 0);
    ASSERT_TRUE(adopted.has_value());
    EXPECT_GE(adopted->native(), 3);
    // The duplicate is also numbered 3 or higher and closed on exec.
    const auto copy = adopted->duplicate();
    ASSERT_TRUE(copy.has_value());
    EXPECT_GE(copy->native(), 3);
    EXPECT_TRUE(is_close_on_exec(copy->native()));
}

TEST(OpenTruncatedOutputFile, EmptiesARegularFileAndCreatesAPrivateOne)
{
    testing::TempDir dir;
    const auto existing = dir.write("log", "old content\n");
    {
        auto handle = open_truncated_output_file(existing);
        ASSERT_TRUE(handle.has_value()) << handle.error().text();
        EXPECT_TRUE(is_close_on_exec(handle->native()));
        // The handle is left blocking.
        EXPECT_EQ(::fcntl(handle->native(), F_GETFL) & O_NONBLOCK, 0);
        // Four bytes written through the handle leave exactly "new\n", so the old 12 bytes were
        // truncated on open.
        ASSERT_EQ(::write(handle->native(), "new\n", 4), 4);
    }
    EXPECT_EQ(testing::read_file(existing), "new\n");

    const auto created = dir / "fresh";
    ASSERT_TRUE(open_truncated_output_file(created).has_value());
    struct stat st { };
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    // A newly created file gets mode 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OpenTruncatedOutputFile, RefusesWhatIsNoRegularFileAndEmptiesNothing)
{
    testing::TempDir dir;
    const auto foreign = dir.write("foreign", "someone else's data\n");
    fs::create_symlink(foreign, dir / "link");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // A FIFO that someone reads: opening it for writing would succeed, and must still be refused.
    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    struct Case {
        const char* name;
        int error;
    };
    // Links, dangling or not, fail with ELOOP, so the last component is not followed; a folder
    // fails with EISDIR, and a FIFO that has a reader is refused with EINVAL.
    const Case cases[] = { { "link", ELOOP }, { "dangling", ELOOP }, { "folder", EISDIR }, { "fifo", EINVAL } };
    for (const auto& c : cases) {
        const auto handle = open_truncated_output_file(dir / c.name);
        ASSERT_FALSE(handle.has_value()) << c.name;
        EXPECT_EQ(handle.error().code, c.error) << c.name;
    }
    ::close(reader);
    // Without a reader the FIFO fails at once instead of blocking.
    EXPECT_EQ(open_truncated_output_file(dir / "fifo").error().code, ENXIO);
    // The link's target kept its data and the dangling link's target was not created.
    EXPECT_EQ(testing::read_file(foreign), "someone else's data\n");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

} // namespace
} // namespace kivo::platform
