/*
 * Turns a crash report sent by the page into a DesktopCrashSubmission, checks it against fixed
 * limits, posts it as compact JSON to the crash intake over HTTPS, and reads the intake's receipt.
 * Both the argument and the receipt go through the shared record decoder of json_records, with
 * read_submission_field and an inline lambda as field readers. After a valid receipt,
 * discard_submitted_report removes the pending report only if it still matches what was sent. The
 * awaitable functions do the work; send_crash_submission and submit_crash_report run them through
 * commands::run_on_this_thread.
 */
#include "crash/submission.h"

#include "crash/json_records.h"
#include "crash/pending_report.h"

#include "commands/runtime.h"
#include "platform/http_exchange.h"

#include <array>
#include <memory>

namespace kivo::crash {

namespace {

namespace fs = std::filesystem;
using detail::count_code_points;

// The order must match the indices 0 to 11 in read_submission_field; "occurredAt" here is text,
// unlike the draft's numeric "occurredAtMs".
constexpr std::array<std::string_view, 12> kSubmissionKeys = { "reportVersion", "consentVersion", "appVersion",
    "engineVersion", "platform", "arch", "kind", "occurredAt", "fingerprint", "summary", "userDescription", "context" };
// Indices 0, 1 and 2 map to report_id, status and occurrence_count in the receipt's field lambda.
constexpr std::array<std::string_view, 3> kReceiptKeys = { "reportId", "status", "occurrenceCount" };

// Prefixed to every decode fault of the page's argument.
constexpr std::string_view kBindingFailure = "invalid args `report` for command `submit_crash_report`: ";

// Moves the value in only when the read succeeded; otherwise the field keeps its default and the
// fault text is returned.
template <class Field, class Read> Status store(Field& field, Read read)
{
    if (!read)
        return fail(read.error());
    field = std::move(*read);
    return {};
}

[[nodiscard]] Status read_submission_field(
    DesktopCrashSubmission& submission, std::size_t index, const nlohmann::json& value)
{
    switch (index) {
    case 0:
        return store(submission.report_version, detail::read_u8(value));
    case 1:
        return store(submission.consent_version, detail::read_u8(value));
    case 2:
        return store(submission.app_version, detail::read_text(value));
    case 3:
        return store(submission.engine_version, detail::read_text(value));
    case 4:
        return store(submission.platform, detail::read_text(value));
    case 5:
        return store(submission.arch, detail::read_text(value));
    case 6:
        return store(submission.kind, detail::read_text(value));
    case 7:
        return store(submission.occurred_at, detail::read_text(value));
    case 8:
        return store(submission.fingerprint, detail::read_text(value));
    case 9:
        return store(submission.summary, detail::read_text(value));
    case 10:
        return store(submission.user_description, detail::read_text(value));
    // Index 11, context, is the last key and takes the default branch.
    default:
        return store(submission.context, detail::read_texts(value));
    }
}

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> accepted)
{
    for (const auto candidate : accepted) {
        if (value == candidate)
            return true;
    }
    return false;
}

bool is_lower_hex_fingerprint(std::string_view fingerprint)
{
    // Matches what crash_fingerprint produces, 64 lower-case hex digits; upper-case "A" to "F" are
    // refused.
    if (fingerprint.size() != 64)
        return false;
    for (const char c : fingerprint) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

} // namespace

Result<DesktopCrashSubmission> decode_crash_submission_argument(const nlohmann::json& report)
{
    DesktopCrashSubmission submission;
    // No positions are passed, so faults carry no line and column, and an over-long array gets the
    // default "fewer elements" text.
    const detail::RecordShape shape { .name = "struct DesktopCrashSubmission", .keys = kSubmissionKeys };
    auto decoded = detail::decode_record(report, shape, [&submission](std::size_t index, const nlohmann::json& value) {
        return read_submission_field(submission, index, value);
    });
    if (!decoded)
        return fail(std::string(kBindingFailure) + decoded.error());
    return submission;
}

bool has_oversized_context_entry(const std::vector<std::string>& context)
{
    for (const auto& entry : context) {
        // Counts code points, not bytes: "é" is two bytes but one code point, so 80 of them (160
        // bytes) still pass.
        if (count_code_points(entry) > 80)
            return true;
    }
    return false;
}

Status validate_crash_submission(const DesktopCrashSubmission& submission)
{
    const auto within = [](std::string_view text, std::size_t least, std::size_t most) {
        const std::size_t count = count_code_points(text);
        return count >= least && count <= most;
    };
    // Any single failed check gives the same refusal, with no hint of which field failed. Lengths
    // are inclusive code-point ranges, such as 1 to 500 for summary and 0 to 1200 for
    // userDescription, so an empty summary fails while an empty description passes.
    const bool valid = submission.report_version == 1 && submission.consent_version == 1
        && within(submission.app_version, 1, 48) && within(submission.engine_version, 0, 48)
        && is_one_of(submission.platform, { "windows", "macos", "linux" })
        && is_one_of(submission.arch, { "x86_64", "aarch64", "arm64" })
        && is_one_of(submission.kind, { "unclean_exit", "renderer_exception", "renderer_unresponsive" })
        && is_lower_hex_fingerprint(submission.fingerprint) && within(submission.occurred_at, 1, 40)
        && within(submission.summary, 1, 500) && within(submission.user_description, 0, 1200)
        && submission.context.size() <= 12 && !has_oversized_context_entry(submission.context);
    if (!valid)
        return fail(std::string(kSubmissionRefused));
    return {};
}

Result<std::string> serialize_desktop_crash_submission(const DesktopCrashSubmission& submission)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["reportVersion"] = submission.report_version;
    object["consentVersion"] = submission.consent_version;
    object["appVersion"] = submission.app_version;
    object["engineVersion"] = submission.engine_version;
    object["platform"] = submission.platform;
    object["arch"] = submission.arch;
    object["kind"] = submission.kind;
    object["occurredAt"] = submission.occurred_at;
    object["fingerprint"] = submission.fingerprint;
    object["summary"] = submission.summary;
    object["userDescription"] = submission.user_description;
    object["context"] = nlohmann::ordered_json::array();
    for (const auto& entry : submission.context)
        object["context"].push_back(entry);
    try {
        return object.dump();
    } catch (const nlohmann::json::exception& error) {
        // Returns dump's own message without a prefix; await_crash_submission replaces it with
        // kConnectionNotPrepared in any case.
        return fail(error.what());
    }
}

Result<DesktopCrashReceipt> deserialize_desktop_crash_receipt(std::string_view body)
{
    KIVO_ASSIGN_OR_RETURN(auto parsed, detail::parse_positioned_json(body));
    DesktopCrashReceipt receipt;
    const detail::RecordShape shape { .name = "struct DesktopCrashReceipt", .keys = kReceiptKeys };
    // With positions, a malformed receipt's fault ends with its line and column in the response
    // body.
    KIVO_TRY(detail::decode_record(
        parsed.value, shape,
        [&receipt](std::size_t index, const nlohmann::json& value) -> Status {
            switch (index) {
            case 0:
                return store(receipt.report_id, detail::read_text(value));
            case 1:
                return store(receipt.status, detail::read_text(value));
            default:
                return store(receipt.occurrence_count, detail::read_u32(value));
            }
        },
        &parsed));
    return receipt;
}

std::string serialize_desktop_crash_receipt(const DesktopCrashReceipt& receipt)
{
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["reportId"] = receipt.report_id;
    object["status"] = receipt.status;
    object["occurrenceCount"] = receipt.occurrence_count;
    // The texts came out of a JSON parse, so they are UTF-8; replace guards the impossible.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::ordered_json to_json(const DesktopCrashReceipt& receipt)
{
    return nlohmann::ordered_json { { "reportId", receipt.report_id }, { "status", receipt.status },
        { "occurrenceCount", receipt.occurrence_count } };
}

std::string_view crash_intake_host()
{
    // The host is fixed when the program is built.
    return KIVO_CRASH_INTAKE_HOST;
}

std::string crash_intake_url(std::string_view host)
{
    // The scheme is always https, and the host is joined to kCrashIntakePath with nothing in
    // between, so any leading slash comes from that constant.
    return "https://" + std::string(host) + std::string(kCrashIntakePath);
}

// Parameters are taken by value so they live in the coroutine frame across the co_await, where
// references to the caller's objects could dangle.
asio::awaitable<Result<DesktopCrashReceipt>> await_crash_submission(
    DesktopCrashSubmission submission, CrashSubmissionOptions options)
{
    auto body = serialize_desktop_crash_submission(submission);
    // A body that cannot be serialized, such as one holding text that is not UTF-8, fails with the
    // same text as a request that could not be prepared, before any request exists.
    if (!body)
        co_return fail(std::string(kConnectionNotPrepared));
    // The client lives for this one submission only: a transfer of its own, whose connection
    // serves no later one.
    platform::HttpRequest request;
    request.url = crash_intake_url(options.host);
    request.method = "POST";
    // "Expect:" with no value stops libcurl from sending "Expect: 100-continue" with the POST
    // body, so the upload does not wait for an interim reply.
    request.headers = { "Content-Type: application/json", "Expect:" };
    request.body = std::move(*body);
    request.protocols = "https";
    // The environment's https_proxy and no_proxy apply, as libcurl reads them by default: some
    // users reach the internet only through a proxy.
    request.direct = false;
    request.total_timeout = options.deadline;
    // The body of a refusal is never read.
    request.body_from = 200;
    request.body_to = 299;
    // Caps how much of a 2xx body is kept, which bounds the receipt that gets parsed.
    request.body_limit = kCrashReceiptLimit;
    request.user_agent = std::string(kCrashIntakeUserAgent);
    // In place of the system store, never in place of the checks.
    request.trusted_certificates = options.test_trusted_certificates;
    auto exchanging = platform::await_http_exchange(std::move(request));
    const auto exchange = co_await std::move(exchanging);

    // The checks run in this order: a request that was never prepared, status 0 (reported as
    // unreachable), a status outside 200 to 299, a body cut short, and finally the receipt itself.
    if (!exchange.prepared)
        co_return fail(std::string(kConnectionNotPrepared));
    if (exchange.status == 0)
        co_return fail(std::string(kIntakeUnreachable));
    // For example, 503 gives "crash report intake returned HTTP 503".
    if (exchange.status < 200 || exchange.status > 299)
        co_return fail("crash report intake returned HTTP " + std::to_string(exchange.status));
    if (!exchange.complete)
        co_return fail(std::string(kInvalidReceipt));
    auto receipt = deserialize_desktop_crash_receipt(exchange.body);
    // The receipt must parse, carry a report id of at most 80 bytes, and have a status of exactly
    // "received"; any other case is the same invalid-receipt failure.
    if (!receipt || receipt->report_id.size() > 80 || receipt->status != "received")
        co_return fail(std::string(kInvalidReceipt));
    co_return std::move(*receipt);
}

Result<DesktopCrashReceipt> send_crash_submission(
    const DesktopCrashSubmission& submission, const CrashSubmissionOptions& options)
{
    // Blocking form of await_crash_submission, run through commands::run_on_this_thread.
    return commands::run_on_this_thread(await_crash_submission(submission, options));
}

namespace {

// Removes the pending report when it is still the submitted one (same fingerprint and kind).
Status discard_submitted_report(const Result<fs::path>& app_data_dir, const DesktopCrashSubmission& submission,
    const CrashSubmissionOptions& options)
{
    KIVO_ASSIGN_OR_RETURN(auto folder, crash_report_storage_dir(app_data_dir));
    const fs::path report_path = pending_crash_report_path(folder);
    // A report written while the request was in flight is not the one the intake holds: it stays
    // for the user to see. One that cannot be read stays as well.
    const auto pending = read_pending_crash_report(report_path);
    // Fingerprint and kind must both match; whenever nothing is removed, the function still
    // returns success.
    if (pending && *pending && (*pending)->fingerprint == submission.fingerprint
        && (*pending)->kind == submission.kind) {
        // An optional hook, called only when the reports match and just before the removal.
        if (options.before_removal)
            options.before_removal();
        KIVO_TRY(remove_pending_crash_report(report_path));
    }
    return {};
}

} // namespace

asio::awaitable<Result<nlohmann::ordered_json>> await_submit_crash_report(
    Result<fs::path> app_data_dir, nlohmann::json report, CrashSubmissionOptions options)
{
    // The order is decode, validate, send, discard, so nothing is sent for an argument that fails
    // either check, and nothing is removed without a valid receipt.
    auto submission = decode_crash_submission_argument(report);
    if (!submission)
        co_return fail(submission.error());
    const Status valid = validate_crash_submission(*submission);
    if (!valid)
        co_return fail(valid.error());
    auto sending = await_crash_submission(*submission, options);
    const auto receipt = co_await std::move(sending);
    if (!receipt)
        co_return fail(receipt.error());
    // One small file read and removed: done here, on the task's worker.
    const Status discarded = discard_submitted_report(app_data_dir, *submission, options);
    // A failure to remove the matching report fails the command even though the intake has already
    // returned a receipt.
    if (!discarded)
        co_return fail(discarded.error());
    co_return to_json(*receipt);
}

Result<nlohmann::ordered_json> submit_crash_report(
    const Result<fs::path>& app_data_dir, const nlohmann::json& report, const CrashSubmissionOptions& options)
{
    // Blocking form of the command, run through commands::run_on_this_thread.
    return commands::run_on_this_thread(await_submit_crash_report(app_data_dir, report, options));
}

Result<nlohmann::ordered_json> submit_crash_report(
    const window_shell::App& app, const nlohmann::json& report, const CrashSubmissionOptions& options)
{
    return submit_crash_report(app.app_data_dir(), report, options);
}

} // namespace kivo::crash
