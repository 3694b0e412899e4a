/*
 * Checks how a renderer failure becomes a pending crash report. Names are filtered to a small
 * label alphabet with length limits, and the report summary, context and SHA-256 fingerprint are
 * built from the sanitised values alone. record_renderer_failure then writes that report over any
 * pending one in the app data directory. Storage failures come back as plain error texts through
 * failure_text, where an empty text means success.
 */
#include "shell/renderer_failure.h"

#include "crash/pending_report.h"
#include "crash/run_markers.h"
#include "crash_test_support.h"
#include "headless_app.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace {

namespace fs = std::filesystem;
using kivo::testing::failure_text;
using kivo::testing::read_file;

const auto kAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000999));

TEST(RendererFailureLabels, KeepOnlyTheLabelAlphabetUpToTheLimit)
{
    struct Case {
        std::string error_name;
        std::string sanitized;
    };
    // Only ASCII letters, digits, '-', '.' and '_' survive, and the limit of 64 counts kept
    // characters, so 70 spaces then "abcd" still give "abcd". An empty result, as with an empty or
    // all non-ASCII name, falls back to the given "Error".
    const std::vector<Case> cases = {
        { "TypeError: x is undefined", "TypeErrorxisundefined" },
        { std::string(100, 'a'), std::string(64, 'a') },
        { std::string(70, ' ') + "abcd", "abcd" },
        { "", "Error" },
        { "\xC3\xA9\xC3\xA0\xE2\x82\xAC", "Error" },
        { "a-b.c_d/e\te\xC3\xA9"
          "f",
            "a-b.c_deef" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(kivo::shell::sanitize_failure_label(c.error_name, "Error"), c.sanitized) << c.error_name;
    // filter_label_chars applies no fallback: nothing kept gives an empty string.
    EXPECT_EQ(kivo::shell::filter_label_chars("a b c d", 3), "abc");
    EXPECT_EQ(kivo::shell::filter_label_chars("!!!", 3), "");

    std::vector<std::string> twenty;
    for (int i = 0; i < 20; ++i)
        twenty.push_back("C" + std::to_string(i));
    const auto twelve = kivo::shell::sanitize_component_names(twenty, 12);
    // Twenty names are cut to the first twelve, in order.
    EXPECT_EQ(twelve, std::vector<std::string>(twenty.begin(), twenty.begin() + 12));
    // Empty names become "Component", and a name is filtered like a label, dropping the slash.
    EXPECT_EQ(kivo::shell::sanitize_component_names({ "App", "", "Panel/Chart" }, 12),
        (std::vector<std::string> { "App", "Component", "PanelChart" }));
}

TEST(RendererFailureReport, CarriesTheSanitisedNamesAndTheirFingerprint)
{
    const auto report
        = kivo::shell::renderer_failure_report("TypeError: x is undefined", { "App", "", "Panel/Chart" }, kAt);
    auto expected = kivo::testing::sample_draft("TypeErrorxisundefined reached the Kivo renderer recovery boundary");
    // The time point's milliseconds since the epoch are stored as occurred_at_ms.
    expected.occurred_at_ms = 1700000000999;
    // sha256 of the six parts, each closed by a zero byte (computed with sha256sum).
    expected.fingerprint = "bf2ab8b841b0098922a8df256c7b64e0cb86aca61e7e3761bce62f0ba4c68343";
    expected.context = { "App", "Component", "PanelChart" };
    EXPECT_EQ(report, expected);

    const auto empty = kivo::shell::renderer_failure_report("", {}, kAt);
    EXPECT_EQ(empty.summary, "Error reached the Kivo renderer recovery boundary");
    EXPECT_TRUE(empty.context.empty());
    EXPECT_EQ(empty.fingerprint, "366b675b3d035f4c77468b0e17f09306bd931b4d691714fa295b5a7a8dece40b");

    // Only the sanitised values count: texts that sanitise alike share a fingerprint.
    EXPECT_EQ(kivo::shell::renderer_failure_report("Type Error", { "A!" }, kAt).fingerprint,
        kivo::shell::renderer_failure_report("TypeError", { "A" }, kAt + std::chrono::hours(1)).fingerprint);
    // A time before the epoch is stored as 0 rather than going negative.
    EXPECT_EQ(kivo::shell::renderer_failure_report(
                  "x", {}, std::chrono::system_clock::time_point(-std::chrono::milliseconds(5)))
                  .occurred_at_ms,
        0u);
}

TEST(RecordRendererFailure, ReplacesThePendingReportOfAnyKind)
{
    kivo::testing::TempDir temp;
    kivo::testing::HeadlessApp headless(temp.path());
    const fs::path report = headless.app_data_dir() / "crash-reports" / "pending-crash-report.json";
    // A pending report of another kind, an unclean exit, is written first so the test can show it
    // being replaced.
    ASSERT_EQ(failure_text(kivo::crash::write_pending_crash_report(report, kivo::crash::unclean_exit_report(5))), "");

    const auto recorded = kivo::shell::record_renderer_failure(*headless.app, "RangeError", { "Chart" }, kAt);
    ASSERT_EQ(failure_text(recorded), "");
    // Success carries a null JSON value rather than any data.
    EXPECT_TRUE(recorded->is_null());
    // The file holds exactly the bytes of the report built from the same inputs.
    EXPECT_EQ(read_file(report),
        kivo::testing::bytes_of(kivo::shell::renderer_failure_report("RangeError", { "Chart" }, kAt)));

    ASSERT_EQ(failure_text(kivo::shell::record_renderer_failure(*headless.app, "Other", {}, kAt)), "");
    EXPECT_EQ(kivo::crash::read_pending_crash_report(report).value()->summary,
        "Other reached the Kivo renderer recovery boundary");
}

TEST(RecordRendererFailure, AnswersTheStorageTextsUnchanged)
{
    kivo::testing::TempDir temp;
    // An app data directory that cannot be resolved gives its text behind the "resolve crash
    // report storage: " prefix.
    kivo::testing::HeadlessApp unresolved(temp.path(), { { "app_data_dir", "no roaming folder" } });
    EXPECT_EQ(failure_text(kivo::shell::record_renderer_failure(*unresolved.app, "E", {}, kAt)),
        "resolve crash report storage: no roaming folder");

    kivo::testing::HeadlessApp headless(temp.path());
    fs::create_directories(headless.app_data_dir());
    // A crash-reports directory that is a symlink makes the write refuse with kStorageNotPrivate.
    fs::create_directory_symlink(temp.path(), headless.app_data_dir() / "crash-reports");
    EXPECT_EQ(failure_text(kivo::shell::record_renderer_failure(*headless.app, "E", {}, kAt)),
        kivo::crash::kStorageNotPrivate);
}

} // namespace
