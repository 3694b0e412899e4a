/*
 * Tests the managed command-line tool engine: decoding, validating, reading and writing the
 * receipt, inspecting, hashing and comparing tool files, the status flags, and install and
 * synchronize. `Layout` builds a temporary desktop folder holding the desktop copy and a home
 * whose data directory may hold an installed tool and a receipt. `pinned_seams` fixes the process
 * id and clock so staged names are predictable. Tests swap single seams (replace, sync_folder,
 * after_open_bundled) to inject failures or observe which staged name was used. Table-driven cases
 * build a fresh `Layout` or clear the data folder each time, so cases cannot affect each other.
 */
#include "engine/command_line_tool.h"

#include "platform/directory_entries.h"
#include "platform/path_identity.h"
#include "platform/process_control.h"
#include "platform/process_spawn.h"
#include "support/sha256.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace kivo::engine;
using kivo::testing::names_in;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

using kivo::testing::mode_of;

// Expected digest of the desktop copy that `Layout` writes, reused as the "current" digest in
// receipts.
const std::string kDigestA = kivo::support::sha256_hex("tool A");

// Builds the receipt JSON in the writer's field order. `schema` is spliced in as raw text so cases
// can pass out-of-range, fractional or quoted values. The path goes through JSON escaping.
std::string receipt_text(std::string_view path, std::string_view sha, std::string_view schema = "1")
{
    return "{\"schemaVersion\":" + std::string(schema) + ",\"managedPath\":" + nlohmann::json(path).dump()
        + ",\"bundledVersion\":\"1.2.0\",\"sha256\":\"" + std::string(sha) + "\"}";
}

// Produces `levels` nested empty arrays; for example, nested(2) is "[[]]".
std::string nested(std::size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}

// ftruncate sets the size without writing data, so files at the size limit cost almost nothing on
// disk.
void make_sparse(const fs::path& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

// Uses lstat so a link reports its own inode. A changed inode shows the file was replaced rather
// than left alone.
std::uint64_t inode_of(const fs::path& path)
{
    struct stat st { };
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// A desktop executable's folder holding the desktop copy, and a home whose data directory may hold
// an installed tool and a receipt.
struct Layout {
    TempDir temp;
    fs::path executable = temp / "desktop/kivo-desktop";
    fs::path bundled = temp / "desktop/kivo";
    fs::path data = temp / "home/.kivo";
    fs::path installed = temp / "home/.kivo/bin/kivo";
    fs::path receipt = temp / "home/.kivo/desktop-cli.json";

    Layout()
    {
        temp.write("desktop/kivo-desktop", "desktop");
        temp.write("desktop/kivo", "tool A");
        fs::create_directories(temp / "home");
    }
    void install_tool(std::string_view bytes) const { temp.write("home/.kivo/bin/kivo", bytes); }
    void place_receipt(std::string_view text) const { temp.write("home/.kivo/desktop-cli.json", text); }
    void place_managed_receipt(std::string_view sha) const { place_receipt(receipt_text(installed.string(), sha)); }
    // Status is always taken from the desktop executable's path and the home data directory, as
    // the engine sees them.
    [[nodiscard]] CommandLineToolStatus status() const { return inspect_command_line_tool(executable, data); }
};

struct Flags {
    // Field order matches the initializer tables below: available, installed, current, managed,
    // blocked.
    bool available, installed, current, managed, blocked;
};

void expect_flags(const CommandLineToolStatus& status, Flags want, const std::string& label)
{
    EXPECT_EQ(status.available, want.available) << label;
    EXPECT_EQ(status.installed, want.installed) << label;
    EXPECT_EQ(status.current, want.current) << label;
    EXPECT_EQ(status.managed, want.managed) << label;
    EXPECT_EQ(status.blocked, want.blocked) << label;
}

// Keeps the system seams but pins the process id and the clock, which together with the attempt
// number make up each staged file name.
CliFileSeams pinned_seams(std::uint32_t pid = 4242, std::uint64_t nanoseconds = 1700000000123456789ULL)
{
    auto seams = CliFileSeams::system();
    seams.process_id = [pid] { return pid; };
    seams.unix_nanoseconds = [nanoseconds] { return nanoseconds; };
    return seams;
}

} // namespace

TEST(CliReceiptReader, DecodesTheObjectAndArrayFormsAndRefusesWhatIsNotTheRecord)
{
    const std::string sha(64, 'a');
    struct Case {
        std::string text;
        // An empty string here only requires that decoding fails, since every error contains it.
        std::optional<std::string> fault; // absent: decodes
    };
    // Keys may come in any order; unknown fields, even with duplicate keys inside them, are
    // ignored; trailing whitespace is accepted; and a four-element array is accepted in field
    // order.
    const Case cases[] = {
        { receipt_text("/h/.kivo/bin/kivo", sha), {} },
        { "{\"sha256\":\"" + sha + "\",\"bundledVersion\":\"1.2.0\",\"managedPath\":\"/p\",\"schemaVersion\":1}", {} },
        { "{\"extra\":{\"a\":[1,{\"b\":null}],\"a\":2},\"schemaVersion\":1,\"managedPath\":\"/"
          "p\",\"bundledVersion\":\"v\","
          "\"sha256\":\""
                + sha + "\"} \n",
            {} },
        { "[1,\"/p\",\"1.2.0\",\"" + sha + "\"]", {} },
        { "{\"schemaVersion\":1,\"extra\":" + nested(127)
                + ",\"managedPath\":\"/p\",\"bundledVersion\":\"v\",\"sha256\":\"" + sha + "\"}",
            {} },
        { "{\"schemaVersion\":1,\"extra\":" + nested(128)
                + ",\"managedPath\":\"/p\",\"bundledVersion\":\"v\",\"sha256\":\"" + sha + "\"}",
            "nesting deeper than 128 levels" },
        { receipt_text("/p", sha) + receipt_text("/p", sha), "" },
        { "{\"schemaVersion\":1,\"schemaVersion\":1,\"managedPath\":\"/p\",\"bundledVersion\":\"v\",\"sha256\":\"" + sha
                + "\"}",
            "duplicate field `schemaVersion`" },
        { "{\"schemaVersion\":1,\"managedPath\":\"/p\",\"bundledVersion\":\"v\"}", "missing field `sha256`" },
        { receipt_text("/p", sha, "256"), "invalid value: integer `256`, expected u8" },
        { receipt_text("/p", sha, "-1"), "invalid value: integer `-1`, expected u8" },
        { receipt_text("/p", sha, "1.0"), "expected u8" },
        { receipt_text("/p", sha, "\"1\""), "expected u8" },
        { "{\"schemaVersion\":1,\"managedPath\":7,\"bundledVersion\":\"v\",\"sha256\":\"" + sha + "\"}",
            "expected a string" },
        { "{\"schemaVersion\":1,\"managedPath\":[\"/p\"],\"bundledVersion\":\"v\",\"sha256\":\"" + sha + "\"}",
            "expected a string" },
        { "[1,\"/p\",\"1.2.0\"]", "invalid length 3, expected struct ManagedCliReceipt with 4 elements" },
        { "[1,\"/p\",\"1.2.0\",\"" + sha + "\",5]", "expected struct ManagedCliReceipt with 4 elements" },
        { "\"text\"", "expected struct ManagedCliReceipt" },
        { "", "expected struct ManagedCliReceipt" },
        { "\xEF\xBB\xBF" + receipt_text("/p", sha), "" },
    };
    for (const auto& c : cases) {
        const auto decoded = decode_cli_receipt(c.text);
        if (!c.fault) {
            EXPECT_TRUE(decoded) << c.text << " -> " << decoded.error();
            continue;
        }
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_THAT(decoded.error(), HasSubstr(*c.fault)) << c.text;
    }
    // Checks that the reordered object and the array form both decode to the same fields, not just
    // that they decode.
    const auto reordered = decode_cli_receipt(cases[1].text);
    ASSERT_TRUE(reordered);
    EXPECT_EQ(*reordered, (ManagedCliReceipt { 1, "/p", "1.2.0", sha }));
    const auto array = decode_cli_receipt(cases[3].text);
    ASSERT_TRUE(array);
    EXPECT_EQ(*array, (ManagedCliReceipt { 1, "/p", "1.2.0", sha }));
}

TEST(CliReceiptReader, ValidatesTheDecodedValues)
{
    const std::string sha(64, 'b');
    struct Case {
        ManagedCliReceipt receipt;
        bool valid;
    };
    // Only schema 1 is valid. The path and version must not be empty or whitespace-only, including
    // an ideographic space. The digest must be exactly 64 hex digits, in either case.
    const Case cases[] = {
        { { 1, "/p", "1.2.0", sha }, true },
        { { 1, "/p", "1.2.0", std::string(64, 'F') }, true },
        { { 2, "/p", "1.2.0", sha }, false },
        { { 0, "/p", "1.2.0", sha }, false },
        { { 1, "   ", "1.2.0", sha }, false },
        { { 1, "", "1.2.0", sha }, false },
        { { 1, "/p", "\u3000", sha }, false },
        { { 1, "/p", "1.2.0", std::string(63, 'a') }, false },
        { { 1, "/p", "1.2.0", std::string(65, 'a') }, false },
        { { 1, "/p", "1.2.0", std::string(63, 'a') + "g" }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_cli_receipt(c.receipt), c.valid) << c.receipt.managed_path << " " << c.receipt.sha256;
}

TEST(CliReceiptReader, ReadsTheFileWithinItsBoundsAndRefusesOtherEntries)
{
    Layout layout;
    // A missing receipt is not an error: the read succeeds with no value.
    EXPECT_EQ(read_cli_receipt(layout.data).value(), std::nullopt);

    const std::string valid = receipt_text("/p", kDigestA);
    struct Case {
        std::string name;
        std::function<void()> place;
        std::optional<std::string> fault;
    };
    // The size bound is inclusive: kReceiptLimit bytes pass and one more byte fails. An empty file
    // is also an invalid size.
    const Case cases[] = {
        { "valid", [&] { layout.place_receipt(valid); }, {} },
        { "16384 bytes", [&] { layout.place_receipt(valid + std::string(kReceiptLimit - valid.size(), ' ')); }, {} },
        { "16385 bytes", [&] { layout.place_receipt(valid + std::string(kReceiptLimit + 1 - valid.size(), ' ')); },
            std::string(kReceiptInvalidSize) },
        { "empty", [&] { layout.place_receipt(""); }, std::string(kReceiptInvalidSize) },
        { "schema 2", [&] { layout.place_receipt(receipt_text("/p", kDigestA, "2")); }, std::string(kReceiptInvalid) },
        { "not JSON", [&] { layout.place_receipt("{"); }, "parse Desktop CLI receipt: " },
        { "folder", [&] { fs::create_directories(layout.receipt); }, std::string(kReceiptNotRegular) },
        { "link",
            [&] {
                layout.temp.write("elsewhere.json", valid);
                fs::create_directories(layout.data);
                fs::create_symlink(layout.temp / "elsewhere.json", layout.receipt);
            },
            std::string(kReceiptNotRegular) },
        // A FIFO would hang a reader that opened it blocking.
        { "FIFO",
            [&] {
                fs::create_directories(layout.data);
                ASSERT_EQ(::mkfifo(layout.receipt.c_str(), 0600), 0);
            },
            std::string(kReceiptNotRegular) },
    };
    // The data folder is removed before each case, so each one starts from a home without a
    // receipt.
    for (const auto& c : cases) {
        fs::remove_all(layout.data);
        c.place();
        const auto read = read_cli_receipt(layout.data);
        if (!c.fault) {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_TRUE(read->has_value()) << c.name;
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_THAT(read.error(), StartsWith(*c.fault)) << c.name;
    }
}

TEST(CliToolFiles, AcceptOnlyRegularFilesOfOneByteTo512MiB)
{
    TempDir temp;
    const auto path = temp / "kivo";
    const std::string label(kInstalledLabel);
    // Sizes 0 and kCliFileLimit + 1 are refused, and exactly kCliFileLimit is accepted and
    // reported as the size.
    make_sparse(path, 0);
    EXPECT_EQ(inspect_cli_file(path, label).error(), "installed command-line Kivo has an invalid size");
    make_sparse(path, static_cast<off_t>(kCliFileLimit));
    ASSERT_TRUE(inspect_cli_file(path, label));
    EXPECT_EQ(inspect_cli_file(path, label)->value().size, kCliFileLimit);
    make_sparse(path, static_cast<off_t>(kCliFileLimit) + 1);
    EXPECT_EQ(inspect_cli_file(path, label).error(), "installed command-line Kivo has an invalid size");

    // A missing file is no error but an empty result, as with the receipt.
    EXPECT_EQ(inspect_cli_file(temp / "missing", label).value(), std::nullopt);
    fs::create_directories(temp / "folder");
    EXPECT_EQ(inspect_cli_file(temp / "folder", label).error(),
        "installed command-line Kivo must be a regular file, not a link");
    temp.write("target", "x");
    fs::create_symlink(temp / "target", temp / "link");
    EXPECT_EQ(inspect_cli_file(temp / "link", label).error(),
        "installed command-line Kivo must be a regular file, not a link");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    // A FIFO gets the same refusal as a folder or link, so hashing never opens it.
    EXPECT_EQ(
        hash_cli_file(temp / "fifo", label).error(), "installed command-line Kivo must be a regular file, not a link");
    temp.write("file/inner", "x");
    // A path that goes through a regular file fails with the "inspect" prefix instead of the
    // not-regular message.
    EXPECT_THAT(
        inspect_cli_file(temp / "file/inner/kivo", label).error(), StartsWith("inspect installed command-line Kivo: "));
}

TEST(CliToolFiles, HashAndCompareWholeContentsAcrossChunks)
{
    TempDir temp;
    // Two full chunks plus 17 bytes, with one byte changed just inside the second chunk, so
    // hashing and comparing must read past the first chunk.
    std::string big(kCliChunk * 2 + 17, 'x');
    big[kCliChunk + 3] = 'y';
    const auto a = temp.write("a", big);
    EXPECT_EQ(hash_cli_file(a, kBundledLabel).value(), kivo::support::sha256_hex(big));
    EXPECT_EQ(hash_cli_file(temp / "missing", kBundledLabel).value(), std::nullopt);

    const auto same = temp.write("same", big);
    std::string late = big;
    late.back() = 'z';
    const auto differs_late = temp.write("late", late);
    const auto shorter = temp.write("short", big.substr(1));
    EXPECT_TRUE(files_have_same_content(a, same).value());
    EXPECT_FALSE(files_have_same_content(a, differs_late).value());
    EXPECT_FALSE(files_have_same_content(a, shorter).value());
    // A missing second file compares as different rather than failing.
    EXPECT_FALSE(files_have_same_content(a, temp / "missing").value());
    fs::create_directories(temp / "dir");
    // Each side's error carries its own label: bundled on the left, installed on the right.
    EXPECT_EQ(files_have_same_content(temp / "dir", a).error(), "bundled Kivo CLI must be a regular file, not a link");
    EXPECT_EQ(files_have_same_content(a, temp / "dir").error(),
        "installed command-line Kivo must be a regular file, not a link");
}

TEST(CliToolStatus, FollowsTheFlagRulesForEachSituationOnDisk)
{
    struct Case {
        std::string name;
        std::function<void(const Layout&)> arrange;
        Flags want;
    };
    const auto place_other_file = [](const Layout& l) { l.install_tool("tool A"); };
    // A tool installed with matching content but no receipt is installed and current, but not
    // managed.
    const Case cases[] = {
        { "fresh system", [](const Layout&) {}, { true, false, false, false, false } },
        { "identical, no receipt", place_other_file, { true, true, true, false, false } },
        { "identical, managed",
            [](const Layout& l) {
                l.install_tool("tool A");
                l.place_managed_receipt(kDigestA);
            },
            { true, true, true, true, false } },
        { "digest in upper case",
            [](const Layout& l) {
                l.install_tool("tool A");
                std::string upper = kDigestA;
                for (auto& c : upper)
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                l.place_managed_receipt(upper);
            },
            { true, true, true, true, false } },
        { "receipt path differs in case",
            [](const Layout& l) {
                l.install_tool("tool A");
                std::string path = l.installed.string();
                path.back() = 'O';
                l.place_receipt(receipt_text(path, kDigestA));
            },
            { true, true, true, false, false } },
        { "receipt of an older copy",
            [](const Layout& l) {
                l.install_tool("tool A");
                l.place_managed_receipt(std::string(64, '0'));
            },
            { true, true, true, false, false } },
        { "managed, out of date",
            [](const Layout& l) {
                l.install_tool("tool old");
                l.place_managed_receipt(kivo::support::sha256_hex("tool old"));
            },
            { true, true, false, true, false } },
        { "folder at the installed path", [](const Layout& l) { fs::create_directories(l.installed); },
            { true, false, false, false, true } },
        { "link at the installed path",
            [](const Layout& l) {
                fs::create_directories(l.installed.parent_path());
                fs::create_symlink(l.bundled, l.installed);
            },
            { true, false, false, false, true } },
        { "empty installed tool", [](const Layout& l) { l.install_tool(""); }, { true, false, false, false, true } },
        { "invalid receipt, nothing installed",
            [](const Layout& l) { l.place_receipt(receipt_text("/p", kDigestA, "2")); },
            { true, false, false, false, true } },
        { "invalid receipt, tool installed",
            [](const Layout& l) {
                l.install_tool("tool A");
                l.place_receipt("[]");
            },
            { true, true, true, false, true } },
        { "empty desktop copy",
            [](const Layout& l) {
                l.temp.write("desktop/kivo", "");
                l.install_tool("tool A");
            },
            { false, true, false, false, false } },
        { "no desktop copy", [](const Layout& l) { fs::remove(l.bundled); }, { false, false, false, false, false } },
        { "desktop copy is a link",
            [](const Layout& l) {
                fs::rename(l.bundled, l.temp / "desktop/real-kivo");
                fs::create_symlink(l.temp / "desktop/real-kivo", l.bundled);
                l.install_tool("tool A");
            },
            { false, true, false, false, false } },
    };
    for (const auto& c : cases) {
        Layout layout;
        c.arrange(layout);
        const auto status = layout.status();
        expect_flags(status, c.want, c.name);
        EXPECT_EQ(status.path, layout.installed.string()) << c.name;
        // The bundled version is reported in every row, even when the desktop copy is missing.
        EXPECT_EQ(status.bundled_version, "1.2.0") << c.name;
    }
}

TEST(CliToolStatus, SerializesCompactlyInDeclaredOrderWithPathsAsLossyText)
{
    Layout layout;
    // The byte 0xFF is not valid UTF-8. The reported path carries U+FFFD (EF BF BD) in its place.
    const fs::path odd_data = layout.temp / "home/\xFF/.kivo";
    const auto odd = inspect_command_line_tool(layout.executable, odd_data);
    EXPECT_EQ(odd.path, (layout.temp / "home/\xEF\xBF\xBD/.kivo/bin/kivo").string());
    // Keys come out in declaration order, with no spaces.
    EXPECT_EQ(serialize_cli_status(odd),
        "{\"path\":" + nlohmann::json(odd.path).dump()
            + ",\"bundledVersion\":\"1.2.0\",\"available\":true,\"installed\":false,\"current\":false,\"managed\":"
              "false,"
              "\"blocked\":false}");
}

TEST(CliReceiptWriter, WritesCompactlyAndReplacesInOneStep)
{
    Layout layout;
    fs::create_directories(layout.data);
    layout.place_receipt("old");
    ASSERT_TRUE(write_cli_receipt(layout.data, layout.installed, kDigestA, pinned_seams()));
    EXPECT_EQ(read_file(layout.receipt),
        "{\"schemaVersion\":1,\"managedPath\":" + nlohmann::json(layout.installed.string()).dump()
            + ",\"bundledVersion\":\"1.2.0\",\"sha256\":\"" + kDigestA + "\"}");
    EXPECT_EQ(read_cli_receipt(layout.data).value()->sha256, kDigestA);
    // Only the receipt is left in the data folder: no staged file survives a successful write.
    EXPECT_EQ(names_in(layout.data), std::vector<std::string> { "desktop-cli.json" });
}

TEST(CliReceiptWriter, TakesTheNextFreeStagedNameAndGivesUpAfter32)
{
    Layout layout;
    fs::create_directories(layout.data);
    layout.place_receipt("old");
    const std::uint32_t pid = 4242;
    const std::uint64_t nanoseconds = 1700000000123456789ULL;
    // A staged name is the prefix, then pid, nanoseconds and attempt joined by hyphens.
    EXPECT_EQ(staged_file_name(".desktop-cli-receipt-", pid, nanoseconds, 0),
        ".desktop-cli-receipt-4242-1700000000123456789-0");
    // Attempts 0–30 are taken, so the writer must skip to attempt 31, the last of its 32 tries.
    for (unsigned attempt = 0; attempt < 31; ++attempt)
        layout.temp.write(
            "home/.kivo/" + staged_file_name(".desktop-cli-receipt-", pid, nanoseconds, attempt), "taken");

    // A seam that records which staged name reached the replacement.
    auto seams = pinned_seams(pid, nanoseconds);
    std::string replaced;
    seams.replace
        = [&](const kivo::platform::DirectoryHandle& folder, std::string_view staged, std::string_view target) {
              replaced = staged;
              return kivo::platform::rename_in(folder, staged, target);
          };
    ASSERT_TRUE(write_cli_receipt(layout.data, layout.installed, kDigestA, seams));
    EXPECT_EQ(replaced, ".desktop-cli-receipt-4242-1700000000123456789-31");

    layout.place_receipt("old");
    layout.temp.write("home/.kivo/" + staged_file_name(".desktop-cli-receipt-", pid, nanoseconds, 31), "taken");
    // With all 32 names taken, the write fails and the old receipt is left unchanged.
    EXPECT_EQ(write_cli_receipt(layout.data, layout.installed, kDigestA, seams).error(), kReceiptNoStagedName);
    EXPECT_EQ(read_file(layout.receipt), "old");
    // Another process in the same nanosecond has names of its own.
    EXPECT_TRUE(write_cli_receipt(layout.data, layout.installed, kDigestA, pinned_seams(pid + 1, nanoseconds)));
}

TEST(CliReceiptWriter, RemovesTheStagesOfEndedWritersBeforeItStagesItsOwn)
{
    Layout layout;
    fs::create_directories(layout.data);
    // Ids above any pid range name writers that have ended; process 1 always runs.
    layout.temp.write("home/.kivo/" + staged_file_name(".desktop-cli-receipt-", 4000000001u, 5, 0), "killed");
    layout.temp.write("home/.kivo/" + staged_file_name(".desktop-cli-receipt-", 1, 5, 0), "still being written");
    ASSERT_TRUE(write_cli_receipt(layout.data, layout.installed, kDigestA, pinned_seams()));
    EXPECT_EQ(names_in(layout.data),
        (std::vector<std::string> { staged_file_name(".desktop-cli-receipt-", 1, 5, 0), "desktop-cli.json" }));
}

TEST(CliReceiptWriter, KeepsTheOldReceiptAndNoStageWhenTheReplacementFails)
{
    Layout layout;
    fs::create_directories(layout.data);
    layout.place_receipt("old");
    auto seams = pinned_seams();
    // The replace seam fails with EXDEV, error 18 on Linux, which the message must show in its
    // "(os error 18)" suffix.
    seams.replace = [](const kivo::platform::DirectoryHandle&, std::string_view, std::string_view) {
        return kivo::platform::OsResult<void>(kivo::platform::os_fail(EXDEV));
    };
    const auto written = write_cli_receipt(layout.data, layout.installed, kDigestA, seams);
    ASSERT_FALSE(written);
    EXPECT_THAT(written.error(), StartsWith("install Desktop CLI receipt: "));
    EXPECT_THAT(written.error(), HasSubstr("(os error 18)"));
    EXPECT_EQ(read_file(layout.receipt), "old");
    // The failed replacement leaves the old receipt and removes its own staged file.
    EXPECT_EQ(names_in(layout.data), std::vector<std::string> { "desktop-cli.json" });
}

TEST(CliInstall, CreatesTheFoldersAndAnExecutableManagedCopy)
{
    Layout layout;
    // The desktop copy is made setuid. The installed copy must come out 0755, executable but
    // without the set-id bit.
    fs::permissions(layout.bundled, static_cast<fs::perms>(04755));
    const auto status = install_command_line_tool(layout.executable, layout.data, pinned_seams());
    ASSERT_TRUE(status) << status.error();
    expect_flags(*status, { true, true, true, true, false }, "installed");
    // The data directory is created owner-only; for bin, only the owner bits are checked.
    EXPECT_EQ(mode_of(layout.data), 0700u);
    EXPECT_EQ(mode_of(layout.data / "bin") & 0700, 0700u);
    // Executable, and never set-id.
    EXPECT_EQ(mode_of(layout.installed), 0755u);
    EXPECT_EQ(read_file(layout.installed), "tool A");
    const auto receipt = read_cli_receipt(layout.data).value();
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->sha256, kDigestA);
    EXPECT_EQ(receipt->managed_path, layout.installed.string());
    EXPECT_EQ(names_in(layout.data / "bin"), std::vector<std::string> { "kivo" });
}

TEST(CliInstall, StopsBeforeCopyingOnEachRefusal)
{
    struct Case {
        std::string name;
        std::function<void(const Layout&)> arrange;
        std::string fault; // the start of the answer
    };
    // Each case is refused before copying starts, so no file may appear through a linked folder
    // and no ".kivo-install-" stage may remain in a real bin folder.
    const Case cases[] = {
        { "no home on disk", [](const Layout& l) { fs::remove_all(l.data.parent_path()); },
            "create Kivo data directory: " },
        { "link in place of bin",
            [](const Layout& l) {
                fs::create_directories(l.data);
                fs::create_directories(l.temp / "elsewhere");
                fs::create_symlink(l.temp / "elsewhere", l.data / "bin");
            },
            "Kivo command directory must be a real directory, not a link" },
        { "link in place of the data directory",
            [](const Layout& l) {
                fs::create_directories(l.temp / "elsewhere");
                fs::create_symlink(l.temp / "elsewhere", l.data);
            },
            "Kivo data directory must be a real directory, not a link" },
        { "file in place of the data directory", [](const Layout& l) { l.temp.write("home/.kivo", "x"); },
            "Kivo data directory must be a real directory, not a link" },
        { "empty installed tool", [](const Layout& l) { l.install_tool(""); },
            "installed command-line Kivo has an invalid size" },
        { "invalid receipt", [](const Layout& l) { l.place_receipt(receipt_text("/p", kDigestA, "2")); },
            "Desktop CLI receipt is invalid" },
        { "no desktop copy", [](const Layout& l) { fs::remove(l.bundled); },
            "this Desktop build does not contain an installable Kivo CLI" },
    };
    for (const auto& c : cases) {
        Layout layout;
        c.arrange(layout);
        const auto status = install_command_line_tool(layout.executable, layout.data, pinned_seams());
        ASSERT_FALSE(status) << c.name;
        EXPECT_THAT(status.error(), StartsWith(c.fault)) << c.name;
        std::error_code ignored;
        EXPECT_FALSE(fs::exists(layout.temp / "elsewhere/kivo", ignored)) << c.name;
        if (fs::is_directory(layout.data / "bin", ignored) && !fs::is_symlink(layout.data / "bin")) {
            for (const auto& name : names_in(layout.data / "bin"))
                EXPECT_THAT(name, ::testing::Not(StartsWith(".kivo-install-"))) << c.name;
        }
    }
    // A relative executable whose folder holds no desktop copy gives kNoBundledCli.
    EXPECT_EQ(install_command_line_tool("kivo-desktop", "/nowhere", pinned_seams()).error(), kNoBundledCli);
}

TEST(CliInstall, LeavesThePreviousToolAndNoStageWhenTheCopyOrTheReplacementFails)
{
    Layout layout;
    layout.install_tool("user's own");
    layout.place_managed_receipt(kivo::support::sha256_hex("user's own"));
    const std::string old_receipt = read_file(layout.receipt);

    auto shrinking = pinned_seams();
    // The desktop copy is cut to 3 bytes after it was opened, so the staged copy comes out short
    // and the install fails with kStagedIncomplete.
    shrinking.after_open_bundled = [&] { fs::resize_file(layout.bundled, 3); };
    EXPECT_EQ(install_command_line_tool(layout.executable, layout.data, shrinking).error(), kStagedIncomplete);
    EXPECT_EQ(read_file(layout.installed), "user's own");
    EXPECT_EQ(names_in(layout.data / "bin"), std::vector<std::string> { "kivo" });

    layout.temp.write("desktop/kivo", "tool A");
    auto refused = pinned_seams();
    // ETXTBSY from the replacement must leave both the user's tool and its receipt as they were.
    refused.replace = [](const kivo::platform::DirectoryHandle&, std::string_view, std::string_view) {
        return kivo::platform::OsResult<void>(kivo::platform::os_fail(ETXTBSY));
    };
    const auto failed = install_command_line_tool(layout.executable, layout.data, refused);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith("install command-line Kivo: "));
    EXPECT_EQ(read_file(layout.installed), "user's own");
    EXPECT_EQ(read_file(layout.receipt), old_receipt);
    EXPECT_EQ(names_in(layout.data / "bin"), std::vector<std::string> { "kivo" });
}

TEST(CliInstall, CountsTheReplacementAsDoneWhenOnlyTheFolderFlushFails)
{
    Layout layout;
    auto seams = pinned_seams();
    // The folder flush fails only after the replacement succeeded, so the install still succeeds
    // as current and managed.
    seams.sync_folder = [](const kivo::platform::DirectoryHandle&) {
        return kivo::platform::OsResult<void>(kivo::platform::os_fail(EIO));
    };
    const auto status = install_command_line_tool(layout.executable, layout.data, seams);
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->current && status->managed);
}

TEST(CliInstall, ReplacesARunningToolWhichKeepsItsOldImage)
{
    Layout layout;
    fs::create_directories(layout.installed.parent_path());
    // /bin/sleep runs from the installed path during the install, so the replacement happens under
    // a live process.
    fs::copy_file("/bin/sleep", layout.installed);
    auto running = kivo::platform::spawn_process({ .program = layout.installed, .arguments = { "30" } });
    ASSERT_TRUE(running);
    const auto status = install_command_line_tool(layout.executable, layout.data, pinned_seams());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(read_file(layout.installed), "tool A");
    // The running process keeps the replaced inode; the system shows its image as deleted, and
    // the comparable text still names the installed path.
    auto handle = kivo::platform::ProcessHandle::open(running->pid());
    ASSERT_TRUE(handle);
    const auto image = handle->image_path();
    ASSERT_TRUE(image);
    // Because the inode was replaced and not rewritten, the running process's image carries the "
    // (deleted)" suffix. comparable_path_text must still equal the installed path's text.
    EXPECT_EQ(image->string(), layout.installed.string() + " (deleted)");
    EXPECT_EQ(kivo::platform::comparable_path_text(*image), kivo::platform::comparable_path_text(layout.installed));
    // Killing and reaping keeps the sleep process from outliving the test.
    ASSERT_TRUE(running->kill());
    ASSERT_TRUE(running->wait());
}

TEST(CliSynchronize, TakesTheFirstMatchingRowOfItsTable)
{
    const std::string old_digest = kivo::support::sha256_hex("tool old");
    struct Case {
        std::string name;
        std::function<void(const Layout&)> arrange;
        bool tool_written;
        bool receipt_written;
        std::optional<Flags> want; // absent: an error is answered
    };
    // Synchronize writes the tool only when nothing is installed or a managed copy is out of date,
    // and rewrites a receipt whose path matches but whose digest is old. A receipt naming another
    // path and an unmanaged tool are left alone, and blocked or unavailable states change nothing
    // and are not errors.
    const Case cases[] = {
        { "nothing installed", [](const Layout&) {}, true, true, Flags { true, true, true, true, false } },
        { "managed and identical",
            [](const Layout& l) {
                l.install_tool("tool A");
                l.place_managed_receipt(kDigestA);
            },
            false, false, Flags { true, true, true, true, false } },
        { "managed, out of date",
            [&](const Layout& l) {
                l.install_tool("tool old");
                l.place_managed_receipt(old_digest);
            },
            true, true, Flags { true, true, true, true, false } },
        { "user's own, identical, no receipt", [](const Layout& l) { l.install_tool("tool A"); }, false, false,
            Flags { true, true, true, false, false } },
        { "identical, receipt with an old digest",
            [&](const Layout& l) {
                l.install_tool("tool A");
                l.place_managed_receipt(old_digest);
            },
            false, true, Flags { true, true, true, true, false } },
        { "identical, receipt naming another path",
            [](const Layout& l) {
                l.install_tool("tool A");
                l.place_receipt(receipt_text("/elsewhere/kivo", std::string(64, '0')));
            },
            false, false, Flags { true, true, true, false, false } },
        { "user's own, different", [](const Layout& l) { l.install_tool("mine"); }, false, false,
            Flags { true, true, false, false, false } },
        { "blocked by an empty tool", [](const Layout& l) { l.install_tool(""); }, false, false,
            Flags { true, false, false, false, true } },
        { "desktop copy missing", [](const Layout& l) { fs::remove(l.bundled); }, false, false,
            Flags { false, false, false, false, false } },
    };
    for (const auto& c : cases) {
        Layout layout;
        c.arrange(layout);
        std::error_code ignored;
        // Absent files count as inode 0, so "written" means created or replaced between the two
        // readings.
        const auto tool_before = fs::exists(layout.installed, ignored) ? inode_of(layout.installed) : 0;
        const auto receipt_before = fs::exists(layout.receipt, ignored) ? inode_of(layout.receipt) : 0;
        const auto status = synchronize_command_line_tool(layout.executable, layout.data, pinned_seams());
        ASSERT_TRUE(status) << c.name << ": " << status.error();
        expect_flags(*status, *c.want, c.name);
        const auto tool_after = fs::exists(layout.installed, ignored) ? inode_of(layout.installed) : 0;
        const auto receipt_after = fs::exists(layout.receipt, ignored) ? inode_of(layout.receipt) : 0;
        EXPECT_EQ(tool_after != tool_before, c.tool_written) << c.name;
        EXPECT_EQ(receipt_after != receipt_before, c.receipt_written) << c.name;
    }
}

TEST(CliInstall, GivesUpWhenAll32StagedNamesAreTaken)
{
    Layout layout;
    layout.install_tool("user's own");
    const std::uint32_t pid = 77;
    const std::uint64_t nanoseconds = 5;
    // Every one of the kStagedAttempts names for pid 77 at time 5 is taken, so the install finds
    // no free stage.
    for (unsigned attempt = 0; attempt < kStagedAttempts; ++attempt)
        layout.temp.write("home/.kivo/bin/" + staged_file_name(".kivo-install-", pid, nanoseconds, attempt), "taken");
    EXPECT_EQ(install_command_line_tool(layout.executable, layout.data, pinned_seams(pid, nanoseconds)).error(),
        kNoStagedCliName);
    EXPECT_EQ(read_file(layout.installed), "user's own");
    // The failed install writes no receipt.
    EXPECT_FALSE(fs::exists(layout.receipt));
    // One name freed: that attempt is used and nothing else is left behind.
    fs::remove(layout.data / "bin" / staged_file_name(".kivo-install-", pid, nanoseconds, 20));
    ASSERT_TRUE(install_command_line_tool(layout.executable, layout.data, pinned_seams(pid, nanoseconds)));
    EXPECT_EQ(read_file(layout.installed), "tool A");
    // Attempt 20 is used and renamed onto the tool, so the remaining taken stages plus "kivo" add
    // up to kStagedAttempts entries.
    EXPECT_EQ(names_in(layout.data / "bin").size(), kStagedAttempts);
}

TEST(CliInstall, RemovesTheStagesOfKilledInstallsAtTheNextInstallOrSynchronize)
{
    // A reaped child's id stands for an install that was killed mid-copy.
    auto ended = kivo::platform::spawn_process({ .program = "/bin/true", .arguments = {}, .environment = {} });
    ASSERT_TRUE(ended.has_value());
    (void)ended->wait();
    const auto killed = ended->pid().value();
    const auto running = static_cast<std::uint32_t>(::getpid());
    // Stages differ only in pid and attempt; the time is the same for every one.
    const auto stage = [](std::uint32_t pid, unsigned attempt) {
        return "home/.kivo/bin/" + staged_file_name(".kivo-install-", pid, 1700000000000000000ULL, attempt);
    };
    for (const bool through_install : { true, false }) {
        Layout layout;
        if (!through_install) {
            // Already current and managed: synchronize installs nothing, and still sweeps.
            layout.install_tool("tool A");
            layout.place_managed_receipt(kDigestA);
        }
        // The regular stage of the ended pid must be swept. The stage of this running test process
        // and a link at the ended pid's second stage name must remain.
        layout.temp.write(stage(killed, 0), std::string(4096, 'k'));
        layout.temp.write(stage(running, 0), "another install, still copying");
        fs::create_symlink(layout.temp / "home/.kivo/desktop-cli.json", layout.temp / stage(killed, 1));
        // Both paths must sweep: a real install, and a synchronize that finds the tool already
        // current and managed.
        const auto status = through_install
            ? install_command_line_tool(layout.executable, layout.data, pinned_seams())
            : synchronize_command_line_tool(layout.executable, layout.data, pinned_seams());
        ASSERT_TRUE(status) << status.error();
        std::vector<std::string> kept { fs::path(stage(killed, 1)).filename().string(),
            fs::path(stage(running, 0)).filename().string(), "kivo" };
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(names_in(layout.data / "bin"), kept) << through_install;
        EXPECT_EQ(read_file(layout.installed), "tool A");
    }
}
