#pragma once

#include "crash/pending_report.h"

#include <string>

namespace kivo::testing {

// The reports that the writer of the kill test puts in place, one after the other. The second is
// large so that a kill can land in the middle of writing it.
inline crash::DesktopCrashDraft replacement_draft(int which)
{
    crash::DesktopCrashDraft draft {
        .report_version = 1,
        .consent_version = 1,
        .app_version = "1.2.1",
        .platform = "windows",
        .arch = "x86_64",
        .kind = "renderer_exception",
        .occurred_at_ms = 1700000000000ull + static_cast<unsigned>(which),
        .fingerprint = std::string(64, which == 0 ? 'b' : 'c'),
        .summary = which == 0 ? "first replacement" : std::string(15000, 'z'),
        .context = { "Writer" },
    };
    return draft;
}

} // namespace kivo::testing
