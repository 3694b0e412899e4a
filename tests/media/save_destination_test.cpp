/*
 * Checks the guard that decides where a save may land and the staged save that writes bytes there.
 * is_allowed_save_destination judges a path by its name, extension and folders, and by what
 * already stands at it, without following a link. save_to_destination writes to a staged file in
 * the destination's folder and then moves it over the destination. The SaveSystem hooks (clock,
 * process id, write, flush, move and folder sync) let a test slow or break single steps. Each test
 * then checks that a failure leaves the former file in place and no staged file behind.
 */
#include "media/save_destination.h"

#include "platform/process_spawn.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kivo::media {
namespace {

namespace fs = std::filesystem;
using kivo::testing::read_file;
using kivo::testing::TempDir;

// The allowed extensions shared by the save tests; matching ignores case, so "old.TXT" and
// "notes.MD" pass too.
constexpr std::array<std::string_view, 2> kMarkdown = { "md", "txt" };

// Views the text's own bytes without copying, so the text must outlive the returned span.
std::span<const std::byte> bytes_of(std::string_view text)
{
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Lists the names directly in folder (not in its subfolders) that start with the staged-download
// prefix, so a test can assert that a save left no staged file behind.
std::vector<std::string> staged_leftovers(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(kStagedDownloadPrefix))
            names.push_back(entry.path().filename().string());
    return names;
}

// Apart from the temp folder itself, none of these paths exists, so only the name can decide each
// case.
TEST(SaveDestinationGuard, JudgesNamesWithoutTouchingTheDisk)
{
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    struct Case {
        fs::path path;
        std::vector<std::string_view> allowed;
        bool expected;
    };
    // Denied folder names match in any case (".SSH", ".Claude", "Library/KEYCHAINS"), while a name
    // that merely contains one (".sshkeys", "keychains.md") passes. A ".." segment is judged by
    // where it leads. Relative paths, names with no stem or no extension, an empty allowed list, a
    // byte that is not valid UTF-8 and an embedded NUL (kept by the explicit length of 10) are all
    // refused.
    const std::vector<Case> cases = {
        { base / "notes.md", { "md", "txt" }, true },
        { base / "notes.MD", { "md", "txt" }, true },
        { base / "photo.JPEG", { "jpg", "jpeg" }, true },
        { base / "keychains.md", { "md" }, true },
        { base / ".sshkeys" / "a.md", { "md" }, true },
        { base / ".SSH" / "a.md", { "md" }, false },
        { base / ".Claude" / "a.md", { "md" }, false },
        { base / ".KIVO" / "a.md", { "md" }, false },
        { base / ".codex" / "a.md", { "md" }, false },
        { base / ".gemini" / "a.md", { "md" }, false },
        { base / "Library" / "KEYCHAINS" / "a.md", { "md" }, false },
        { base / "a" / ".." / ".ssh" / "x.md", { "md" }, false },
        { base / "notes", { "md" }, false },
        { base / "notes.markdown", { "md", "txt" }, false },
        { base / ".md", { "md" }, false },
        { base / "notes.", { "md" }, false },
        { base / "notes.md", {}, false },
        { "notes.md", { "md" }, false },
        { "relative/notes.md", { "md" }, false },
        { base / "notes.m\xff", { "m\xff" }, false },
        { fs::path(base.string() + std::string("/no\0tes.md", 10)), { "md" }, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_allowed_save_destination(c.path, c.allowed), c.expected) << c.path;
}

// Only a regular file or nothing at all may stand at the destination; a folder, a symlink (even
// one to a plain file) and a FIFO are all refused.
TEST(SaveDestinationGuard, ExaminesWhatStandsAtThePathWithoutFollowingLinks)
{
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    dir.write("plain.md", "old");
    fs::create_directory(base / "folder.md");
    fs::create_symlink(base / "plain.md", base / "link.md");
    ASSERT_EQ(::mkfifo((base / "pipe.md").c_str(), 0600), 0);
    dir.write("file", "x");

    EXPECT_TRUE(is_allowed_save_destination(base / "plain.md", kMarkdown));
    EXPECT_TRUE(is_allowed_save_destination(base / "missing.md", kMarkdown));
    EXPECT_FALSE(is_allowed_save_destination(base / "folder.md", kMarkdown));
    EXPECT_FALSE(is_allowed_save_destination(base / "link.md", kMarkdown));
    EXPECT_FALSE(is_allowed_save_destination(base / "pipe.md", kMarkdown));
    // A file used as a folder is an error other than "not found".
    EXPECT_FALSE(is_allowed_save_destination(base / "file" / "a.md", kMarkdown));

    // is_regular_file_no_link is stricter than the guard: a missing path counts as false, because
    // it asks whether a plain file stands there now.
    EXPECT_TRUE(is_regular_file_no_link(base / "plain.md"));
    EXPECT_FALSE(is_regular_file_no_link(base / "missing.md"));
    EXPECT_FALSE(is_regular_file_no_link(base / "folder.md"));
    EXPECT_FALSE(is_regular_file_no_link(base / "link.md"));
    EXPECT_FALSE(is_regular_file_no_link(base / "pipe.md"));
}

// m_base is the canonical temp folder, so the fixture's own paths pass through no linked folder.
class SaveToDestination : public ::testing::Test {
protected:
    void SetUp() override { m_base = fs::canonical(m_dir.path()); }

    // Tests hand in a SaveSystem with single members replaced to slow or break one step.
    Status save(const fs::path& destination, std::string_view text, const SaveSystem& system = {})
    {
        return save_to_destination(destination, bytes_of(text), kMarkdown, system);
    }

    TempDir m_dir;
    fs::path m_base;
};

TEST_F(SaveToDestination, WritesANewFileAndReplacesAPlainOneLeavingNoStagedFile)
{
    // The umask can only be read by setting it, so it is set and restored at once. The new file is
    // expected to get 0666 minus the mask, e.g. 0644 under 022.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_TRUE(save(m_base / "new.md", "fresh"));
    EXPECT_EQ(read_file(m_base / "new.md"), "fresh");
    EXPECT_EQ(fs::status(m_base / "new.md").permissions(), static_cast<fs::perms>(0666 & ~mask));

    // The former content is longer than the new one, so a leftover tail would show if the file
    // were rewritten in place instead of replaced.
    m_dir.write("old.TXT", "former content, longer than the new one");
    ASSERT_TRUE(save(m_base / "old.TXT", "new"));
    EXPECT_EQ(read_file(m_base / "old.TXT"), "new");
    EXPECT_TRUE(staged_leftovers(m_base).empty());

    // Zero bytes still produce an existing, empty file.
    ASSERT_TRUE(save(m_base / "empty.md", ""));
    EXPECT_EQ(read_file(m_base / "empty.md"), "");
}

// "innocent" links to a .ssh folder, so only a check of the resolved folder catches keys.md. Every
// case gets the same kCannotSaveAtLocation and must write nothing, not even a staged file.
TEST_F(SaveToDestination, RefusesLocationsThatAreNoPlainFileOrLeadIntoADeniedFolder)
{
    fs::create_directory(m_base / "folder.md");
    m_dir.write("target.md", "kept");
    fs::create_symlink(m_base / "target.md", m_base / "link.md");
    ASSERT_EQ(::mkfifo((m_base / "pipe.md").c_str(), 0600), 0);
    fs::create_directories(m_base / "home/.ssh");
    fs::create_directory_symlink(m_base / "home/.ssh", m_base / "innocent");

    for (const fs::path& destination : { m_base / "folder.md", m_base / "link.md", m_base / "pipe.md",
             m_base / "innocent" / "keys.md", m_base / "missing" / "a.md", fs::path("relative.md"), m_base / "a.docx" })
        EXPECT_EQ(save(destination, "bytes"), fail(kCannotSaveAtLocation)) << destination;
    EXPECT_EQ(read_file(m_base / "target.md"), "kept");
    EXPECT_TRUE(fs::is_empty(m_base / "home/.ssh"));
    EXPECT_TRUE(staged_leftovers(m_base).empty());
}

// A linked folder is accepted when its target is allowed, and the file lands in the real folder.
TEST_F(SaveToDestination, SavesThroughALinkedFolderIntoItsRealFolder)
{
    fs::create_directory(m_base / "real");
    fs::create_directory_symlink(m_base / "real", m_base / "alias");
    ASSERT_TRUE(save(m_base / "alias" / "a.md", "through"));
    EXPECT_EQ(read_file(m_base / "real" / "a.md"), "through");
}

// With the clock and pid fixed, the staged name is predictable: pid 4242 and 1700000000123456789
// ns since the epoch give the name checked below. A file already at that name makes the save fail;
// it is not opened, overwritten or removed.
TEST_F(SaveToDestination, NeverOpensAStagedNameThatIsAlreadyThere)
{
    const auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789LL));
    SaveSystem system;
    system.now = [now] { return now; };
    system.pid = 4242;
    const std::string staged = staged_download_name(4242, 1700000000123456789ULL);
    EXPECT_EQ(staged, ".kivo-download-4242-1700000000123456789.part");
    m_dir.write(staged, "someone else's");
    EXPECT_EQ(save(m_base / "a.md", "mine", system), fail(kCannotSaveFile));
    EXPECT_EQ(read_file(m_base / staged), "someone else's");
    EXPECT_FALSE(fs::exists(m_base / "a.md"));

    // A clock reading before the epoch also makes the save fail with kCannotSaveFile.
    system.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-1)); };
    EXPECT_EQ(save(m_base / "b.md", "before 1970", system), fail(kCannotSaveFile));
}

TEST_F(SaveToDestination, RemovesTheStagesOfKilledSavesIntoTheSameFolder)
{
    // A reaped child's id stands for a save that was killed mid-write.
    auto ended = platform::spawn_process({ .program = "/bin/true", .arguments = {}, .environment = {} });
    ASSERT_TRUE(ended.has_value());
    (void)ended->wait();
    // The reaped child's pid names a staged file whose writer is gone, while the parent's pid
    // names one whose writer still runs. The symlink under a dead pid's name checks that cleanup
    // leaves links, and their targets, alone.
    const std::string killed = staged_download_name(ended->pid().value(), 1700000000000000000ULL);
    const std::string running = staged_download_name(::getppid(), 1700000000000000001ULL);
    const std::string linked = staged_download_name(ended->pid().value(), 1700000000000000002ULL);
    m_dir.write(killed, std::string(4096, 'k'));
    m_dir.write(running, "a save in another program, still writing");
    m_dir.write("elsewhere/kept.md", "the link's target");
    fs::create_symlink(m_base / "elsewhere/kept.md", m_base / linked);
    // The same dead-pid name in another folder must survive, because cleanup touches only the
    // destination's folder.
    m_dir.write("elsewhere/" + killed, "another folder's");

    ASSERT_TRUE(save(m_base / "a.md", "saved"));
    EXPECT_EQ(read_file(m_base / "a.md"), "saved");
    auto leftovers = staged_leftovers(m_base);
    std::sort(leftovers.begin(), leftovers.end());
    auto expected = std::vector<std::string> { running, linked };
    std::sort(expected.begin(), expected.end());
    // Of the three staged names, only the dead writer's regular file is removed.
    EXPECT_EQ(leftovers, expected);
    EXPECT_EQ(read_file(m_base / "elsewhere/kept.md"), "the link's target");
    EXPECT_TRUE(fs::exists(m_base / "elsewhere" / killed));
}

TEST_F(SaveToDestination, RepeatsInterruptedWritesAndFailsCleanlyOnEveryBrokenStep)
{
    m_dir.write("keep.md", "former");
    int calls = 0;
    SaveSystem interrupted;
    interrupted.write_some
        = [&calls](const platform::File& file, std::span<const std::byte> bytes) -> platform::OsResult<std::size_t> {
        if (++calls % 2 == 1)
            return platform::os_fail(EINTR);
        // Two bytes at a time: the rest must follow.
        return platform::write_some(file, bytes.first(std::min<std::size_t>(2, bytes.size())));
    };
    ASSERT_TRUE(save(m_base / "keep.md", "abcdefg", interrupted));
    EXPECT_EQ(read_file(m_base / "keep.md"), "abcdefg");
    // Odd calls fail with EINTR and even calls write at most two bytes. "abcdefg" therefore needs
    // four writes (2+2+2+1), each after one EINTR, which makes 8 calls.
    EXPECT_EQ(calls, 8);

    // Restores the former content; each broken case below must leave it untouched.
    m_dir.write("keep.md", "former");
    struct Broken {
        const char* what;
        SaveSystem system;
        std::string_view answer;
    };
    // Each case breaks one step. A write that takes nothing fails the save just as a write error
    // does.
    std::vector<Broken> broken(5);
    broken[0] = { "a write that takes nothing", {}, kCannotSaveFile };
    broken[0].system.write_some
        = [](const platform::File&, std::span<const std::byte>) { return platform::OsResult<std::size_t>(0); };
    broken[1] = { "a write error", {}, kCannotSaveFile };
    broken[1].system.write_some
        = [](const platform::File&, std::span<const std::byte>) -> platform::OsResult<std::size_t> {
        return platform::os_fail(ENOSPC);
    };
    broken[2] = { "a failed flush", {}, kCannotSaveFile };
    broken[2].system.flush = [](const platform::File&) -> platform::OsResult<void> { return platform::os_fail(EIO); };
    broken[3] = { "a failed move", {}, kCannotSaveFile };
    broken[3].system.move = [](const platform::DirectoryHandle&, std::string_view,
                                std::string_view) -> platform::OsResult<void> { return platform::os_fail(EXDEV); };
    // The destination turns into a folder while the bytes are written.
    broken[4] = { "a folder appearing at the destination", {}, kCannotSaveAtLocation };
    // The fifth case targets swapped.md, which its flush hook turns into a folder before the move.
    // The change is caught and answered with kCannotSaveAtLocation instead of kCannotSaveFile.
    const fs::path swapped = m_base / "swapped.md";
    broken[4].system.flush = [swapped](const platform::File& file) {
        fs::create_directory(swapped);
        return file.sync();
    };
    for (const auto& b : broken) {
        // Only the folder case saves to swapped.md; the others try to replace keep.md.
        const fs::path destination = b.answer == kCannotSaveAtLocation ? swapped : m_base / "keep.md";
        EXPECT_EQ(save(destination, "new bytes", b.system), fail(b.answer)) << b.what;
        EXPECT_EQ(read_file(m_base / "keep.md"), "former") << b.what;
        EXPECT_TRUE(staged_leftovers(m_base).empty()) << b.what;
    }
    // The folder made by the hook is left standing.
    EXPECT_TRUE(fs::is_directory(swapped));
}

// Once the move has happened, a failing folder sync still leaves the save successful, with the new
// bytes in the file.
TEST_F(SaveToDestination, AFolderFlushFailingAfterTheMoveStillSucceeds)
{
    SaveSystem system;
    system.sync_folder
        = [](const platform::DirectoryHandle&) -> platform::OsResult<void> { return platform::os_fail(EIO); };
    ASSERT_TRUE(save(m_base / "done.md", "complete", system));
    EXPECT_EQ(read_file(m_base / "done.md"), "complete");
}

TEST_F(SaveToDestination, ALinkPlacedAtTheDestinationDuringTheWriteIsRefusedNotFollowed)
{
    m_dir.write("victim.txt", "untouched");
    const fs::path destination = m_base / "late.md";
    SaveSystem system;
    // The link to victim.txt appears after the bytes are written and before the move. The save
    // must refuse it, write nothing through it, keep the link and remove its own staged file.
    system.flush = [&](const platform::File& file) {
        fs::create_symlink(m_base / "victim.txt", destination);
        return file.sync();
    };
    EXPECT_EQ(save(destination, "payload", system), fail(kCannotSaveAtLocation));
    EXPECT_EQ(read_file(m_base / "victim.txt"), "untouched");
    EXPECT_TRUE(fs::is_symlink(destination));
    EXPECT_TRUE(staged_leftovers(m_base).empty());
}

} // namespace
} // namespace kivo::media
