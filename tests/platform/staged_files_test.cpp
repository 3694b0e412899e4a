/*
 * Exercises the naming and sweeping of staged files. staged_file_writer reads the writer's process
 * id out of a name made of a prefix, that id, a set count of further numbers and a suffix.
 * remove_abandoned_staged_files deletes from an opened folder the matching plain files whose
 * writer has ended. Each sweep test builds a folder of stages under a TempDir, opens it without
 * following links, runs the sweep and compares the names left, sorted, with the expected ones.
 * Writer states come from real ended processes, this test process, or an injected probe or set of
 * system reads.
 */
#include "platform/staged_files.h"

#include "platform/process_spawn.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <unistd.h>

namespace kivo::platform {
namespace {

namespace fs = std::filesystem;
using kivo::testing::names_in;
using kivo::testing::read_file;
using kivo::testing::TempDir;

// numbers counts the fields after the writer's id: a download name has one, as in
// .kivo-download-4242-17.part, so a second field means the name does not match.
constexpr StagedFileName kDownload { .prefix = ".kivo-download-", .numbers = 1, .suffix = ".part" };
// Two fields after the id and no suffix, so .kivo-install-77-5-31 matches while .kivo-install-77-5
// and a name with a trailing dash do not.
constexpr StagedFileName kInstall { .prefix = ".kivo-install-", .numbers = 2, .suffix = "" };

// The id of a process that has ended and been reaped.
std::uint32_t ended_pid()
{
    // /bin/true exits at once, and waiting reaps it, so its id names no process until the system
    // hands it out again.
    auto child = spawn_process({ .program = "/bin/true", .arguments = {}, .environment = {} });
    EXPECT_TRUE(child.has_value());
    (void)child->wait();
    return child->pid().value();
}

TEST(StagedFileWriter, ReadsThePidOnlyFromNamesOfTheExactForm)
{
    struct Case {
        std::string_view name;
        const StagedFileName& form;
        std::optional<std::uint64_t> writer;
    };
    // The last two names hold a 21-digit field, past the largest 64-bit value
    // 18446744073709551615, so an id or a later number that overflows makes the whole name fail
    // instead of wrapping.
    const Case cases[] = {
        { ".kivo-download-4242-1700000000123456789.part", kDownload, 4242 },
        { ".kivo-install-77-5-31", kInstall, 77 },
        { ".kivo-download-4242-17.part.md", kDownload, std::nullopt },
        { ".kivo-download-4242.part", kDownload, std::nullopt },
        { ".kivo-download--17.part", kDownload, std::nullopt },
        { ".kivo-download-42x-17.part", kDownload, std::nullopt },
        { ".kivo-download-4242-17-3.part", kDownload, std::nullopt },
        { ".kivo-install-77-5", kInstall, std::nullopt },
        { ".kivo-install-77-5-31-", kInstall, std::nullopt },
        { "kivo-install-77-5-31", kInstall, std::nullopt },
        { ".kivo-install-77-5-1x", kInstall, std::nullopt },
        { ".kivo-install-184467440737095516160-5-1", kInstall, std::nullopt },
        { ".kivo-download-4242-123456789012345678901.part", kDownload, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(staged_file_writer(c.name, c.form), c.writer) << c.name;
}

TEST(RemoveAbandonedStagedFiles, RemovesOnlyPlainFilesOfEndedWritersOtherThanItself)
{
    TempDir dir;
    // dead and own are both ended processes; own is passed as the sweeping process's id, so its
    // stage stays although its writer has ended.
    const auto dead = std::to_string(ended_pid());
    const auto own = ended_pid();
    // This test process is running, so a stage carrying its id counts as still being written.
    const auto live = std::to_string(::getpid());
    dir.write("outside/kept.md", "the link's target");
    dir.write("folder/.kivo-download-" + dead + "-1.part", "abandoned");
    dir.write("folder/.kivo-download-" + live + "-2.part", "being written");
    dir.write("folder/.kivo-download-" + std::to_string(own) + "-3.part", "this process's own");
    dir.write("folder/.kivo-download-" + dead + "-4.md", "a user's file");
    dir.write("folder/notes.md", "a user's file");
    // A symbolic link and a folder with the right form and a dead writer both stay: only plain
    // files are removed, and the link's target must stay untouched.
    fs::create_symlink(dir / "outside/kept.md", dir / ("folder/.kivo-download-" + dead + "-5.part"));
    fs::create_directory(dir / ("folder/.kivo-download-" + dead + "-6.part"));
    auto folder = DirectoryHandle::open(dir / "folder", Links::DontFollow);
    ASSERT_TRUE(folder.has_value());

    // Of the names in the folder, only -1.part is a plain file of the download form whose ended
    // writer is not own, so exactly one is removed.
    EXPECT_EQ(remove_abandoned_staged_files(*folder, kDownload, own), 1u);
    std::vector<std::string> kept { ".kivo-download-" + dead + "-4.md", ".kivo-download-" + dead + "-5.part",
        ".kivo-download-" + dead + "-6.part", ".kivo-download-" + std::to_string(own) + "-3.part",
        ".kivo-download-" + live + "-2.part", "notes.md" };
    // names_in is compared with this sorted list, so the expectation relies on names_in returning
    // names in sorted order.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir / "folder"), kept);
    EXPECT_EQ(read_file(dir / "outside/kept.md"), "the link's target");
    // Another form's names are no concern of this one.
    EXPECT_EQ(remove_abandoned_staged_files(*folder, kInstall, own), 0u);
}

TEST(RemoveAbandonedStagedFiles, LeavesTheStageOfAnotherAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another account takes root";
    TempDir dir;
    const auto dead = std::to_string(ended_pid());
    const auto theirs = dir / "folder" / (".kivo-download-" + dead + "-1.part");
    dir.write("folder/.kivo-download-" + dead + "-1.part", "another account's save");
    dir.write("folder/.kivo-download-" + dead + "-2.part", "abandoned by this account");
    // Giving the first stage to uid and gid 12345 leaves its owner as the only thing that sets it
    // apart from the second.
    ASSERT_EQ(::chown(theirs.c_str(), 12345, 12345), 0);
    auto folder = DirectoryHandle::open(dir / "folder", Links::DontFollow);
    ASSERT_TRUE(folder.has_value());

    // Own id 1 matches neither stage's writer, so a count of one shows that the other account's
    // stage was passed over.
    EXPECT_EQ(remove_abandoned_staged_files(*folder, kDownload, 1), 1u);
    EXPECT_EQ(names_in(dir / "folder"), std::vector<std::string> { theirs.filename().string() });
    EXPECT_EQ(read_file(theirs), "another account's save");
}

TEST(RemoveAbandonedStagedFiles, LeavesAStageOfAnUnseenWriterUntilItIsOlderThanTheBound)
{
    TempDir dir;
    struct Case {
        std::uint32_t pid;
        StageWriter writer;
        std::chrono::hours age;
        bool removed;
    };
    // The age bound applies only to Unseen writers. 1003, an hour past it, goes, and 1002, an hour
    // short of it, stays. An Ended writer goes at age zero and a Running one stays even at thirty
    // times the bound, so two are removed.
    const Case cases[] = {
        { 1001, StageWriter::Unseen, std::chrono::hours(0), false },
        { 1002, StageWriter::Unseen, kUnseenWriterStageAge - std::chrono::hours(1), false },
        { 1003, StageWriter::Unseen, kUnseenWriterStageAge + std::chrono::hours(1), true },
        { 1004, StageWriter::Ended, std::chrono::hours(0), true },
        { 1005, StageWriter::Running, kUnseenWriterStageAge * 30, false },
    };
    std::map<std::uint32_t, StageWriter> answers;
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        const std::string name = ".kivo-download-" + std::to_string(c.pid) + "-7.part";
        dir.write("folder/" + name, "staged");
        // Backdates each stage's modification time by its age, which is what the age cases vary.
        fs::last_write_time(dir / "folder" / name, fs::file_time_type::clock::now() - c.age);
        answers[c.pid] = c.writer;
        if (!c.removed)
            kept.push_back(name);
    }
    auto folder = DirectoryHandle::open(dir / "folder", Links::DontFollow);
    ASSERT_TRUE(folder.has_value());

    // answers.at throws for an id that is not in the map, so the probe must be asked only about
    // writers named by matching stages.
    const auto probe = [&](ProcessId pid) { return answers.at(pid.value()); };
    EXPECT_EQ(remove_abandoned_staged_files(*folder, kDownload, 1, probe), 2u);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir / "folder"), kept);
}

TEST(RemoveAbandonedStagedFiles, ReadsTheSystemOnceForAllItsStages)
{
    TempDir dir;
    const std::uint32_t own = ended_pid();
    const auto live = std::to_string(::getpid());
    const std::uint64_t limit = process_id_limit();
    // Ids no process has here: above pid_max, or ended ones handed out to none since.
    std::vector<std::string> abandoned;
    // 4990 ids from the limit upward plus 10 ended ones make 5000 stages, so reading the limit or
    // the hidden state once per stage would show in the call counts below.
    for (std::uint64_t pid = limit; pid < limit + 4990; ++pid)
        abandoned.push_back(".kivo-download-" + std::to_string(pid) + "-1.part");
    for (int i = 0; i < 10; ++i)
        abandoned.push_back(".kivo-download-" + std::to_string(ended_pid()) + "-2.part");
    for (const auto& name : abandoned)
        dir.write("folder/" + name, "abandoned");
    // kept[2] and kept[3] carry the limit as their id, which looks abandoned, but they are a link
    // and a folder.
    std::vector<std::string> kept { ".kivo-download-" + live + "-3.part",
        ".kivo-download-" + std::to_string(own) + "-4.part", ".kivo-download-" + std::to_string(limit) + "-5.part",
        ".kivo-download-" + std::to_string(limit) + "-6.part" };
    dir.write("folder/" + kept[0], "being written");
    dir.write("folder/" + kept[1], "this process's own");
    dir.write("outside/kept.md", "the link's target");
    fs::create_symlink(dir / "outside/kept.md", dir / "folder" / kept[2]);
    fs::create_directory(dir / "folder" / kept[3]);
    auto folder = DirectoryHandle::open(dir / "folder", Links::DontFollow);
    ASSERT_TRUE(folder.has_value());

    int limit_reads = 0;
    int hidden_reads = 0;
    // Each injected read counts its calls, and each must run exactly once for the whole sweep.
    const StageSweepReads reads {
        .process_id_limit =
            [&] {
                ++limit_reads;
                return process_id_limit();
            },
        .process_ids_may_be_hidden =
            [&] {
                ++hidden_reads;
                return false;
            },
    };
    // All 5000 abandoned stages are removed, while the live, own, link and folder names remain.
    EXPECT_EQ(remove_abandoned_staged_files(*folder, kDownload, own, reads), abandoned.size());
    EXPECT_EQ(limit_reads, 1);
    EXPECT_EQ(hidden_reads, 1);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir / "folder"), kept);

    // Where ids may be hidden, a fresh stage of a writer that looks ended stays.
    dir.write("folder/" + abandoned.back(), "abandoned");
    hidden_reads = 0;
    // Only the hidden read is given here; because it answers true, even a stage of an ended writer
    // is kept, so nothing is removed.
    const StageSweepReads hiding { .process_ids_may_be_hidden = [&] {
        ++hidden_reads;
        return true;
    } };
    EXPECT_EQ(remove_abandoned_staged_files(*folder, kDownload, own, hiding), 0u);
    EXPECT_EQ(hidden_reads, 1);
}

} // namespace
} // namespace kivo::platform
