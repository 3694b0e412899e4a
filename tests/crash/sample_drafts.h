#pragma once

#include "crash/pending_report.h"

#include <string>

namespace kivo::testing {

// A renderer-failure draft as the shell makes them; every other draft of the tests starts from it.
[[nodiscard]] inline crash::DesktopCrashDraft sample_draft(
    std::string summary = "TypeError reached the Kivo renderer recovery boundary")
{
    return crash::DesktopCrashDraft {
        .report_version = 1,
        .consent_version = 1,
        .app_version = "1.2.1",
        .platform = "windows",
        .arch = "x86_64",
        .kind = "renderer_exception",
        .occurred_at_ms = 1700000000123,
        .fingerprint = std::string(64, 'a'),
        .summary = std::move(summary),
        .context = { "App", "Panel" },
    };
}

// The reports that the writer of the kill test puts in place, one after the other. The second is
// large so that a kill can land in the middle of writing it.
[[nodiscard]] inline crash::DesktopCrashDraft replacement_draft(int which)
{
    auto draft = sample_draft(which == 0 ? "first replacement" : std::string(15000, 'z'));
    draft.occurred_at_ms = 1700000000000ull + static_cast<unsigned>(which);
    draft.fingerprint = std::string(64, which == 0 ? 'b' : 'c');
    draft.context = { "Writer" };
    return draft;
}

} // namespace kivo::testing
