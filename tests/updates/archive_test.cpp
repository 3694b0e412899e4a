/*
 * Tests unpack_update_archive and is_safe_entry_name on zips built by the test helper write_zip.
 * Each archive is unpacked from a file path and, where checked, again from the same bytes in
 * memory; both forms must give the same result and the same error text. The cases cover permission
 * modes that the unpacker picks itself, entry names that could lead out of the target folder,
 * links and special files, duplicate and conflicting entries, and the entry-count and byte caps
 * passed as options.
 */
#include "window_shell/plugins/updater/package_archive.h"

#include "fake_update_server.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace {

using kivo::testing::mode_of;

// Turns a result into one comparable string, the success text when it holds a value and its error
// otherwise, so one EXPECT_EQ checks both outcome and message.
template <class R> std::string text_of(const R& outcome, const std::string& success)
{
    return outcome ? success : outcome.error();
}

namespace fs = std::filesystem;
using namespace kivo::window_shell::updater;
using kivo::testing::TempDir;
using kivo::testing::ZipEntry;
using Kind = ZipEntry::Kind;

TEST(UpdateArchive, UnpacksFilesAndFoldersWithOurOwnModes)
{
    TempDir temp;
    const fs::path zip = temp / "package.zip";
    // The stored modes include a set-id bit and world-writable bits that must not reach the disk;
    // empty.txt leaves mode at write_zip's default.
    kivo::testing::write_zip(zip,
        {
            { .name = "bin/", .kind = Kind::Directory, .mode = 0700 },
            { .name = "bin/kivo-desktop", .content = "#!launcher", .mode = 04775 },
            { .name = "share/readme.txt", .content = "notes", .mode = 0666 },
            { .name = "empty.txt", .content = "" },
        });
    const fs::path out = temp / "out";
    fs::create_directory(out);
    auto unpacked = unpack_update_archive(zip, out);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(kivo::testing::read_file(out / "bin" / "kivo-desktop"), "#!launcher");
    EXPECT_EQ(kivo::testing::read_file(out / "share" / "readme.txt"), "notes");
    EXPECT_EQ(kivo::testing::read_file(out / "empty.txt"), "");
    // Executables get 0755 from us, never a set-id bit; the rest 0644; folders 0755.
    EXPECT_EQ(mode_of(out / "bin" / "kivo-desktop"), 0755u);
    EXPECT_EQ(mode_of(out / "share" / "readme.txt"), 0644u);
    EXPECT_EQ(mode_of(out / "bin"), 0755u);
    EXPECT_EQ(mode_of(out / "share"), 0755u);

    const std::string bytes = kivo::testing::read_file(zip);
    const fs::path from_memory = temp / "from-memory";
    fs::create_directory(from_memory);
    // std::as_bytes over a span of the string gives a read-only byte view of the zip, which
    // selects the in-memory overload.
    unpacked = unpack_update_archive(std::as_bytes(std::span(bytes)), from_memory);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(kivo::testing::read_file(from_memory / "bin" / "kivo-desktop"), "#!launcher");
    EXPECT_EQ(mode_of(from_memory / "bin" / "kivo-desktop"), 0755u);
}

TEST(UpdateArchive, RefusesEntriesThatCouldLeaveTheFolderOrAreNoFiles)
{
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string answer;
    };
    const std::string unsafe = "update package holds an unsafe path";
    const std::string not_file = "update package holds an entry that is not a file or a folder";
    // Each case names the rule it breaks: absolute, parent, dot, empty and backslash steps, a
    // symbolic link pointing outside, a repeated name, and a file whose name is then used as a
    // folder.
    const std::vector<Case> cases = {
        { "absolute path", { { .name = "/tmp/evil", .content = "x" } }, unsafe },
        { "parent step", { { .name = "../evil", .content = "x" } }, unsafe },
        { "parent step inside", { { .name = "bin/../../evil", .content = "x" } }, unsafe },
        { "dot step", { { .name = "./evil", .content = "x" } }, unsafe },
        { "empty step", { { .name = "bin//evil", .content = "x" } }, unsafe },
        { "backslash", { { .name = "bin\\..\\evil", .content = "x" } }, unsafe },
        { "symbolic link", { { .name = "link", .kind = Kind::Symlink, .target = "/etc/passwd" } }, not_file },
        { "duplicate", { { .name = "a", .content = "x" }, { .name = "a", .content = "y" } },
            "update package holds an entry twice" },
        { "file then folder of the same name", { { .name = "a", .content = "x" }, { .name = "a/b", .content = "y" } },
            "update package holds a file where a folder belongs" },
    };
    for (const auto& c : cases) {
        // A fresh TempDir per case, so nothing one case writes can affect the next.
        TempDir temp;
        const fs::path zip = temp / "package.zip";
        kivo::testing::write_zip(zip, c.entries);
        fs::create_directory(temp / "out");
        auto unpacked = unpack_update_archive(zip, temp / "out");
        ASSERT_FALSE(unpacked) << c.what;
        EXPECT_EQ(unpacked.error(), c.answer) << c.what;
        EXPECT_FALSE(fs::exists(temp.path().parent_path() / "evil")) << c.what;
        // The same zip read from memory meets the same checks.
        const std::string bytes = kivo::testing::read_file(zip);
        fs::create_directory(temp / "from-memory");
        // text_of maps success to "unpacked", which never equals an error sentence, so an
        // unexpected success fails the comparison.
        EXPECT_EQ(
            text_of(unpack_update_archive(std::as_bytes(std::span(bytes)), temp / "from-memory"), "unpacked"), c.answer)
            << c.what;
    }
}

TEST(UpdateArchive, NeverMakesAFifoOrADeviceFromAnEntryThatClaimsToBeOne)
{
    TempDir temp;
    const fs::path zip = temp / "package.zip";
    kivo::testing::write_zip(
        zip, { { .name = "fifo", .kind = Kind::Fifo }, { .name = "dev", .kind = Kind::CharacterDevice } });
    fs::create_directory(temp / "out");
    // The zip reader turns them into plain files or the unpacker refuses them: either way no
    // special file appears.
    const auto unpacked = unpack_update_archive(zip, temp / "out");
    for (const char* name : { "fifo", "dev" }) {
        // symlink_status looks at the entry itself, so a FIFO or device node would report its own
        // type instead of being followed.
        const auto status = fs::symlink_status(temp / "out" / name);
        EXPECT_TRUE(status.type() == fs::file_type::regular || status.type() == fs::file_type::not_found) << name;
    }
    // Refusal is allowed here, but then it must use the same sentence as other entries that are
    // neither files nor folders.
    if (!unpacked) {
        EXPECT_EQ(unpacked.error(), "update package holds an entry that is not a file or a folder");
    }
}

TEST(UpdateArchive, StopsArchiveBombsAtTheEntryAndSizeCaps)
{
    TempDir temp;
    const fs::path many = temp / "many.zip";
    std::vector<ZipEntry> entries;
    // Eleven one-byte entries: a cap of 10 refuses them and a cap of 11 accepts them, so an
    // archive exactly at the cap passes.
    for (int i = 0; i < 11; ++i)
        entries.push_back({ .name = "f" + std::to_string(i), .content = "x" });
    kivo::testing::write_zip(many, entries);
    fs::create_directory(temp / "a");
    EXPECT_EQ(text_of(unpack_update_archive(many, temp / "a", { .max_entries = 10 }), "unpacked"),
        "update package holds too many entries");
    fs::create_directory(temp / "b");
    EXPECT_TRUE(unpack_update_archive(many, temp / "b", { .max_entries = 11 }));

    // A highly compressible entry: the cap counts the bytes written, whatever the header says.
    const fs::path bomb = temp / "bomb.zip";
    // 4 << 20 is 4 MiB of zero bytes, which the next line requires to compress below 1 MiB; with
    // max_total_bytes at 1 << 20, unpacking must stop once 1 MiB has been written.
    kivo::testing::write_zip(bomb, { { .name = "zeros", .content = std::string(4 << 20, '\0') } });
    ASSERT_LT(fs::file_size(bomb), 1u << 20);
    fs::create_directory(temp / "c");
    EXPECT_EQ(text_of(unpack_update_archive(bomb, temp / "c", { .max_total_bytes = 1 << 20 }), "unpacked"),
        "update package unpacks past its size limit");

    fs::create_directory(temp / "d");
    // A file holding plain text gets its own error sentence rather than an entry-level one.
    temp.write("not.zip", "this is no zip");
    EXPECT_EQ(text_of(unpack_update_archive(temp / "not.zip", temp / "d"), "unpacked"),
        "update package is not a readable zip");
}

TEST(UpdateArchive, EntryNamesAreJudgedAsPaths)
{
    // Dots are only refused as whole steps, so "..a" and "a.." are ordinary names, and a trailing
    // slash is allowed for folders.
    for (const char* good : { "a", "a/b", "a/b/", "Kivo-1.2.2/kivo-desktop", "..a", "a.." })
        EXPECT_TRUE(is_safe_entry_name(good)) << good;
    // The empty name, a bare or leading slash, any "." or ".." step, an empty step and a backslash
    // are all refused.
    for (const char* bad : { "", "/", "/a", "..", "a/..", "a/./b", "a//b", "./", "a\\b" })
        EXPECT_FALSE(is_safe_entry_name(bad)) << bad;
}

} // namespace
