// Replaces the pending report with two reports in turn, for ever, until it is killed. It writes
// one byte on standard output once it is about to start, and one after each replacement.
#include "crash/pending_report.h"
#include "sample_drafts.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: crash_pending_report_writer <report path>\n");
        return 2;
    }
    const std::filesystem::path report = argv[1];
    const kivo::crash::DesktopCrashDraft drafts[2]
        = { kivo::testing::replacement_draft(0), kivo::testing::replacement_draft(1) };
    if (::write(STDOUT_FILENO, "r", 1) != 1)
        return 3;
    for (unsigned round = 0;; ++round) {
        if (auto written = kivo::crash::write_pending_crash_report(report, drafts[round % 2]); !written) {
            std::fprintf(stderr, "%s\n", written.error().c_str());
            return 1;
        }
        if (::write(STDOUT_FILENO, "+", 1) != 1)
            return 3;
    }
}
