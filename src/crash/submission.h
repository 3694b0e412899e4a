#pragma once

#include "support/result.h"

#include "window_shell/app.h"
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::crash {

inline constexpr std::string_view kCrashIntakePath = "/v1/desktop/crash-reports";
inline constexpr std::string_view kCrashIntakeUserAgent = "Kivo-Desktop/1.2.1";
// One deadline for the whole exchange: connecting, TLS, sending, the answer and its body.
inline constexpr std::chrono::milliseconds kCrashIntakeDeadline { 12000 };
// A receipt is a few hundred bytes; a body past this is no receipt.
inline constexpr std::size_t kCrashReceiptLimit = 65536;

inline constexpr std::string_view kSubmissionRefused = "crash report contains unsupported or oversized fields";
inline constexpr std::string_view kConnectionNotPrepared = "could not prepare the crash report connection";
inline constexpr std::string_view kIntakeUnreachable = "could not reach Kivo crash report intake";
inline constexpr std::string_view kInvalidReceipt = "crash report intake returned an invalid receipt";

// The report that the page composed; sent to the intake as it stands.
struct DesktopCrashSubmission {
    std::uint8_t report_version = 1;
    std::uint8_t consent_version = 1;
    std::string app_version;
    std::string engine_version;
    std::string platform;
    std::string arch;
    std::string kind;
    std::string occurred_at;
    std::string fingerprint;
    std::string summary;
    std::string user_description;
    std::vector<std::string> context;

    bool operator==(const DesktopCrashSubmission&) const = default;
};

struct DesktopCrashReceipt {
    std::string report_id;
    std::string status;
    std::uint32_t occurrence_count = 0;

    bool operator==(const DesktopCrashReceipt&) const = default;
};

// The `report` argument as an object or an array of twelve values. The error is the whole
// binding failure: "invalid args `report` for command `submit_crash_report`: <cause>".
[[nodiscard]] Result<DesktopCrashSubmission> decode_crash_submission_argument(const nlohmann::json& report);

[[nodiscard]] bool has_oversized_context_entry(const std::vector<std::string>& context);
[[nodiscard]] Status validate_crash_submission(const DesktopCrashSubmission& submission);

// The request body: compact, keys in declared order. Fails only for text that is not UTF-8.
[[nodiscard]] Result<std::string> serialize_desktop_crash_submission(const DesktopCrashSubmission& submission);

// The intake's answer body: one object or array of three, nothing but white space around it.
[[nodiscard]] Result<DesktopCrashReceipt> deserialize_desktop_crash_receipt(std::string_view body);
[[nodiscard]] std::string serialize_desktop_crash_receipt(const DesktopCrashReceipt& receipt);
[[nodiscard]] nlohmann::ordered_json to_json(const DesktopCrashReceipt& receipt);

// The compiled-in intake host (a build setting) and the URL made from a host.
[[nodiscard]] std::string_view crash_intake_host();
[[nodiscard]] std::string crash_intake_url(std::string_view host);

struct CrashSubmissionOptions {
    std::string host = std::string(crash_intake_host());
    std::chrono::milliseconds deadline = kCrashIntakeDeadline;
    // Tests only: PEM certificates trusted in place of the system store. Certificate checks
    // themselves cannot be turned off.
    std::optional<std::string> test_trusted_certificates;
    // Tests only: runs once the pending report was found to be the submitted one, right before
    // it is removed.
    std::function<void()> before_removal;
};

// One POST to the intake; the receipt when it answered 2xx with a valid one. The task is
// suspended while the exchange runs on the transfer loop.
[[nodiscard]] asio::awaitable<Result<DesktopCrashReceipt>> await_crash_submission(
    DesktopCrashSubmission submission, CrashSubmissionOptions options);
// The same, the calling thread waiting.
[[nodiscard]] Result<DesktopCrashReceipt> send_crash_submission(
    const DesktopCrashSubmission& submission, const CrashSubmissionOptions& options);

// The page command from a task: decode, validate and the discard run on the task's worker, the
// exchange suspends the task.
[[nodiscard]] asio::awaitable<Result<nlohmann::ordered_json>> await_submit_crash_report(
    Result<std::filesystem::path> app_data_dir, nlohmann::json report, CrashSubmissionOptions options = {});

// The same, the calling thread waiting: decode, validate, send, then discard the pending report if it is still the
// submitted one (same fingerprint and kind). Answers the receipt.
[[nodiscard]] Result<nlohmann::ordered_json> submit_crash_report(const Result<std::filesystem::path>& app_data_dir,
    const nlohmann::json& report, const CrashSubmissionOptions& options = {});
[[nodiscard]] Result<nlohmann::ordered_json> submit_crash_report(
    const window_shell::App& app, const nlohmann::json& report, const CrashSubmissionOptions& options = {});

} // namespace kivo::crash
