#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell {

// The age below which the start-up sweep leaves a managed leftover alone.
inline constexpr std::uint64_t kStartupLeftoverMaxAgeSeconds = 3600;

// At most this many temporary-folder entries are examined by one scan.
inline constexpr std::size_t kLeftoverScanEntryLimit = 16384;

// A staging folder holding more items than this is not one the updater left.
inline constexpr std::size_t kLeftoverFolderItemLimit = 8;

// One managed folder found by a scan. Never answered to the page.
struct UpdaterLeftover {
    std::filesystem::path path {}; // the temporary folder joined with the entry name
    std::uint64_t bytes = 0; // the sizes of its items at scan time, saturating
    std::optional<std::chrono::system_clock::time_point> modified {};
    // The folder's identity at scan time: removal works only on this very folder.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

struct UpdateStorageReport {
    bool supported = true;
    std::string directory {}; // the temporary folder as text, invalid UTF-8 replaced by U+FFFD
    std::uint64_t managed_entries = 0;
    std::uint64_t managed_bytes = 0;
    std::uint64_t protected_entries = 0;
    std::uint64_t removed_entries = 0;
    std::uint64_t reclaimed_bytes = 0;
    std::uint64_t failed_entries = 0;
    bool scan_complete = true;

    // {"supported":…,"directory":…,"managedEntries":…,"managedBytes":…,"protectedEntries":…,
    //  "removedEntries":…,"reclaimedBytes":…,"failedEntries":…,"scanComplete":…}
    [[nodiscard]] nlohmann::ordered_json to_json() const;
    // The same object as compact JSON text.
    [[nodiscard]] std::string to_json_text() const;
};

struct UpdateStorageScan {
    UpdateStorageReport report; // removed, reclaimed and failed are 0
    std::vector<UpdaterLeftover> leftovers; // managed folders in listing order
};

// The version of a leftover name "Kivo-<version>-updater-<suffix>", or nullopt when the name
// does not follow that form.
[[nodiscard]] std::optional<std::string_view> leftover_version(std::string_view name);

// Looks through `folder` without changing anything. Never fails: problems show in
// scan_complete and in the protected count.
[[nodiscard]] UpdateStorageScan scan_desktop_update_storage(const std::filesystem::path& folder);

// The records old enough to go: every record for max_age_seconds 0; otherwise those modified
// at least max_age_seconds whole seconds before `now` (a time in the future is never old).
[[nodiscard]] std::vector<UpdaterLeftover> select_updater_leftovers(const std::vector<UpdaterLeftover>& leftovers,
    std::uint64_t max_age_seconds, std::chrono::system_clock::time_point now);

struct LeftoverRemoval {
    std::uint64_t removed_entries = 0;
    std::uint64_t reclaimed_bytes = 0; // the bytes the scan measured, saturating
    std::uint64_t failed_entries = 0;
};

// Removes the scanned folders from `folder`. A folder is touched only while it is still the
// directory the scan saw (same device and inode, no link); inside it only regular files are
// deleted. The first item that is anything else, or cannot be deleted, stops that folder and
// counts it as failed; the items deleted before it stay deleted.
[[nodiscard]] LeftoverRemoval remove_updater_leftovers(
    const std::filesystem::path& folder, const std::vector<UpdaterLeftover>& leftovers);

// Scans, removes the managed folders at least max_age_seconds old (0: all of them) and scans
// again; answers the second scan's findings with this call's removal counts. Never fails.
[[nodiscard]] UpdateStorageReport clean_updater_leftovers(
    const std::filesystem::path& folder, std::uint64_t max_age_seconds, std::chrono::system_clock::time_point now);

// Front-end command bodies; `temp_folder` is platform::system_temp_dir(env).
[[nodiscard]] UpdateStorageReport inspect_desktop_update_storage(const std::filesystem::path& temp_folder);
[[nodiscard]] UpdateStorageReport clean_desktop_update_storage(
    const std::filesystem::path& temp_folder, std::chrono::system_clock::time_point now);

} // namespace kivo::shell
