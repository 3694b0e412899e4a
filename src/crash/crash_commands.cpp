/*
 * Offers the crash-report commands to the dispatcher's table. Two main-thread commands read or
 * discard the application's pending report, and one task submits a report that the page passes in.
 */
#include "crash/crash_commands.h"

#include "crash/pending_report.h"
#include "crash/submission.h"

namespace kivo::crash {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;

[[nodiscard]] Answer pending_crash_report(Call& call)
{
    return crash::pending_crash_report(call.app);
}

[[nodiscard]] Answer discard_pending_crash_report(Call& call)
{
    KIVO_TRY(crash::discard_pending_crash_report(call.app));
    // Success answers JSON null.
    return nullptr;
}

[[nodiscard]] commands::Task submit_crash_report(Call& call)
{
    // A missing or invalid report argument fails the call before any submission starts.
    auto report = call.arguments().value("report");
    if (!report)
        co_return fail(report.error());
    // The exchange suspends the task and holds no thread; the rest runs on the task's worker.
    auto submitting = crash::await_submit_crash_report(call.app.app_data_dir(), std::move(*report));
    // Any exception from the submission is swallowed and answered with one fixed failure text.
    try {
        co_return co_await std::move(submitting);
    } catch (...) {
    }
    co_return fail("crash report submission could not run");
}

constexpr commands::Command kCommands[] = {
    { "pending_crash_report", Shape::MainThread, pending_crash_report },
    { "discard_pending_crash_report", Shape::MainThread, discard_pending_crash_report },
    commands::task_command("submit_crash_report", submit_crash_report),
};

} // namespace

std::span<const commands::Command> crash_commands()
{
    return kCommands;
}

} // namespace kivo::crash
