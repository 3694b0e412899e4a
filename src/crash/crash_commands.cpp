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

[[nodiscard]] Answer submit_crash_report(Call& call)
{
    KIVO_ASSIGN_OR_RETURN(auto report, call.arguments().value("report"));
    // One HTTPS exchange of up to its deadline: on the blocking pool.
    return call.run_blocking(
        [&] { return crash::submit_crash_report(call.app, report); }, "crash report submission could not run");
}

constexpr commands::Command kCommands[] = {
    { "pending_crash_report", Shape::MainThread, pending_crash_report },
    { "discard_pending_crash_report", Shape::MainThread, discard_pending_crash_report },
    { "submit_crash_report", Shape::Task, submit_crash_report },
};

} // namespace

std::span<const commands::Command> crash_commands()
{
    return kCommands;
}

} // namespace kivo::crash
