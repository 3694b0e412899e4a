/*
 * Exercises classify_attachment_paths, which turns dropped paths into a JSON array of path, kind
 * and, for files, byteSize. It keeps the input order and echoes each path as sent. A count over 32
 * is refused before any path is read, and the first failing path's error is the whole answer.
 * Relative paths, links and items that are not regular files or folders are refused, and a path
 * that is not UTF-8 still serialises without throwing.
 */
#include "images/dropped_items.h"

#include "result_text.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using namespace kivo::images;
using kivo::testing::error_of;
using kivo::testing::TempDir;
using namespace std::string_literals;
namespace fs = std::filesystem;

TEST(DroppedItems, ClassifiesFilesAndFoldersInTheKeyOrderWithThePathAsSent)
{
    TempDir dir;
    dir.write("Report.PDF", "12345");
    dir.write("empty", "");
    fs::create_directories(dir / "Folder");
    // The last two name the same folder and file through a doubled slash, a trailing slash and a
    // "." segment. The answer keeps each spelling as sent instead of normalising it, and keeps
    // repeats.
    const std::vector<std::string> paths = { (dir / "Report.PDF").string(), (dir / "empty").string(),
        (dir / "Folder").string(), dir.path().string() + "//Folder/", dir.path().string() + "/./Report.PDF" };
    auto answer = classify_attachment_paths(paths);
    ASSERT_TRUE(answer) << answer.error();
    // Parsing the expected array through ordered_json keeps the keys in the written order, so the
    // compare also pins the key order path, kind, byteSize; folders carry no byteSize.
    const auto expected = nlohmann::ordered_json::parse(
        nlohmann::ordered_json::array({
                                          { { "path", paths[0] }, { "kind", "file" }, { "byteSize", 5 } },
                                          { { "path", paths[1] }, { "kind", "file" }, { "byteSize", 0 } },
                                          { { "path", paths[2] }, { "kind", "directory" } },
                                          { { "path", paths[3] }, { "kind", "directory" } },
                                          { { "path", paths[4] }, { "kind", "file" }, { "byteSize", 5 } },
                                      })
            .dump());
    EXPECT_EQ(answer->dump(), expected.dump());
    // A refusal would become nullptr and dump as "null", so only a successful empty array passes.
    EXPECT_EQ(classify_attachment_paths({}).value_or(nullptr).dump(), "[]");
}

TEST(DroppedItems, TheFirstFailureIsTheWholeAnswer)
{
    TempDir dir;
    const std::string file = dir.write("a", "x").string();
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "folder-link");
    fs::create_symlink(file, dir / "file-link");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    struct Case {
        std::string path;
        std::string_view error;
    };
    // A path holding a NUL is refused as not absolute, and a path below a regular file counts as
    // unavailable. A link is refused as a link even when its target is a real folder or file, and
    // a fifo and /dev/null count as unavailable.
    const Case cases[] = {
        { "", kDroppedPathNotAbsolute },
        { "a", kDroppedPathNotAbsolute },
        { "C:name", kDroppedPathNotAbsolute },
        { file + "\0/etc/passwd"s, kDroppedPathNotAbsolute },
        { (dir / "gone").string(), kDroppedItemUnavailable },
        { file + "/below", kDroppedItemUnavailable },
        { (dir / "folder-link").string(), kDroppedItemIsLink },
        { (dir / "file-link").string(), kDroppedItemIsLink },
        { (dir / "fifo").string(), kDroppedItemUnavailable },
        { "/dev/null", kDroppedItemUnavailable },
    };
    for (const auto& c : cases) {
        // Two good paths first: nothing of them is answered.
        const std::vector<std::string> paths = { file, dir.path().string(), c.path, "relative" };
        EXPECT_EQ(error_of(classify_attachment_paths(paths), "accepted"), c.error) << c.path;
    }
}

TEST(DroppedItems, TakesAtMostThirtyTwoPaths)
{
    TempDir dir;
    const std::string file = dir.write("a", "x").string();
    // Thirty-two copies of one file are all accepted and all answered, so duplicates are neither
    // merged nor refused.
    std::vector<std::string> paths(kMostDroppedItems, file);
    auto answer = classify_attachment_paths(paths);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->size(), kMostDroppedItems);
    paths.push_back(file);
    EXPECT_EQ(error_of(classify_attachment_paths(paths), ""), "too many dropped items (maximum 32)");
    // The count is refused before any path is looked at.
    paths.assign(kMostDroppedItems + 1, "relative");
    EXPECT_EQ(error_of(classify_attachment_paths(paths), ""), "too many dropped items (maximum 32)");
}

TEST(DroppedItems, SerialisesAPathThatIsNotUtf8WithoutThrowing)
{
    const AttachmentClassification item { "/tmp/caf\xE9", DroppedKind::File, 3 };
    // The lone 0xE9 byte is not valid UTF-8; dump writes the three-byte replacement character in
    // its place instead of throwing.
    EXPECT_EQ(serialize_attachment_classification(item).dump(),
        R"({"path":"/tmp/caf)"
        "\xEF\xBF\xBD"
        R"(","kind":"file","byteSize":3})");
}
