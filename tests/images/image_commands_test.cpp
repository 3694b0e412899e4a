/*
 * Drives the page-facing image commands through RunFixture, one call after another. When its
 * argument is well formed, each of write_temp_image, read_presentation_image and
 * classify_attachment_paths answers its value. When the argument has the wrong type or is missing,
 * the error starts with "invalid args" and names the argument and the command.
 */
#include "run_fixture.h"

#include "images/pasted_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

using kivo::testing::RunFixture;
using kivo::window_shell::headless::SimulatedCall;
using ::testing::MatchesRegex;

TEST(ImageCommands, AreOfferedToThePageWithTheirArguments)
{
    RunFixture fixture;
    const std::string home = (fixture.dir / "home").string();
    // A 13-byte GIF header; the file entry's byteSize in the classification answer must equal this
    // count.
    fixture.dir.write("home/pic.gif", std::string("GIF89a\x02\x00\x03\x00\x00\x00\x00", 13));
    auto answers = fixture.call_in_order({
        { .command = "write_temp_image", .body = nlohmann::json { { "dataBase64", "Zm9v" } } },
        { .command = "write_temp_image", .body = nlohmann::json { { "dataBase64", 5 } } },
        { .command = "read_presentation_image", .body = nlohmann::json { { "path", home + "/pic.gif" } } },
        { .command = "read_presentation_image", .body = nlohmann::json::object() },
        { .command = "classify_attachment_paths", .body = nlohmann::json { { "paths", { home + "/pic.gif", home } } } },
        { .command = "classify_attachment_paths", .body = nlohmann::json { { "paths", home } } },
    });
    ASSERT_EQ(answers.size(), 6u);
    ASSERT_TRUE(answers[0].ok) << answers[0].error;
    // The stored paste lands in the home folder's .kivo/desktop/media. It is named with this
    // process's id, a run of digits and attempt 0, and holds the decoded bytes of "Zm9v".
    EXPECT_THAT(answers[0].value.get<std::string>(),
        MatchesRegex(home + "/\\.kivo/desktop/media/paste-" + std::to_string(::getpid()) + "-[0-9]+-0\\.png"));
    EXPECT_EQ(kivo::testing::read_file(answers[0].value.get<std::string>()), "foo");
    EXPECT_THAT(answers[1].error, ::testing::StartsWith("invalid args `dataBase64` for command `write_temp_image`: "));
    EXPECT_EQ(answers[2].value, "data:image/gif;base64,R0lGODlhAgADAAAAAA==");
    EXPECT_THAT(answers[3].error, ::testing::StartsWith("invalid args `path` for command `read_presentation_image`: "));
    // The folder entry carries no byteSize, and the entries come back in the order the paths were
    // sent.
    EXPECT_EQ(answers[4].value.dump(),
        nlohmann::ordered_json::parse(R"([{"path":")" + home + R"(/pic.gif","kind":"file","byteSize":13},{"path":")"
            + home + R"(","kind":"directory"}])")
            .dump());
    // A single string where an array of paths belongs is refused, not taken as a one-path list.
    EXPECT_THAT(
        answers[5].error, ::testing::StartsWith("invalid args `paths` for command `classify_attachment_paths`: "));
}
