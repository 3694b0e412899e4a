#pragma once

#include "crash/pending_report.h"
#include "sample_drafts.h"
#include "support/result.h"
#include "temp_dir.h"

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kivo::testing {

// The error text, or "" when the call succeeded.
template <class T> std::string failure_text(const kivo::Result<T>& result)
{
    return result ? std::string() : result.error();
}

// The serialised draft (the test fails when it cannot be serialised).
[[nodiscard]] std::string bytes_of(const crash::DesktopCrashDraft& draft);

// Staged report files (".crash-report-*.tmp") in a folder.
[[nodiscard]] std::vector<std::string> staged_files_in(const std::filesystem::path& folder);

void make_fifo(const std::filesystem::path& path);

// The id of a child that ran /bin/true and was reaped: no process has it now.
[[nodiscard]] pid_t gone_process_id();

// A child that sleeps until the object goes; then it is killed and reaped.
class LiveChild {
public:
    LiveChild();
    ~LiveChild();
    LiveChild(const LiveChild&) = delete;
    LiveChild& operator=(const LiveChild&) = delete;
    [[nodiscard]] pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

} // namespace kivo::testing
