/*
 * Checks await_save_dialog, which asks the window shell's dialogs for a save location from a
 * coroutine. The answer becomes a SaveDialogOutcome: a path, an empty optional when dismissed, or
 * a failure. run_dialogs drives a headless app whose scripted dialog answers each request, with
 * the awaiting tasks spawned on an AsyncRuntime from after_ready. It collects the outcomes and the
 * backend's recorded save_dialog lines. Further tests check that a dialog never answered, or still
 * open at exit, still yields an outcome, and that a waiting dialog ties up no worker thread.
 */
#include "media/save_dialog.h"

#include "commands/runtime.h"
#include "context/app_context.h"
#include "window_shell/app_handle.h"
#include "window_shell/builder.h"
#include "window_shell/headless/headless_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace kivo::media {
namespace {

namespace fs = std::filesystem;
using window_shell::DialogLocation;
using window_shell::headless::ScriptedSaveDialog;

constexpr std::array<std::string_view, 2> kMarkdown = { "md", "txt" };

// Filled by run_dialogs: the outcomes in the order the tasks finished, and the recorder's
// save_dialog lines.
struct DialogRun {
    std::vector<SaveDialogOutcome> outcomes;
    std::vector<std::string> lines;
};

// Runs a headless app whose save dialog follows `script`; `count` dialogs are awaited from tasks
// of a real runtime, and the app exits once they answered (or at once, with `exit_early`).
DialogRun run_dialogs(std::function<ScriptedSaveDialog(const window_shell::SaveDialogOptions&)> script, int count,
    bool exit_early = false)
{
    auto runtime = std::make_shared<commands::AsyncRuntime>(2, 8);
    DialogRun run;
    // Tasks may finish on different worker threads, so every push into run.outcomes happens under
    // this lock.
    std::mutex mutex;
    window_shell::headless::HeadlessOptions options;
    options.save_dialog = std::move(script);
    options.after_ready = [&](window_shell::App& app) {
        // Shared count of unanswered dialogs. The task that brings it to zero exits the app,
        // unless exit_early already did.
        auto remaining = std::make_shared<std::atomic<int>>(count);
        for (int i = 0; i < count; ++i) {
            runtime->spawn_task([&, remaining]() -> asio::awaitable<void> {
                auto outcome = co_await await_save_dialog(app.dialogs(), "Conversation.md", kMarkdown);
                {
                    std::lock_guard lock(mutex);
                    run.outcomes.push_back(std::move(outcome));
                }
                if (--*remaining == 0 && !exit_early)
                    app.exit(0);
            });
        }
        // With exit_early, the app is told to end right after the requests are spawned, while
        // dialogs may still be open.
        if (exit_early)
            app.exit(0);
    };
    window_shell::headless::HeadlessBackend backend(options);
    window_shell::Builder builder;
    auto app = builder.build(backend, context::build_app_context({}), {}, {});
    EXPECT_TRUE(app);
    (*app)->run([](window_shell::App&, window_shell::RunEvent&) {});
    runtime->shutdown();
    // Keeps only the save dialog's lines from the backend's record.
    for (const auto& line : backend.recorder()->lines())
        if (line.starts_with("save_dialog"))
            run.lines.push_back(line);
    return run;
}

// A scripted answer that chooses text as the location, read either as a path or as a URL depending
// on kind.
ScriptedSaveDialog choose(DialogLocation::Kind kind, std::string text)
{
    return { ScriptedSaveDialog::Action::Choose, { kind, std::move(text) } };
}

// The single request carries the default name and one "File" filter listing the allowed
// extensions. Title, folder and owner are unset, which the record shows as "-".
TEST(SaveDialog, AsksWithOneFilterAndTheDefaultNameAndNothingElse)
{
    auto run = run_dialogs([](const auto&) { return choose(DialogLocation::Kind::Path, "/home/u/Talk.md"); }, 1);
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(run.outcomes[0], SaveDialogOutcome(std::optional<fs::path>("/home/u/Talk.md")));
    EXPECT_THAT(run.lines,
        ::testing::ElementsAre("save_dialog name=Conversation.md title=- folder=- owner=- filters=File:md,txt"));
}

// Percent escapes are decoded and a "localhost" host counts as local. Another host, another
// scheme, an encoded NUL or text that is no URL all fail with kCannotSaveAtLocation.
TEST(SaveDialog, TurnsOnlyLocalFileUrlsIntoPaths)
{
    const std::vector<std::pair<std::string, SaveDialogOutcome>> cases = {
        { "file:///home/u/a%20b%23c.md", std::optional<fs::path>("/home/u/a b#c.md") },
        { "file://localhost/home/u/x.md", std::optional<fs::path>("/home/u/x.md") },
        { "file://server/share/x.md", fail(kCannotSaveAtLocation) },
        { "https://example.com/x.md", fail(kCannotSaveAtLocation) },
        { "file:///home/u/a%00.md", fail(kCannotSaveAtLocation) },
        { "not a url", fail(kCannotSaveAtLocation) },
    };
    for (const auto& [url, expected] : cases) {
        auto run = run_dialogs([url](const auto&) { return choose(DialogLocation::Kind::Url, url); }, 1);
        ASSERT_EQ(run.outcomes.size(), 1u) << url;
        EXPECT_EQ(run.outcomes[0], expected) << url;
    }
}

TEST(SaveDialog, DismissedIsNoError)
{
    // A default ScriptedSaveDialog dismisses, which gives an empty optional rather than a failure.
    auto run = run_dialogs([](const auto&) { return ScriptedSaveDialog {}; }, 1);
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(run.outcomes[0], SaveDialogOutcome(std::optional<fs::path>()));
}

TEST(SaveDialog, DialogsStillOpenAtExitAnswerDismissedSoThePoolsCanStop)
{
    // Three dialogs wait at once, from tasks that hold no thread, and the app ends under them.
    auto run = run_dialogs(
        [](const auto&) {
            return ScriptedSaveDialog { ScriptedSaveDialog::Action::StayOpen, {} };
        },
        3, true);
    // Each of the three dialogs still produces exactly one outcome, an empty optional as if
    // dismissed.
    ASSERT_EQ(run.outcomes.size(), 3u);
    for (const auto& outcome : run.outcomes)
        EXPECT_EQ(outcome, SaveDialogOutcome(std::optional<fs::path>()));
}

} // namespace
} // namespace kivo::media

namespace kivo::media {
namespace {

// Dialogs that lose every request without an answer.
class LosingDialogs final : public window_shell::Dialogs {
public:
    // Each request and its answer callback are dropped, so no answer ever arrives.
    void show_save(window_shell::SaveDialogOptions, window_shell::SaveDialogAnswer) override { }
    void show_message(window_shell::MessageDialogOptions, window_shell::MessageDialogAnswer) override { }
    void show_open(window_shell::OpenDialogOptions, window_shell::OpenDialogAnswer) override { }
};

TEST(SaveDialog, ALostDialogIsUnavailable)
{
    commands::AsyncRuntime runtime(1, 1);
    LosingDialogs dialogs;
    std::promise<SaveDialogOutcome> answered;
    runtime.spawn_task([&]() -> asio::awaitable<void> {
        answered.set_value(co_await await_save_dialog(dialogs, "Conversation.md", kMarkdown));
    });
    auto outcome = answered.get_future();
    // The two-minute bound keeps a hang from blocking the suite. The expected outcome is
    // kSaveDialogUnavailable.
    ASSERT_EQ(outcome.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), fail(kSaveDialogUnavailable));
}

// More dialogs stay open than there are threads in both pools, and the one worker still runs
// other tasks: a dialog's wait holds no thread.
TEST(SaveDialog, OpenDialogsHoldNoThread)
{
    // Twelve open dialogs on a runtime built with (1, 1).
    constexpr int kOpen = 12;
    auto runtime = std::make_shared<commands::AsyncRuntime>(1, 1);
    std::vector<SaveDialogOutcome> outcomes;
    std::vector<std::string> events;
    std::mutex mutex;
    std::shared_ptr<window_shell::AppHandle> kept_handle;
    window_shell::headless::HeadlessOptions options;
    options.save_dialog = [](const auto&) { return ScriptedSaveDialog { ScriptedSaveDialog::Action::StayOpen, {} }; };
    options.after_ready = [&](window_shell::App& app) {
        // The handle lets the task on the worker thread end the app. It is kept past run so it can
        // be released once the loop has returned.
        auto handle = std::make_shared<window_shell::AppHandle>(app);
        for (int i = 0; i < kOpen; ++i)
            runtime->spawn_task([&]() -> asio::awaitable<void> {
                auto outcome = co_await await_save_dialog(app.dialogs(), "Conversation.md", kMarkdown);
                std::lock_guard lock(mutex);
                outcomes.push_back(std::move(outcome));
            });
        // Posted after every dialog's request; it runs only if no dialog holds the one worker.
        runtime->spawn([&, handle] {
            {
                std::lock_guard lock(mutex);
                events.push_back("cheap task ran with " + std::to_string(outcomes.size()) + " dialogs answered");
            }
            handle->exit(0);
        });
        kept_handle = handle;
    };
    window_shell::headless::HeadlessBackend backend(options);
    window_shell::Builder builder;
    auto app = builder.build(backend, context::build_app_context({}), {}, {});
    ASSERT_TRUE(app);
    (*app)->run([](window_shell::App&, window_shell::RunEvent&) {});
    kept_handle->release();
    runtime->shutdown();
    // The cheap task ran once and saw no dialog answered, so the open dialogs left the worker
    // free. All twelve outcomes still arrive once the app ends.
    EXPECT_THAT(events, ::testing::ElementsAre("cheap task ran with 0 dialogs answered"));
    EXPECT_EQ(outcomes.size(), static_cast<std::size_t>(kOpen));
}

} // namespace
} // namespace kivo::media
