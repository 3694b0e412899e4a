/*
 * Keeps at most one pending crash report as a JSON file in the crash-reports folder of the app
 * data dir. serialize_desktop_crash_draft turns a draft into text, which is size-checked and
 * installed through a staged file named by pid and time. Reads go through a bounded regular-file
 * read and then the strict record decoder of json_records, with read_draft_field as its field
 * reader. The page commands pending_crash_report and discard_pending_crash_report resolve the
 * storage folder, creating it when missing, before they touch the report.
 */
#include "crash/pending_report.h"

#include "crash/json_records.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "platform/process.h"

#include "support/sha256.h"

#include <array>
#include <cstdlib>

namespace kivo::crash {

namespace {

namespace fs = std::filesystem;
using platform::Links;

// The key order must match the indices in read_draft_field, because decode_record hands each value
// over with its position in this list; an array form of the file is read in this same order.
constexpr std::array<std::string_view, 10> kDraftKeys = { "reportVersion", "consentVersion", "appVersion", "platform",
    "arch", "kind", "occurredAtMs", "fingerprint", "summary", "context" };

std::string os_text(const platform::OsError& error)
{
    return error.text();
}

// One field of the draft from its JSON value, by its index in declared order.
[[nodiscard]] Status read_draft_field(DesktopCrashDraft& draft, std::size_t index, const nlohmann::json& value)
{
    // Assigns only on success, so a field whose JSON value has the wrong type keeps its default
    // and the reader's fault text passes up unchanged.
    const auto store = [](auto& field, auto read) -> Status {
        if (!read)
            return fail(read.error());
        field = std::move(*read);
        return {};
    };
    // Index 9, context, is the last of the ten keys and is reached through the default branch.
    switch (index) {
    case 0:
        return store(draft.report_version, detail::read_u8(value));
    case 1:
        return store(draft.consent_version, detail::read_u8(value));
    case 2:
        return store(draft.app_version, detail::read_text(value));
    case 3:
        return store(draft.platform, detail::read_text(value));
    case 4:
        return store(draft.arch, detail::read_text(value));
    case 5:
        return store(draft.kind, detail::read_text(value));
    case 6:
        return store(draft.occurred_at_ms, detail::read_u64(value));
    case 7:
        return store(draft.fingerprint, detail::read_text(value));
    case 8:
        return store(draft.summary, detail::read_text(value));
    default:
        return store(draft.context, detail::read_texts(value));
    }
}

// Pid and millisecond time keep the stages of different writers apart: pid 42 at 5000 ms gives
// ".crash-report-42-5000.tmp", using the prefix and suffix of kStagedCrashReportName.
std::string staged_report_name(const CrashProcess& process)
{
    return std::string(kStagedCrashReportName.prefix) + std::to_string(process.pid) + "-"
        + std::to_string(unix_time_ms(process.now())) + std::string(kStagedCrashReportName.suffix);
}

} // namespace

CrashProcess current_crash_process()
{
    return CrashProcess { .pid = platform::current_process_id(),
        .now = [] { return std::chrono::system_clock::now(); } };
}

std::uint64_t unix_time_ms(std::chrono::system_clock::time_point at)
{
    const auto since_epoch = at.time_since_epoch();
    // Times before the epoch clamp to 0 rather than wrapping into a huge unsigned value; a time
    // 1500 ms after the epoch gives 1500.
    if (since_epoch.count() < 0)
        return 0;
    // The system clock counts in 64-bit nanoseconds, so its milliseconds always fit.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string crash_fingerprint(std::span<const std::string_view> parts)
{
    support::Sha256 hash;
    // The zero byte after each part keeps part boundaries apart: {"ab","c"} hashes "ab\0c\0" and
    // {"a","bc"} hashes "a\0bc\0", so they differ; an empty list hashes no bytes at all.
    for (const auto part : parts) {
        hash.update(part);
        hash.update(std::string_view("\0", 1));
    }
    return hash.finish_hex();
}

std::string crash_fingerprint(std::initializer_list<std::string_view> parts)
{
    return crash_fingerprint(std::span<const std::string_view>(parts.begin(), parts.size()));
}

Result<std::string> serialize_desktop_crash_draft(const DesktopCrashDraft& draft)
{
    // ordered_json keeps insertion order, so the keys come out in declared order rather than
    // sorted.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["reportVersion"] = draft.report_version;
    object["consentVersion"] = draft.consent_version;
    object["appVersion"] = draft.app_version;
    object["platform"] = draft.platform;
    object["arch"] = draft.arch;
    object["kind"] = draft.kind;
    object["occurredAtMs"] = draft.occurred_at_ms;
    object["fingerprint"] = draft.fingerprint;
    object["summary"] = draft.summary;
    // Setting context to an array first makes an empty list come out as [] instead of null.
    object["context"] = nlohmann::ordered_json::array();
    for (const auto& entry : draft.context)
        object["context"].push_back(entry);
    try {
        // Compact, raw UTF-8, and only the escapes JSON requires.
        return object.dump();
    } catch (const nlohmann::json::exception& error) {
        // dump throws a type error on text that is not valid UTF-8; it is caught here and becomes
        // a failure.
        return fail("serialize crash report: " + std::string(error.what()));
    }
}

Result<DesktopCrashDraft> deserialize_desktop_crash_draft(std::string_view text)
{
    KIVO_ASSIGN_OR_RETURN(auto parsed, detail::parse_positioned_json(text));
    DesktopCrashDraft draft;
    // ExpectExactLength makes an over-long array fail with the same text as a short one, unlike
    // the submission decoder, which uses the default.
    const detail::RecordShape shape {
        .name = "struct DesktopCrashDraft", .keys = kDraftKeys, .long_array = detail::LongArray::ExpectExactLength
    };
    // Passing the parse positions lets every fault name its line and column in the file.
    KIVO_TRY(detail::decode_record(
        parsed.value, shape,
        [&draft](std::size_t index, const nlohmann::json& value) { return read_draft_field(draft, index, value); },
        &parsed));
    return draft;
}

nlohmann::ordered_json to_json(const DesktopCrashDraft& draft)
{
    return nlohmann::ordered_json { { "reportVersion", draft.report_version },
        { "consentVersion", draft.consent_version }, { "appVersion", draft.app_version },
        { "platform", draft.platform }, { "arch", draft.arch }, { "kind", draft.kind },
        { "occurredAtMs", draft.occurred_at_ms }, { "fingerprint", draft.fingerprint }, { "summary", draft.summary },
        { "context", draft.context } };
}

Status ensure_crash_report_storage(const fs::path& folder)
{
    // Links are not followed, so a link at the folder's path is examined as itself, is not a
    // directory, and is refused below.
    const auto info = platform::examine(folder, Links::DontFollow);
    if (!info) {
        // Only absence leads to creation; any other inspection error fails without changing the
        // disk.
        if (!info.error().is_not_found())
            return fail("inspect crash report storage: " + os_text(info.error()));
        if (auto made = platform::create_directories(folder); !made)
            return fail("create crash report storage: " + os_text(made.error()));
        return {};
    }
    // An existing directory is accepted as it stands; any other kind of entry in its place fails.
    if (!info->is_directory())
        return fail(std::string(kStorageNotPrivate));
    return {};
}

Result<fs::path> crash_report_storage_dir(const Result<fs::path>& app_data_dir)
{
    if (!app_data_dir)
        return fail("resolve crash report storage: " + app_data_dir.error());
    // Because the folder is ensured here, every caller that asks for the storage path also gets a
    // folder that exists.
    fs::path folder = *app_data_dir / kCrashStorageFolderName;
    KIVO_TRY(ensure_crash_report_storage(folder));
    return folder;
}

Result<fs::path> crash_report_storage_dir(const window_shell::App& app)
{
    return crash_report_storage_dir(app.app_data_dir());
}

fs::path pending_crash_report_path(const fs::path& storage_dir)
{
    return storage_dir / kPendingCrashReportFileName;
}

Status write_pending_crash_report(const fs::path& report_path, const DesktopCrashDraft& draft)
{
    return write_pending_crash_report(report_path, draft, current_crash_process());
}

Status write_pending_crash_report(
    const fs::path& report_path, const DesktopCrashDraft& draft, const CrashProcess& process)
{
    // A bare file name such as "report.json" has an empty parent and fails here, before any folder
    // is created.
    const fs::path folder = report_path.parent_path();
    if (folder.empty())
        return fail(std::string(kReportPathHasNoParent));
    KIVO_TRY(ensure_crash_report_storage(folder));

    // Serializing first means a draft holding text that is not UTF-8 fails before any cleanup or
    // write; the size check below is inclusive, so 16384 bytes pass and 16385 fail.
    KIVO_ASSIGN_OR_RETURN(auto text, serialize_desktop_crash_draft(draft));
    // Measured after escaping, before any file is touched.
    if (text.size() > kPendingCrashReportLimit)
        return fail(std::string(kReportTooLarge));

    // A write killed before its move leaves its stage; once its writer has ended it goes first.
    (void)platform::remove_abandoned_staged_files(folder, kStagedCrashReportName, process.pid);
    // The cleanup's result is discarded, so a stage that cannot be removed does not block this
    // write. The new stage sits beside the report and carries this process's pid, the same pid the
    // cleanup is given, plus the current millisecond.
    return platform::write_file_atomically(report_path, text,
        platform::WriteLabels("stage crash report", "persist crash report", kInstallCrashReportLabel),
        folder / staged_report_name(process));
}

Result<std::optional<DesktopCrashDraft>> read_pending_crash_report(const fs::path& report_path)
{
    // A FIFO or a device is no report either, nor a file swapped in after it was examined.
    auto bytes
        = platform::read_bounded_regular_file(report_path, platform::BoundedRead { .limit = kPendingCrashReportLimit });
    // The read is capped at kPendingCrashReportLimit, the same bound the writer enforces, so any
    // report this module installs can be read back.
    if (!bytes) {
        const auto& error = bytes.error();
        using platform::ReadFault;
        // Only a file that is missing at the first inspection means no report; a not-found error
        // at a later step, such as the open, is a read failure.
        switch (error.fault) {
        case ReadFault::Inspect:
            if (error.is_not_found())
                return std::optional<DesktopCrashDraft>();
            return fail("inspect pending crash report: " + os_text(*error.error));
        case ReadFault::Open:
        case ReadFault::InspectOpened:
        case ReadFault::Read:
            return fail("read pending crash report: " + os_text(*error.error));
        // Every other fault kind gets the fixed not-bounded message, without any OS text.
        default:
            return fail(kPendingReportNotBounded);
        }
    }
    // A file that is present but malformed is a failure, not an absent report, and the decoder's
    // line and column are kept in the text.
    auto draft = deserialize_desktop_crash_draft(*bytes);
    if (!draft)
        return fail("parse pending crash report: " + draft.error());
    return std::optional<DesktopCrashDraft>(std::move(*draft));
}

Status remove_pending_crash_report(const fs::path& report_path)
{
    // Removal works on the path alone and counts a missing file as success, so discarding twice in
    // a row succeeds both times.
    if (auto removed = platform::remove_file(report_path); !removed && !removed.error().is_not_found())
        return fail("discard pending crash report: " + os_text(removed.error()));
    return {};
}

Result<nlohmann::ordered_json> pending_crash_report(const Result<fs::path>& app_data_dir)
{
    // Resolving the folder creates it when missing, even though this command only reads.
    KIVO_ASSIGN_OR_RETURN(auto folder, crash_report_storage_dir(app_data_dir));
    KIVO_ASSIGN_OR_RETURN(auto report, read_pending_crash_report(pending_crash_report_path(folder)));
    if (!report)
        return nlohmann::ordered_json(nullptr);
    return to_json(*report);
}

Result<nlohmann::ordered_json> pending_crash_report(const window_shell::App& app)
{
    return pending_crash_report(app.app_data_dir());
}

Result<nlohmann::json> discard_pending_crash_report(const Result<fs::path>& app_data_dir)
{
    KIVO_ASSIGN_OR_RETURN(auto folder, crash_report_storage_dir(app_data_dir));
    KIVO_TRY(remove_pending_crash_report(pending_crash_report_path(folder)));
    // The page gets a bare null on success, whether or not a file was there.
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> discard_pending_crash_report(const window_shell::App& app)
{
    return discard_pending_crash_report(app.app_data_dir());
}

} // namespace kivo::crash
