#pragma once

#include "platform/staged_files.h"
#include "support/result.h"
#include "window_shell/app.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::crash {

inline constexpr std::string_view kCrashStorageFolderName = "crash-reports";
inline constexpr std::string_view kPendingCrashReportFileName = "pending-crash-report.json";
// ".crash-report-<pid>-<ms>.tmp": a report being written, staged beside the pending report.
inline constexpr platform::StagedFileName kStagedCrashReportName {
    .prefix = ".crash-report-", .numbers = 1, .suffix = ".tmp"
};
// The pending report, serialised, holds at most this many bytes.
inline constexpr std::size_t kPendingCrashReportLimit = 16384;

// Every report that this build makes carries these values as they stand.
inline constexpr std::string_view kCrashReportAppVersion = "1.2.1";
inline constexpr std::string_view kCrashReportPlatform = "windows";
inline constexpr std::string_view kCrashReportArch = "x86_64";

inline constexpr std::string_view kInstallCrashReportLabel = "install crash report";
inline constexpr std::string_view kStorageNotPrivate = "Kivo crash report storage is not a private directory";
inline constexpr std::string_view kReportPathHasNoParent = "crash report path has no parent";
inline constexpr std::string_view kReportTooLarge = "crash report exceeds the local size limit";
inline constexpr std::string_view kPendingReportNotBounded = "pending crash report is not a bounded regular file";

// The pending crash report; the members in declared order are the keys of its JSON file.
struct DesktopCrashDraft {
    std::uint8_t report_version = 1;
    std::uint8_t consent_version = 1;
    std::string app_version;
    std::string platform;
    std::string arch;
    std::string kind;
    std::uint64_t occurred_at_ms = 0;
    std::string fingerprint;
    std::string summary;
    std::vector<std::string> context;

    bool operator==(const DesktopCrashDraft&) const = default;
};

// The process that names and stamps crash files: its id and its clock, which tests pin.
struct CrashProcess {
    std::uint32_t pid = 0;
    std::function<std::chrono::system_clock::time_point()> now;
};

[[nodiscard]] CrashProcess current_crash_process();

// Whole milliseconds since 1970-01-01T00:00:00Z; 0 before 1970.
[[nodiscard]] std::uint64_t unix_time_ms(std::chrono::system_clock::time_point at);

// SHA-256 over each part's UTF-8 bytes followed by one zero byte, as 64 lower-case hex digits.
[[nodiscard]] std::string crash_fingerprint(std::span<const std::string_view> parts);
[[nodiscard]] std::string crash_fingerprint(std::initializer_list<std::string_view> parts);

// The file format: one compact object, keys in declared order, no line end after it. Fails with
// "serialize crash report: ..." when a text is not UTF-8.
[[nodiscard]] Result<std::string> serialize_desktop_crash_draft(const DesktopCrashDraft& draft);

// The strict reader of the file format (an object with keys in any order and others skipped, or an
// array of the ten values); the fault description names its line and column.
[[nodiscard]] Result<DesktopCrashDraft> deserialize_desktop_crash_draft(std::string_view text);

// The draft as the page receives it.
[[nodiscard]] nlohmann::ordered_json to_json(const DesktopCrashDraft& draft);

// Makes sure the folder is a real directory (never a link), creating it and its parents when nothing
// is there.
[[nodiscard]] Status ensure_crash_report_storage(const std::filesystem::path& folder);

// `crash-reports` in the app data dir, created when missing.
[[nodiscard]] Result<std::filesystem::path> crash_report_storage_dir(const Result<std::filesystem::path>& app_data_dir);
[[nodiscard]] Result<std::filesystem::path> crash_report_storage_dir(const window_shell::App& app);

[[nodiscard]] std::filesystem::path pending_crash_report_path(const std::filesystem::path& storage_dir);

// Replaces the pending report in one step through a staged file of its own; on every failure the
// pending report stays as it was and the staged file is removed.
[[nodiscard]] Status write_pending_crash_report(
    const std::filesystem::path& report_path, const DesktopCrashDraft& draft);
[[nodiscard]] Status write_pending_crash_report(
    const std::filesystem::path& report_path, const DesktopCrashDraft& draft, const CrashProcess& process);

// No report when nothing is at the path. Never follows a link and never blocks on a FIFO.
[[nodiscard]] Result<std::optional<DesktopCrashDraft>> read_pending_crash_report(
    const std::filesystem::path& report_path);

// Removes the file (or a link itself) without examining it; absence is success.
[[nodiscard]] Status remove_pending_crash_report(const std::filesystem::path& report_path);

// Page commands: the pending report (null when none) and its removal (null).
[[nodiscard]] Result<nlohmann::ordered_json> pending_crash_report(const Result<std::filesystem::path>& app_data_dir);
[[nodiscard]] Result<nlohmann::ordered_json> pending_crash_report(const window_shell::App& app);
[[nodiscard]] Result<nlohmann::json> discard_pending_crash_report(const Result<std::filesystem::path>& app_data_dir);
[[nodiscard]] Result<nlohmann::json> discard_pending_crash_report(const window_shell::App& app);

} // namespace kivo::crash
