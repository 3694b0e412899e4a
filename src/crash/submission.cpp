#include "crash/submission.h"

#include "crash/json_records.h"
#include "crash/pending_report.h"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>

namespace kivo::crash {

namespace {

namespace fs = std::filesystem;
using detail::count_code_points;

constexpr std::array<std::string_view, 12> kSubmissionKeys = { "reportVersion", "consentVersion", "appVersion",
    "engineVersion", "platform", "arch", "kind", "occurredAt", "fingerprint", "summary", "userDescription", "context" };
constexpr std::array<std::string_view, 3> kReceiptKeys = { "reportId", "status", "occurrenceCount" };

constexpr std::string_view kBindingFailure = "invalid args `report` for command `submit_crash_report`: ";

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
    if (fingerprint.size() != 64)
        return false;
    for (const char c : fingerprint) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// What one exchange with the intake saw.
struct Exchange {
    std::optional<long> status;
    bool stopped_at_status = false;
    std::string body;
};

// The status of a status line ("HTTP/1.1 201 Created", "HTTP/2 404"), none for any other header line.
std::optional<long> status_of(std::string_view line)
{
    if (!line.starts_with("HTTP/"))
        return std::nullopt;
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos || line.size() < blank + 4)
        return std::nullopt;
    long status = 0;
    for (std::size_t i = blank + 1; i < blank + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return std::nullopt;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const auto status = status_of(std::string_view(data, length));
    if (!status || *status < 200)
        return length; // a header, or an interim answer that the final one follows
    exchange.status = status;
    if (*status > 299) {
        // The body of a refusal is never read: stopping here ends the transfer.
        exchange.stopped_at_status = true;
        return 0;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& exchange = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    if (exchange.body.size() + length > kCrashReceiptLimit)
        return 0;
    exchange.body.append(data, length);
    return length;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

void initialize_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

Result<DesktopCrashSubmission> decode_crash_submission_argument(const nlohmann::json& report)
{
    DesktopCrashSubmission submission;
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
        return fail(error.what());
    }
}

Result<DesktopCrashReceipt> deserialize_desktop_crash_receipt(std::string_view body)
{
    KIVO_ASSIGN_OR_RETURN(auto parsed, detail::parse_positioned_json(body));
    DesktopCrashReceipt receipt;
    const detail::RecordShape shape { .name = "struct DesktopCrashReceipt", .keys = kReceiptKeys };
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
    return KIVO_CRASH_INTAKE_HOST;
}

std::string crash_intake_url(std::string_view host)
{
    return "https://" + std::string(host) + std::string(kCrashIntakePath);
}

Result<DesktopCrashReceipt> send_crash_submission(
    const DesktopCrashSubmission& submission, const CrashSubmissionOptions& options)
{
    auto body = serialize_desktop_crash_submission(submission);
    if (!body)
        return fail(std::string(kConnectionNotPrepared));

    initialize_curl_once();
    // The client lives for this one submission only; no connection serves a later one.
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        return fail(std::string(kConnectionNotPrepared));
    curl_slist* list = nullptr;
    for (const char* header : { "Content-Type: application/json", "Expect:" }) {
        curl_slist* extended = curl_slist_append(list, header);
        if (!extended) {
            curl_slist_free_all(list);
            return fail(std::string(kConnectionNotPrepared));
        }
        list = extended;
    }
    const std::unique_ptr<curl_slist, ListDeleter> headers(list);

    Exchange exchange;
    const std::string url = crash_intake_url(options.host);
    const std::string user_agent(kCrashIntakeUserAgent);
    CURL* curl = handle.get();
    bool prepared = true;
    const auto set = [&](CURLoption option, auto value) {
        prepared = prepared && curl_easy_setopt(curl, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, body->data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    set(CURLOPT_USERAGENT, user_agent.c_str());
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
    // Worker threads: no signals for name-resolution time-outs.
    set(CURLOPT_NOSIGNAL, 1L);
    // The environment's https_proxy and no_proxy apply, as libcurl reads them by default: some
    // users reach the internet only through a proxy.
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &exchange);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, &exchange);
    if (options.test_trusted_certificates) {
        // In place of the system store, never in place of the checks.
        curl_blob blob { .data = const_cast<char*>(options.test_trusted_certificates->data()),
            .len = options.test_trusted_certificates->size(),
            .flags = CURL_BLOB_COPY };
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!prepared)
        return fail(std::string(kConnectionNotPrepared));

    const CURLcode outcome = curl_easy_perform(curl);
    if (exchange.stopped_at_status)
        return fail("crash report intake returned HTTP " + std::to_string(*exchange.status));
    if (!exchange.status)
        return fail(std::string(kIntakeUnreachable));
    if (outcome != CURLE_OK)
        return fail(std::string(kInvalidReceipt));

    auto receipt = deserialize_desktop_crash_receipt(exchange.body);
    if (!receipt || receipt->report_id.size() > 80 || receipt->status != "received")
        return fail(std::string(kInvalidReceipt));
    return receipt;
}

Result<nlohmann::ordered_json> submit_crash_report(
    const Result<fs::path>& app_data_dir, const nlohmann::json& report, const CrashSubmissionOptions& options)
{
    KIVO_ASSIGN_OR_RETURN(auto submission, decode_crash_submission_argument(report));
    KIVO_TRY(validate_crash_submission(submission));
    KIVO_ASSIGN_OR_RETURN(auto receipt, send_crash_submission(submission, options));

    KIVO_ASSIGN_OR_RETURN(auto folder, crash_report_storage_dir(app_data_dir));
    const fs::path report_path = pending_crash_report_path(folder);
    // A report written while the request was in flight is not the one the intake holds: it stays
    // for the user to see. One that cannot be read stays as well.
    const auto pending = read_pending_crash_report(report_path);
    if (pending && *pending && (*pending)->fingerprint == submission.fingerprint
        && (*pending)->kind == submission.kind) {
        if (options.before_removal)
            options.before_removal();
        KIVO_TRY(remove_pending_crash_report(report_path));
    }
    return to_json(receipt);
}

Result<nlohmann::ordered_json> submit_crash_report(
    const window_shell::App& app, const nlohmann::json& report, const CrashSubmissionOptions& options)
{
    return submit_crash_report(app.app_data_dir(), report, options);
}

} // namespace kivo::crash
