#include "crash/crash_commands.h"

#include "crash/pending_report.h"
#include "crash/submission.h"

namespace kivo::crash {

namespace {

using commands::Answer;
using commands::Call;
using commands::Shape;

Answer pending_crash_report(Call& call)
{
    return crash::pending_crash_report(call.app);
}

Answer discard_pending_crash_report(Call& call)
{
    auto discarded = crash::discard_pending_crash_report(call.app);
    if (!discarded)
        return fail(discarded.error());
    return nullptr;
}

Answer submit_crash_report(Call& call)
{
    auto report = call.arguments().value("report");
    if (!report)
        return fail(report.error());
    // One HTTPS exchange of up to its deadline: on the blocking pool.
    return call.run_blocking([&] { return crash::submit_crash_report(call.app, *report); }, "crash report submission could not run");
}

constexpr commands::Command kCommands[] = {
    {"pending_crash_report", Shape::MainThread, pending_crash_report},
    {"discard_pending_crash_report", Shape::MainThread, discard_pending_crash_report},
    {"submit_crash_report", Shape::Task, submit_crash_report},
};

} // namespace

std::span<const commands::Command> crash_commands() { return kCommands; }

} // namespace kivo::crash
