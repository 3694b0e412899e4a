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
    return nullptr;
}

[[nodiscard]] commands::Task submit_crash_report(Call& call)
{
    auto report = call.arguments().value("report");
    if (!report)
        co_return fail(report.error());
    // One HTTPS exchange of up to its deadline: on the blocking pool, with the task suspended.
    auto submit = [&app = call.app, report = std::move(*report)] { return crash::submit_crash_report(app, report); };
    co_return co_await call.on_blocking_pool(std::move(submit), "crash report submission could not run");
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
