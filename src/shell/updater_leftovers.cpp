/*
 * Finds and deletes folders that the updater leaves in the temporary folder: entries named
 * Kivo-<version>-updater-<suffix> that hold only installer files for that version. A scan lists
 * the folder through a directory handle. Each matching entry owned by the caller counts as
 * managed, with its total file size, or else as protected. Device and inode are recorded for each
 * managed folder. Removal reopens each selected folder by name, checks it is still the same
 * directory, deletes its regular files and then the folder itself. Cleaning runs a scan, selection
 * by age, removal and a second scan, whose counts form the report.
 */
#include "shell/updater_leftovers.h"

#include "platform/directory_handle.h"
#include "support/utf8.h"

#include <algorithm>
#include <limits>

namespace kivo::shell {

namespace {

using platform::DirectoryHandle;
using platform::FileInfo;
using platform::Links;

constexpr std::string_view kNamePrefix = "Kivo-";
constexpr std::string_view kUpdaterMarker = "-updater-";
// Inclusive bounds on the byte length of the tail that follows -updater-.
constexpr std::size_t kSuffixMinBytes = 6;
constexpr std::size_t kSuffixMaxBytes = 32;
constexpr std::string_view kInstallerPrefix = "Kivo";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b)
{
    // Clamps at the maximum instead of wrapping: max - 1 plus 5 gives max.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_ascii_digit(char c)
{
    return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_alphanumeric(char c)
{
    return is_ascii_digit(c) || is_ascii_letter(c);
}
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_installer_name(std::string_view name, std::string_view version)
{
    // The name must be valid UTF-8, start with Kivo and contain the version anywhere; fewer than 4
    // bytes cannot hold the prefix.
    if (!support::is_valid_utf8(name) || name.size() < 4 || !name.starts_with(kInstallerPrefix)
        || name.find(version) == std::string_view::npos)
        return false;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return false;
    // Only the text after the last dot counts, compared case-insensitively. With version 1.2.0,
    // Kivo_1.2.0_setup.EXE qualifies, while Kivo_1.2.0.exe.part does not.
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(), ascii_lower);
    return extension == "exe" || extension == "msi" || extension == "zip";
}

bool is_same_directory(const FileInfo& info, const UpdaterLeftover& leftover)
{
    // Device and inode together identify the folder, so another folder moved in under the same
    // name fails the test.
    return info.is_directory() && info.device == leftover.device && info.inode == leftover.inode;
}

// The managed test of one qualifying entry, as the scan examined it; nullopt means protected.
std::optional<UpdaterLeftover> examine_candidate(const DirectoryHandle& temp, const std::filesystem::path& folder,
    const std::string& name, const platform::OsResult<FileInfo>& entry, std::string_view version)
{
    // A failed examination, or any entry that is not a directory, counts as protected.
    if (!entry || !entry->is_directory())
        return std::nullopt;
    UpdaterLeftover leftover {
        .path = folder / name, .modified = entry->modified, .device = entry->device, .inode = entry->inode
    };

    const auto candidate = temp.open_entry(name);
    if (!candidate)
        return std::nullopt;
    // Opened by name a moment after examining it: make sure it is still that folder.
    const auto opened = candidate->info();
    if (!opened || !is_same_directory(*opened, leftover))
        return std::nullopt;

    auto pass = candidate->listing();
    if (!pass)
        return std::nullopt;
    std::size_t items = 0;
    // Each step yields an error, an end (empty optional) or a name. An error, or more than
    // kLeftoverFolderItemLimit entries, makes the whole folder protected.
    for (;;) {
        auto item = pass->next();
        if (!item)
            return std::nullopt;
        if (!*item)
            break;
        if (++items > kLeftoverFolderItemLimit)
            return std::nullopt;
        // One foreign name, an installer for another version or a non-regular entry protects the
        // whole folder; an empty folder still qualifies.
        if (!is_installer_name(**item, version))
            return std::nullopt;
        const auto info = candidate->examine_entry(**item);
        if (!info || !info->is_regular())
            return std::nullopt;
        leftover.bytes = saturating_add(leftover.bytes, info->size);
    }
    return leftover;
}

// Empties and removes one scanned folder; false when any step fails.
bool remove_leftover(const DirectoryHandle& temp, const UpdaterLeftover& leftover)
{
    // The folder is reopened by the name recorded at scan time and checked against the scanned
    // device and inode before anything inside it is touched.
    const std::string name = leftover.path.filename().native();
    const auto folder = temp.open_entry(name);
    if (!folder)
        return false;
    const auto opened = folder->info();
    if (!opened || !is_same_directory(*opened, leftover))
        return false;

    auto pass = folder->listing();
    if (!pass)
        return false;
    // Listed in full first: deleting while the listing runs may make it skip entries.
    std::vector<std::string> items;
    // After a listing error, the names already read are still deleted, but the folder itself is
    // kept and the removal counts as failed.
    bool listing_failed = false;
    for (;;) {
        auto item = pass->next();
        if (!item) {
            listing_failed = true;
            break;
        }
        if (!*item)
            break;
        items.push_back(std::move(**item));
    }
    for (const auto& item : items) {
        // Whatever was put here since the scan: files go, anything else stops the removal.
        const auto info = folder->examine_entry(item);
        if (!info || !info->is_regular())
            return false;
        if (!folder->remove_file_entry(item))
            return false;
    }
    if (listing_failed)
        return false;

    // Checked again through the parent just before removal, since the name may point at a
    // different folder by now.
    const auto still = temp.examine_entry(name);
    if (!still || !is_same_directory(*still, leftover))
        return false;
    return temp.remove_directory_entry(name).has_value();
}

} // namespace

nlohmann::ordered_json UpdateStorageReport::to_json() const
{
    // The keys come out in the order they are set here.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["supported"] = supported;
    json["directory"] = directory;
    json["managedEntries"] = managed_entries;
    json["managedBytes"] = managed_bytes;
    json["protectedEntries"] = protected_entries;
    json["removedEntries"] = removed_entries;
    json["reclaimedBytes"] = reclaimed_bytes;
    json["failedEntries"] = failed_entries;
    json["scanComplete"] = scan_complete;
    return json;
}

std::string UpdateStorageReport::to_json_text() const
{
    // Replace, never throw: a directory text set by hand may hold invalid UTF-8.
    return to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// For Kivo-1.2.0-beta-updater-a1B2c3 the answer is 1.2.0-beta. The first -updater- splits the
// version from the suffix. The version must start with a digit and hold only letters, digits, '+',
// '-' and '.'. The suffix a1B2c3 has 6 alphanumerics, within the bounds. The answer points into
// name, so name must outlive it.
std::optional<std::string_view> leftover_version(std::string_view name)
{
    if (!support::is_valid_utf8(name) || !name.starts_with(kNamePrefix))
        return std::nullopt;
    const std::string_view rest = name.substr(kNamePrefix.size());
    const std::size_t marker = rest.find(kUpdaterMarker);
    if (marker == std::string_view::npos)
        return std::nullopt;
    const std::string_view version = rest.substr(0, marker);
    const std::string_view suffix = rest.substr(marker + kUpdaterMarker.size());
    if (version.empty() || !is_ascii_digit(version.front()))
        return std::nullopt;
    const bool version_fits = std::ranges::all_of(
        version, [](char c) { return is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.'; });
    if (!version_fits)
        return std::nullopt;
    if (suffix.size() < kSuffixMinBytes || suffix.size() > kSuffixMaxBytes
        || !std::ranges::all_of(suffix, is_ascii_alphanumeric))
        return std::nullopt;
    return version;
}

UpdateStorageScan scan_desktop_update_storage(const std::filesystem::path& folder)
{
    UpdateStorageScan scan;
    UpdateStorageReport& report = scan.report;
    // Set before anything can fail, so even an incomplete report names the folder it covers.
    report.directory = support::to_lossy_utf8(folder.native());

    const auto temp = DirectoryHandle::open(folder, Links::Follow);
    // A folder that cannot be opened or listed gives an incomplete report with the counts left at
    // their defaults.
    if (!temp) {
        report.scan_complete = false;
        return scan;
    }
    auto pass = temp->listing();
    if (!pass) {
        report.scan_complete = false;
        return scan;
    }
    std::size_t seen = 0;
    for (;;) {
        auto name = pass->next();
        if (!name) {
            // A failed read ends the stream: nothing after it can be listed.
            report.scan_complete = false;
            break;
        }
        if (!*name)
            break;
        // Names of every kind count toward kLeftoverScanEntryLimit. The first name past the limit
        // marks the scan incomplete, and the leftovers found before it still count.
        if (++seen > kLeftoverScanEntryLimit) {
            report.scan_complete = false;
            break;
        }
        const auto version = leftover_version(**name);
        if (!version)
            continue;
        // The temporary folder may be the shared /tmp: what other accounts left is theirs alone.
        const auto entry = temp->examine_entry(**name);
        // An entry that cannot be examined is not skipped here; examine_candidate then counts it
        // as protected.
        if (entry && !entry->owned_by_caller)
            continue;
        if (auto leftover = examine_candidate(*temp, folder, **name, entry, *version)) {
            report.managed_entries += 1;
            report.managed_bytes = saturating_add(report.managed_bytes, leftover->bytes);
            scan.leftovers.push_back(std::move(*leftover));
        } else {
            report.protected_entries += 1;
        }
    }
    return scan;
}

std::vector<UpdaterLeftover> select_updater_leftovers(const std::vector<UpdaterLeftover>& leftovers,
    std::uint64_t max_age_seconds, std::chrono::system_clock::time_point now)
{
    std::vector<UpdaterLeftover> selected;
    for (const auto& leftover : leftovers) {
        // A max age of zero selects every leftover. Otherwise a leftover with no modification
        // time, or one in the future, is left out. So is one younger than the limit: a folder 90
        // seconds old stays under a 120-second limit.
        if (max_age_seconds != 0) {
            if (!leftover.modified || *leftover.modified > now)
                continue;
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *leftover.modified).count();
            if (static_cast<std::uint64_t>(age) < max_age_seconds)
                continue;
        }
        selected.push_back(leftover);
    }
    return selected;
}

LeftoverRemoval remove_updater_leftovers(
    const std::filesystem::path& folder, const std::vector<UpdaterLeftover>& leftovers)
{
    LeftoverRemoval removal;
    // With nothing selected, the temporary folder is not even opened.
    if (leftovers.empty())
        return removal;
    const auto temp = DirectoryHandle::open(folder, Links::Follow);
    for (const auto& leftover : leftovers) {
        // If the folder cannot be opened, every selected leftover counts as failed.
        if (temp && remove_leftover(*temp, leftover)) {
            removal.removed_entries += 1;
            removal.reclaimed_bytes = saturating_add(removal.reclaimed_bytes, leftover.bytes);
        } else {
            removal.failed_entries += 1;
        }
    }
    return removal;
}

UpdateStorageReport clean_updater_leftovers(
    const std::filesystem::path& folder, std::uint64_t max_age_seconds, std::chrono::system_clock::time_point now)
{
    const UpdateStorageScan first = scan_desktop_update_storage(folder);
    const LeftoverRemoval removal
        = remove_updater_leftovers(folder, select_updater_leftovers(first.leftovers, max_age_seconds, now));
    // The managed and protected counts come from the second scan, so they describe what is left
    // after removal; the first scan only supplies the candidates.
    UpdateStorageReport report = scan_desktop_update_storage(folder).report;
    report.removed_entries = removal.removed_entries;
    report.reclaimed_bytes = removal.reclaimed_bytes;
    report.failed_entries = removal.failed_entries;
    return report;
}

UpdateStorageReport inspect_desktop_update_storage(const std::filesystem::path& temp_folder)
{
    return scan_desktop_update_storage(temp_folder).report;
}

UpdateStorageReport clean_desktop_update_storage(
    const std::filesystem::path& temp_folder, std::chrono::system_clock::time_point now)
{
    // A max age of zero removes every managed leftover, whatever its age.
    return clean_updater_leftovers(temp_folder, 0, now);
}

} // namespace kivo::shell
