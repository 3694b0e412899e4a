/*
 * Tests the updater's zip unpacking. unpack_update_archive takes a package as a path or as bytes
 * in memory, a target folder and optional ArchiveLimits, and returns either success or an error
 * text. The tests build zips with write_zip, unpack them into TempDir folders and compare
 * contents, file modes and error texts, checking each hostile case from both the file and memory.
 * read_update_package, which reads a package into memory under a size limit, and
 * is_safe_entry_name, which judges a single entry name, are also tested on their own.
 */
#include "plugins/updater/package_archive.h"

#include "fake_update_server.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

namespace {

using kivo::testing::mode_of;

// Turns an outcome that converts to bool and carries error() into one string, so a single
// EXPECT_EQ compares success and every failure text.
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
    // The modes in the zip are loose or set-id on purpose, so the checks below show they are
    // ignored; share/ is never listed and has to be created from the file's name.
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

    // The same package's bytes, unpacked from memory, must give the same files and modes.
    const std::string bytes = kivo::testing::read_file(zip);
    const fs::path from_memory = temp / "from-memory";
    fs::create_directory(from_memory);
    unpacked = unpack_update_archive(std::as_bytes(std::span(bytes)), from_memory);
    ASSERT_TRUE(unpacked) << unpacked.error();
    EXPECT_EQ(kivo::testing::read_file(from_memory / "bin" / "kivo-desktop"), "#!launcher");
    EXPECT_EQ(mode_of(from_memory / "bin" / "kivo-desktop"), 0755u);
}

TEST(UpdateArchive, RefusesEveryHostilePackageAndMostBeforeWritingAByte)
{
    // limits defaults to the unpacker's own caps, nothing_written is false for lies found only
    // while bytes are being written, and passphrase encrypts the entries when it is set.
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
        std::string answer;
        ArchiveLimits limits = {};
        // False where the lie shows only while unpacking.
        bool nothing_written = true;
        std::string passphrase = {};
    };
    const std::string unsafe = "update package holds an unsafe path";
    const std::string not_file = "update package holds an entry that is not a file or a folder";
    const std::string twice = "update package holds an entry twice";
    const std::string file_there = "update package holds a file where a folder belongs";
    const std::string unreadable = "update package is not a readable zip";
    const std::string too_large = "update package unpacks past its size limit";
    const ZipEntry launcher { .name = "kivo-desktop", .content = "#!", .mode = 0755 };
    std::vector<ZipEntry> many;
    // Eleven one-byte files: past a cap of 10 in the cases, and exactly at a cap of 11 further
    // down.
    for (int i = 0; i < 11; ++i)
        many.push_back({ .name = "f" + std::to_string(i), .content = "x" });
    // Few entries, many folders: each folder a name implies counts as an entry.
    std::string deep;
    // Ten folder steps: deep + f implies ten folders and a file, which with the launcher make 12
    // entries against a cap of 11.
    for (int i = 0; i < 10; ++i)
        deep += "d/";
    const std::string too_many = "update package holds too many entries";
    // In the several-names case, a/b/c/f and a/b/e/f imply a, a/b, a/b/c and a/b/e, four folders;
    // with two files and the launcher that is seven against a cap of six. A listed folder a/ and a
    // file a count as the same name twice, while a file a beside a/b is a file where a folder
    // belongs, in either order.
    const std::vector<Case> cases = {
        { "absolute path", { { .name = "/tmp/evil", .content = "x" } }, unsafe },
        { "parent step", { { .name = "../evil", .content = "x" } }, unsafe },
        { "parent step inside", { { .name = "bin/../../evil", .content = "x" } }, unsafe },
        { "dot step", { { .name = "./evil", .content = "x" } }, unsafe },
        { "empty step", { { .name = "bin//evil", .content = "x" } }, unsafe },
        { "backslash", { { .name = "bin\\..\\evil", .content = "x" } }, unsafe },
        { "NUL in a name", { { .name = std::string("kivo-desktop\0.txt", 17), .content = "#!", .mode = 0755 } },
            unsafe },
        { "invalid UTF-8", { launcher, { .name = "share/\xff.txt", .content = "x" } }, unsafe },
        { "symbolic link", { { .name = "link", .kind = Kind::Symlink, .target = "/etc/passwd" } }, not_file },
        { "FIFO", { launcher, { .name = "fifo", .kind = Kind::Fifo } }, not_file },
        { "device", { launcher, { .name = "dev", .kind = Kind::CharacterDevice } }, not_file },
        { "socket", { launcher, { .name = "socket", .kind = Kind::Socket } }, not_file },
        { "duplicate", { { .name = "a", .content = "x" }, { .name = "a", .content = "y" } }, twice },
        { "folder and file of one name", { { .name = "a/", .kind = Kind::Directory }, { .name = "a", .content = "y" } },
            twice },
        { "file then folder of the same name", { { .name = "a", .content = "x" }, { .name = "a/b", .content = "y" } },
            file_there },
        { "folder then file of the same name", { { .name = "a/b", .content = "y" }, { .name = "a", .content = "x" } },
            file_there },
        { "too many entries", many, too_many, { .max_entries = 10 } },
        { "folders past the entry cap", { launcher, { .name = deep + "f", .content = "x" } }, too_many,
            { .max_entries = 11 } },
        { "folders past the entry cap in several names",
            { launcher, { .name = "a/b/c/f", .content = "x" }, { .name = "a/b/e/f", .content = "x" } }, too_many,
            { .max_entries = 6 } },
        { "newline in a name", { launcher, { .name = "share/icons/x\n/etc/passwd", .content = "x" } }, unsafe },
        { "control character in a name", { launcher, { .name = "share/\x1b[2J", .content = "x" } }, unsafe },
        { "name past the length cap", { launcher, { .name = std::string(4097, 'a'), .content = "x" } },
            "update package holds a name longer than 4096 bytes" },
        { "encrypted entry", { launcher }, "update package holds an encrypted entry", {}, true, "secret" },
        { "too large", { { .name = "zeros", .content = std::string(4 << 20, '\0') } }, too_large,
            { .max_total_bytes = 1 << 20 } },
        // A size that lies is counted as the bytes come, and never passes even within the caps.
        { "a lying size past the cap",
            { { .name = "zeros", .content = std::string(1 << 20, '\0'), .announced_size = 100 } }, too_large,
            { .max_total_bytes = 512 << 10 }, false },
        { "a lying size", { launcher, { .name = "data", .content = std::string(1000, 'x'), .announced_size = 100 } },
            unreadable, {}, false },
    };
    // Each case gets a fresh TempDir, so what one case writes cannot affect the next.
    for (const auto& c : cases) {
        TempDir temp;
        const fs::path zip = temp / "package.zip";
        kivo::testing::write_zip(zip, c.entries, c.passphrase);
        fs::create_directory(temp / "out");
        EXPECT_EQ(text_of(unpack_update_archive(zip, temp / "out", c.limits), "unpacked"), c.answer) << c.what;
        EXPECT_FALSE(fs::exists(temp.path().parent_path() / "evil")) << c.what;
        // Cases caught before unpacking leave the target empty; the two lying-size cases write
        // bytes before the count gives them away.
        if (c.nothing_written) {
            EXPECT_TRUE(fs::is_empty(temp / "out")) << c.what;
        }
        // The same zip read from memory meets the same checks.
        const std::string bytes = kivo::testing::read_file(zip);
        fs::create_directory(temp / "from-memory");
        EXPECT_EQ(
            text_of(unpack_update_archive(std::as_bytes(std::span(bytes)), temp / "from-memory", c.limits), "unpacked"),
            c.answer)
            << c.what;
    }

    TempDir temp;
    kivo::testing::write_zip(temp / "many.zip", many);
    fs::create_directory(temp / "at-the-cap");
    // At a cap of 11 the eleven files unpack, so reaching the cap is allowed.
    EXPECT_TRUE(unpack_update_archive(temp / "many.zip", temp / "at-the-cap", { .max_entries = 11 }));
    // Listed folders are not counted twice: three entries, three folders in all.
    kivo::testing::write_zip(temp / "listed.zip",
        { { .name = "a/", .kind = Kind::Directory }, { .name = "a/b/", .kind = Kind::Directory },
            { .name = "a/b/f", .content = "x" } });
    fs::create_directory(temp / "listed");
    EXPECT_TRUE(unpack_update_archive(temp / "listed.zip", temp / "listed", { .max_entries = 3 }));
    temp.write("not.zip", "this is no zip");
    fs::create_directory(temp / "out");
    // Bytes that are no zip at all give the same unreadable answer as an entry that holds more
    // than its announced size.
    EXPECT_EQ(text_of(unpack_update_archive(temp / "not.zip", temp / "out"), "unpacked"), unreadable);
}

TEST(UpdateArchive, UnpacksTheBytesItWasGivenWhateverBecomesOfTheFile)
{
    TempDir temp;
    const fs::path zip = temp / "package.zip";
    kivo::testing::write_zip(zip, { { .name = "kivo-desktop", .content = "#!verified", .mode = 0755 } });
    // The package is read into memory, capped at 1 MiB, before anything else happens to the file.
    const auto bytes = read_update_package(zip, 1 << 20);
    ASSERT_TRUE(bytes) << bytes.error();
    // Replaced after it was read, as a writer racing the install would.
    kivo::testing::write_zip(temp / "other.zip", { { .name = "kivo-desktop", .content = "#!other", .mode = 0755 } });
    // rename swaps the file in place, and unpacking the bytes read earlier must still give the
    // verified content.
    fs::rename(temp / "other.zip", zip);
    fs::create_directory(temp / "out");
    ASSERT_TRUE(unpack_update_archive(std::as_bytes(std::span(*bytes)), temp / "out"));
    EXPECT_EQ(kivo::testing::read_file(temp / "out" / "kivo-desktop"), "#!verified");

    // A 10-byte cap is smaller than any zip holding an entry, so the read fails on size.
    EXPECT_EQ(text_of(read_update_package(zip, 10), "read"), "update package exceeds its size limit");
    fs::create_symlink(zip, temp / "link.zip");
    // A path that is a symbolic link is refused even though its target is the package just read.
    EXPECT_FALSE(read_update_package(temp / "link.zip", 1 << 20));
}

TEST(UpdateArchive, EntryNamesAreJudgedAsPaths)
{
    // Dots are refused only as a whole step, so ..a and a.. pass, and a single trailing slash
    // marks a folder.
    for (const char* good : { "a", "a/b", "a/b/", "Kivo-1.2.2/kivo-desktop", "..a", "a.." })
        EXPECT_TRUE(is_safe_entry_name(good)) << good;
    // a/\xc3 ends on a UTF-8 lead byte with no continuation byte; the empty name and a lone slash
    // hold no step at all.
    for (const char* bad : { "", "/", "/a", "..", "a/..", "a/./b", "a//b", "./", "a\\b", "a/\xc3" })
        EXPECT_FALSE(is_safe_entry_name(bad)) << bad;
    // Built as a string_view of length 3 so that the NUL stays inside the name.
    EXPECT_FALSE(is_safe_entry_name(std::string_view("a\0b", 3)));
    // Newline, carriage return, tab and DEL (0x7f) are each refused.
    for (const char* bad : { "a\nb", "a\rb", "a\tb", "a/\x7f" })
        EXPECT_FALSE(is_safe_entry_name(bad)) << bad;
}

// Long names are refused before they are copied or split, so that a small zip of huge names costs
// neither time nor memory (it once took gigabytes, quadratic in the names' length).
TEST(UpdateArchive, RefusesHugeAndDeepNamesInTimeLinearInTheirLength)
{
    TempDir temp;
    std::string long_name;
    // 65000 is even, so the loop stops at 32,500 steps of a/, and with f the name is 65,001 bytes,
    // far past the 4096-byte cap; both entries are that long, and the out folder must stay empty.
    while (long_name.size() < 65000)
        long_name += "a/";
    long_name += "f";
    kivo::testing::write_zip(
        temp / "long.zip", { { .name = long_name, .content = "x" }, { .name = long_name + "g", .content = "y" } });
    fs::create_directory(temp / "out");
    EXPECT_EQ(text_of(unpack_update_archive(temp / "long.zip", temp / "out"), "unpacked"),
        "update package holds a name longer than 4096 bytes");
    EXPECT_TRUE(fs::is_empty(temp / "out"));

    // 1,500 folders deep within one name, and many entries under it, still unpack.
    std::string deep;
    // Stops at exactly 3000 bytes, or 1500 folders; with f and up to two digits, each name is at
    // most 3003 bytes, under the cap.
    while (deep.size() < 3000)
        deep += "d/";
    std::vector<ZipEntry> entries;
    for (int i = 0; i < 50; ++i)
        entries.push_back({ .name = deep + "f" + std::to_string(i), .content = "x" });
    kivo::testing::write_zip(temp / "deep.zip", entries);
    fs::create_directory(temp / "deep");
    const auto unpacked = unpack_update_archive(temp / "deep.zip", temp / "deep");
    ASSERT_TRUE(unpacked) << unpacked.error();
    // f49, the last of the 50 entries, is present with its content under the 1500-folder chain.
    EXPECT_EQ(kivo::testing::read_file(temp / "deep" / (deep + "f49")), "x");
}

} // namespace
