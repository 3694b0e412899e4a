/*
 * Checks the reader of the update-restart marker and the app-level helpers built on it. The reader
 * accepts only one exact content and refuses links, directories, FIFOs and oversized files without
 * changing them. A missing marker reads as a plain false, not as an error. The app helpers place
 * the marker in the app data directory and report a pending restart only for valid content.
 * `outcome` flattens each result into one string, so that "false", "true" and error text compare
 * in a single assertion.
 */
#include "shell/update_restart_marker.h"

#include "crash_test_support.h"
#include "headless_app.h"
#include "platform/os_error.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace {

namespace fs = std::filesystem;
using kivo::testing::failure_text;
using kivo::testing::read_file;

// Collapses a Result<bool> into its error text when the read failed, or "true"/"false" otherwise,
// so each case states its expected answer as one string.
std::string outcome(const kivo::Result<bool>& read)
{
    if (!read)
        return read.error();
    return *read ? "true" : "false";
}

TEST(UpdateRestartMarker, IsAcceptedOnlyAsTheExactTwentySevenBytes)
{
    kivo::testing::TempDir temp;
    const fs::path marker = temp / "update-restart.pending";
    // Both a missing file and a file whose parent folder is missing read as false rather than as
    // an error; only a marker that exists but is wrong is invalid.
    EXPECT_EQ(outcome(kivo::shell::read_update_restart_marker(marker)), "false");
    EXPECT_EQ(outcome(kivo::shell::read_update_restart_marker(temp / "missing" / "update-restart.pending")), "false");

    struct Case {
        std::string content;
        std::string answer;
    };
    // Only the first content is accepted: 27 bytes ending in exactly one newline. A missing
    // newline, CRLF, a space on either side of the newline, an empty file and extra trailing
    // newlines (27 + 102 = 129 bytes) are all invalid.
    const std::vector<Case> cases = {
        { "start-bundled-sidecar-once\n", "true" },
        { "start-bundled-sidecar-once", "update restart marker is invalid" },
        { "start-bundled-sidecar-once\r\n", "update restart marker is invalid" },
        { "start-bundled-sidecar-once\n ", "update restart marker is invalid" },
        { "start-bundled-sidecar-once \n", "update restart marker is invalid" },
        { "", "update restart marker is invalid" },
        { "start-bundled-sidecar-once\n" + std::string(102, '\n'), "update restart marker is invalid" },
    };
    for (const auto& c : cases) {
        temp.write("update-restart.pending", c.content);
        // The size is streamed because several contents differ only in whitespace, which prints
        // poorly in a failure message.
        EXPECT_EQ(outcome(kivo::shell::read_update_restart_marker(marker)), c.answer) << c.content.size();
        // Reading never consumes or changes the marker.
        EXPECT_EQ(read_file(marker), c.content);
    }
}

TEST(UpdateRestartMarker, RefusesAnythingButASmallRegularFileWithoutFollowingLinks)
{
    kivo::testing::TempDir temp;
    const fs::path marker = temp / "update-restart.pending";
    const fs::path valid = temp.write("elsewhere", "start-bundled-sidecar-once\n");

    // The link points at a valid marker and is still refused, which shows the reader does not
    // follow links.
    fs::create_symlink(valid, marker);
    EXPECT_EQ(outcome(kivo::shell::read_update_restart_marker(marker)), "update restart marker is invalid");
    fs::remove(marker);

    fs::create_directory(marker);
    EXPECT_EQ(outcome(kivo::shell::read_update_restart_marker(marker)), "update restart marker is invalid");
    fs::remove(marker);

    // A FIFO would block a reader; it is refused without being opened.
    kivo::testing::make_fifo(marker);
    EXPECT_EQ(outcome(kivo::shell::read_update_restart_marker(marker)), "update restart marker is invalid");
    fs::remove(marker);

    // 129 bytes is refused whatever the content, the same length as the longest case above.
    temp.write("update-restart.pending", std::string(129, 'x'));
    EXPECT_EQ(outcome(kivo::shell::read_update_restart_marker(marker)), "update restart marker is invalid");

    // A path through a regular file is not treated as absent: inspecting it fails with ENOTDIR,
    // and that is returned as an error.
    temp.write("plain-file", "");
    EXPECT_EQ(outcome(kivo::shell::read_update_restart_marker(temp / "plain-file" / "update-restart.pending")),
        "inspect update restart marker: " + kivo::platform::os_error_text(ENOTDIR));
}

TEST(UpdateRestartMarker, LiesInTheAppDataDirAndTellsCrashTrackingWhetherARestartIsPending)
{
    kivo::testing::TempDir temp;
    kivo::testing::HeadlessApp headless(temp.path());
    const fs::path expected = temp / "config" / "com.orvetta.kivo" / "update-restart.pending";
    EXPECT_EQ(kivo::shell::update_restart_marker_path(*headless.app).value(), expected);
    // Computing the path does not create the app data directory.
    EXPECT_FALSE(fs::exists(expected.parent_path()));
    EXPECT_FALSE(kivo::shell::update_restart_pending(*headless.app));

    temp.write("config/com.orvetta.kivo/update-restart.pending", "start-bundled-sidecar-once\n");
    EXPECT_TRUE(kivo::shell::update_restart_pending(*headless.app));
    // A successful check leaves the marker in place.
    EXPECT_TRUE(fs::exists(expected));

    temp.write("config/com.orvetta.kivo/update-restart.pending", "garbage");
    EXPECT_FALSE(kivo::shell::update_restart_pending(*headless.app));

    // This override makes app data resolution fail. The path call returns that reason with a
    // prefix, while the pending check turns the failure into false.
    kivo::testing::HeadlessApp unresolved(temp.path(), { { "app_data_dir", "no roaming folder" } });
    EXPECT_EQ(failure_text(kivo::shell::update_restart_marker_path(*unresolved.app)),
        "resolve app data directory: no roaming folder");
    EXPECT_FALSE(kivo::shell::update_restart_pending(*unresolved.app));
}

} // namespace
