/*
 * Turns a renderer exception caught by the page into a crash-report draft and stores it as the
 * pending report. The error name and component names are reduced to a short ASCII alphabet and a
 * capped count. They are then joined into a fingerprint together with the report constants, and
 * the draft is written under the crash storage folder resolved from the app data directory.
 */
#include "shell/renderer_failure.h"

namespace kivo::shell {

namespace {

bool in_label_alphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

} // namespace

std::string filter_label_chars(std::string_view text, std::size_t limit)
{
    // The alphabet is ASCII: every byte of a longer code point lies above 0x7F and is dropped with it.
    std::string kept;
    for (const char c : text) {
        // Checking before the push keeps at most limit characters; a limit of 0 gives an empty
        // string.
        if (kept.size() == limit)
            break;
        if (in_label_alphabet(c))
            kept.push_back(c);
    }
    return kept;
}

std::string sanitize_failure_label(std::string_view text, std::string_view fallback)
{
    // For example "Type Error!" keeps "TypeError"; a name of only spaces or non-ASCII letters
    // becomes the fallback.
    std::string label = filter_label_chars(text, kFailureLabelLimit);
    if (label.empty())
        return std::string(fallback);
    return label;
}

std::vector<std::string> sanitize_component_names(const std::vector<std::string>& names, std::size_t limit)
{
    std::vector<std::string> sanitized;
    // Names past the limit are dropped; each kept one is never empty thanks to the fallback.
    for (std::size_t i = 0; i < names.size() && i < limit; ++i)
        sanitized.push_back(sanitize_failure_label(names[i], kComponentNameFallback));
    return sanitized;
}

crash::DesktopCrashDraft renderer_failure_report(std::string_view error_name,
    const std::vector<std::string>& component_names, std::chrono::system_clock::time_point now)
{
    std::string name = sanitize_failure_label(error_name, kErrorNameFallback);
    std::vector<std::string> components = sanitize_component_names(component_names, kFailureComponentLimit);
    std::string joined;
    // Components join with commas and no spaces; since commas are filtered out of every name, the
    // joined text splits back unambiguously.
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0)
            joined += ",";
        joined += components[i];
    }
    // The fingerprint covers kind, fixed version, platform, architecture, name and components but
    // not the time, so repeats of one failure share it.
    std::string fingerprint = crash::crash_fingerprint({ kRendererExceptionKind, crash::kCrashReportAppVersion,
        crash::kCrashReportPlatform, crash::kCrashReportArch, name, joined });
    std::string summary = name + std::string(kRendererBoundarySuffix);
    return crash::DesktopCrashDraft {
        .report_version = 1,
        .consent_version = 1,
        .app_version = std::string(crash::kCrashReportAppVersion),
        .platform = std::string(crash::kCrashReportPlatform),
        .arch = std::string(crash::kCrashReportArch),
        .kind = std::string(kRendererExceptionKind),
        .occurred_at_ms = crash::unix_time_ms(now),
        .fingerprint = std::move(fingerprint),
        .summary = std::move(summary),
        .context = std::move(components),
    };
}

Result<nlohmann::json> record_renderer_failure(const Result<std::filesystem::path>& app_data_dir,
    std::string_view error_name, const std::vector<std::string>& component_names,
    std::chrono::system_clock::time_point now)
{
    const auto report = renderer_failure_report(error_name, component_names, now);
    KIVO_ASSIGN_OR_RETURN(auto folder, crash::crash_report_storage_dir(app_data_dir));
    KIVO_TRY(crash::write_pending_crash_report(crash::pending_crash_report_path(folder), report));
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> record_renderer_failure(const window_shell::App& app, std::string_view error_name,
    const std::vector<std::string>& component_names, std::chrono::system_clock::time_point now)
{
    // Passes the app's data directory result on unchanged, error included.
    return record_renderer_failure(app.app_data_dir(), error_name, component_names, now);
}

} // namespace kivo::shell
