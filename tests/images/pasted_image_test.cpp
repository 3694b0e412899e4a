/*
 * Tests write_temp_image, which decodes a base64 paste and stores the bytes, unexamined, under
 * HOME's .kivo/desktop/media, and pasted_image_name, which builds the stored file's name.
 * PasteFixture fixes the process id and the clock through a PasteStamp so that each expected name
 * can be rebuilt, and points HOME at a temporary folder. The tests cover the size cap, the order
 * in which failures are reported, file and folder modes, links or files standing where a data
 * folder belongs, retries over taken names, clean-up after a failed write, and a folder swapped
 * through the after_folder_check seam.
 */
#include "images/pasted_image.h"

#include "result_text.h"
#include "support/base64.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace kivo::images;
using kivo::support::encode_base64_standard;
using kivo::testing::error_of;
using kivo::testing::read_file;
using kivo::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kPid = 4242;
// pasted_image_name writes this instant as its count of nanoseconds since the epoch,
// 1700000000123456789.
const auto kTime = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));

struct PasteFixture : ::testing::Test {
    TempDir dir;
    kivo::platform::Environment env;
    // The fixed pid and a clock that always answers kTime make every call build the same base
    // name, so successive stores differ only in the attempt number.
    PasteStamp stamp { .process_id = kPid, .now = [] { return kTime; } };

    PasteFixture()
    {
        env.set("HOME", (dir / "home").string());
        fs::create_directories(dir / "home");
    }

    [[nodiscard]] fs::path media() const { return dir / "home/.kivo/desktop/media"; }
    [[nodiscard]] fs::path name(unsigned attempt) const { return media() / pasted_image_name(kPid, kTime, attempt); }
    [[nodiscard]] std::size_t media_entries() const
    {
        // Counts the entries in the media folder, and answers 0 when the folder was never made, so
        // a refused paste can be shown to leave nothing behind.
        return fs::exists(media()) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(media()), {})) : 0;
    }
};

} // namespace

TEST(PastedImageName, HoldsPidNanosecondsAndAttempt)
{
    EXPECT_EQ(pasted_image_name(7, kTime, 31), "paste-7-1700000000123456789-31.png");
    const auto before_epoch = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    // A time before the epoch is written as 0 rather than as a negative count.
    EXPECT_EQ(pasted_image_name(7, before_epoch, 0), "paste-7-0-0.png");
}

TEST_F(PasteFixture, StoresTheDecodedBytesUnexaminedInNewPrivateFolders)
{
    const std::string bytes = "not an image at all\n";
    auto path = write_temp_image(encode_base64_standard(bytes), env, stamp);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(*path, name(0).string());
    EXPECT_EQ(read_file(*path), bytes);
    // Every folder made on the way is 0700 and the stored file is 0600, as the masked mode bits
    // show.
    for (const fs::path& folder : { dir / "home/.kivo", dir / "home/.kivo/desktop", media() }) {
        struct stat st { };
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    struct stat st { };
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The same second call takes the next free attempt number; nothing is overwritten.
    auto second = write_temp_image(encode_base64_standard("other"), env, stamp);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, name(1).string());
    EXPECT_EQ(read_file(name(0)), bytes);
}

TEST_F(PasteFixture, TakesExactlyTheAttachmentLimit)
{
    // Base64 of n bytes takes 4 characters per started group of 3 bytes, so 3 bytes give 4
    // characters. The largest accepted image therefore encodes to exactly kLargestPastedBase64
    // characters, while one byte more is refused and adds no second file.
    const std::string largest(kLargestPastedImage, '\x7F');
    const std::string text = encode_base64_standard(largest);
    ASSERT_EQ(text.size(), kLargestPastedBase64);
    auto stored = write_temp_image(text, env, stamp);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(fs::file_size(*stored), kLargestPastedImage);

    auto refused = write_temp_image(encode_base64_standard(largest + "x"), env, stamp);
    EXPECT_EQ(error_of(refused, ""), kAttachmentLimitExceeded);
    EXPECT_EQ(media_entries(), 1u);
}

TEST_F(PasteFixture, AnswersTheStepsInTheirOrder)
{
    // Bad base64 is told before the missing home; an oversized text before either.
    kivo::platform::Environment no_home;
    // The checks run in order: text length, then base64, then the home folder. Each call here
    // fails at its earliest failing step, and none of them creates .kivo.
    EXPECT_EQ(error_of(write_temp_image(std::string(kLargestPastedBase64 + 1, 'A'), no_home, stamp), ""),
        kAttachmentLimitExceeded);
    EXPECT_THAT(
        error_of(write_temp_image("Zg=", no_home, stamp), ""), ::testing::StartsWith("bad base64: invalid length"));
    EXPECT_THAT(error_of(write_temp_image("Zm9v\nYmFy", env, stamp), ""), ::testing::StartsWith("bad base64: "));
    EXPECT_EQ(error_of(write_temp_image("Zm9v", no_home, stamp), ""),
        "no user home directory (HOME and USERPROFILE are unset)");
    EXPECT_FALSE(fs::exists(dir / "home/.kivo"));
}

TEST_F(PasteFixture, RefusesALinkOrFileWhereAFolderBelongs)
{
    struct Case {
        std::string folder;
        bool link;
        std::string error;
    };
    const Case cases[] = {
        { ".kivo", true, "Kivo data directory must be a real directory, not a link" },
        { ".kivo/desktop", true, "Kivo Desktop data directory must be a real directory, not a link" },
        { ".kivo/desktop/media", true, "Kivo Desktop media directory must be a real directory, not a link" },
        { ".kivo/desktop", false, "Kivo Desktop data directory must be a real directory, not a link" },
    };
    for (const auto& c : cases) {
        TempDir case_dir;
        fs::create_directories(case_dir / "home/.kivo/desktop");
        fs::create_directories(case_dir / "elsewhere");
        const fs::path at = case_dir / "home" / c.folder;
        fs::remove_all(at);
        if (c.link)
            fs::create_directory_symlink(case_dir / "elsewhere", at);
        else
            case_dir.write("home/" + c.folder, "a file");
        kivo::platform::Environment case_env;
        case_env.set("HOME", (case_dir / "home").string());
        EXPECT_EQ(error_of(write_temp_image("Zm9v", case_env, stamp), ""), c.error) << c.folder;
        EXPECT_TRUE(fs::is_empty(case_dir / "elsewhere")) << c.folder;
    }
}

TEST_F(PasteFixture, FollowsLinksAboveTheDataDirectory)
{
    fs::create_directories(dir / "real-home");
    fs::create_directory_symlink(dir / "real-home", dir / "linked-home");
    // Only the three data folders must be real; a HOME that is itself a link is followed, and the
    // file lands in the link's target.
    env.set("HOME", (dir / "linked-home").string());
    auto path = write_temp_image("Zm9v", env, stamp);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(read_file(dir / "real-home/.kivo/desktop/media" / pasted_image_name(kPid, kTime, 0)), "foo");
}

TEST_F(PasteFixture, ReportsFolderCreationAndInspectionFailures)
{
    env.set("HOME", (dir / "missing-home").string());
    // The error carries the OS message and its errno number. A HOME that is a file fails at
    // inspecting the data folder rather than at creating it.
    EXPECT_THAT(error_of(write_temp_image("Zm9v", env, stamp), ""),
        ::testing::StartsWith("create Kivo data directory: No such file or directory (os error 2)"));
    dir.write("home-file", "x");
    env.set("HOME", (dir / "home-file").string());
    EXPECT_EQ(error_of(write_temp_image("Zm9v", env, stamp), ""),
        "inspect Kivo data directory: Not a directory (os error 20)");
}

TEST_F(PasteFixture, GivesUpWhenAllThirtyTwoNamesAreTaken)
{
    fs::create_directories(media());
    for (unsigned attempt = 0; attempt < kPastedImageNameAttempts; ++attempt) {
        // A dangling link counts as taken too: it is never written through.
        if (attempt == 5)
            fs::create_symlink(dir / "target", name(attempt));
        else
            dir.write(name(attempt).lexically_relative(dir.path()).string(), "old");
    }
    // With every attempt name from 0 up to kPastedImageNameAttempts present, the call gives
    // kNoPastedImagePath. It does not create the dangling link's target and does not overwrite any
    // old file.
    EXPECT_EQ(error_of(write_temp_image("Zm9v", env, stamp), ""), kNoPastedImagePath);
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_EQ(read_file(name(0)), "old");
}

TEST_F(PasteFixture, RemovesTheFileWhenWritingFails)
{
    // A file size limit makes the write itself fail, root or not.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes a write past the 2-byte limit fail with EFBIG instead of killing the
    // process; "Zm9vYmFy" decodes to 6 bytes.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the signal handler are restored right after this call, before any expectation,
    // so later file writes in the run are unaffected.
    auto failed = write_temp_image("Zm9vYmFy", env, stamp);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    // The half-written file is removed, but the media folder that was made on the way stays.
    EXPECT_EQ(error_of(failed, ""), "persist pasted image: File too large (os error 27)");
    EXPECT_TRUE(fs::is_directory(media()));
    EXPECT_EQ(media_entries(), 0u);
}

TEST_F(PasteFixture, NeverWritesThroughAFolderSwappedForALinkAfterItsCheck)
{
    fs::create_directories(media());
    fs::create_directories(dir / "elsewhere");
    // The seam runs after each folder passes its check and receives that folder's name. Only at
    // "media" does it move the real folder away and put a link to "elsewhere" in its place, so the
    // write itself must catch the swap and leave "elsewhere" empty.
    const PasteSeams seams { .after_folder_check = [&](std::string_view folder) {
        if (folder != "media")
            return;
        fs::rename(media(), dir / "moved-media");
        fs::create_directory_symlink(dir / "elsewhere", media());
    } };
    EXPECT_EQ(error_of(write_temp_image("Zm9v", env, stamp, seams), "accepted"),
        "Kivo Desktop media directory must be a real directory, not a link");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}
