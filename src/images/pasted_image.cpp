/*
 * Stores a pasted base64 image as a new file under the home's data, desktop and media folders.
 * write_temp_image checks size limits, decodes the image and opens the home. It then walks the
 * three folders through enter_folder, which works from the parent's handle and creates a missing
 * folder with mode 0700. Finally it tries names from pasted_image_name until one can be created,
 * writes and syncs the bytes, and answers the full path. PasteSeams lets a test act between a
 * folder's check and its open.
 */
#include "images/pasted_image.h"

#include "platform/directory_handle.h"
#include "platform/home.h"
#include "support/base64.h"
#include "support/utf8.h"

#include <array>
#include <cerrno>
#include <filesystem>

namespace kivo::images {

namespace {

struct Folder {
    std::string_view name;
    std::string_view label;
};

// The order is the nesting: each folder is entered inside the one before. kFolders[0] also labels
// failures on the home itself.
constexpr std::array<Folder, 3> kFolders = { {
    { platform::kDataDirectoryName, "Kivo data directory" },
    { "desktop", "Kivo Desktop data directory" },
    { "media", "Kivo Desktop media directory" },
} };

std::string not_a_real_directory(const Folder& folder)
{
    return std::string(folder.label) + " must be a real directory, not a link";
}

std::string step_failure(std::string_view step, const Folder& folder, const platform::OsError& error)
{
    return std::string(step) + " " + std::string(folder.label) + ": " + error.text();
}

// Makes sure of one folder inside `parent` and opens it; a link standing there or put there
// after the check is never followed.
Result<platform::DirectoryHandle> enter_folder(
    const platform::DirectoryHandle& parent, const Folder& folder, const PasteSeams& seams)
{
    auto info = parent.examine_entry(folder.name);
    if (info) {
        if (!info->is_directory())
            return fail(not_a_real_directory(folder));
    } else if (info.error().is_not_found()) {
        if (auto made = parent.create_directory_entry(folder.name, 0700); !made)
            return fail(step_failure("create", folder, made.error()));
    } else {
        // Any examine error other than not-found is reported as an inspect failure.
        return fail(step_failure("inspect", folder, info.error()));
    }
    if (seams.after_folder_check)
        seams.after_folder_check(folder.name);
    // The check above may be stale by now, so the open's own error decides whether a non-directory
    // stands there.
    auto opened = parent.open_entry(folder.name);
    if (!opened) {
        // ENOTDIR / ELOOP: something other than a directory was swapped in after the check.
        if (opened.error().code == ENOTDIR || opened.error().code == ELOOP)
            return fail(not_a_real_directory(folder));
        return fail(step_failure("inspect", folder, opened.error()));
    }
    return std::move(*opened);
}

} // namespace

std::string pasted_image_name(std::uint32_t process_id, std::chrono::system_clock::time_point now, unsigned attempt)
{
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A negative count (a clock before the epoch) is clamped to 0 instead of wrapping. For
    // example, pid 42, 1.5 s past the epoch and attempt 3 give "paste-42-1500000000-3.png".
    const std::uint64_t nanoseconds = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
    return "paste-" + std::to_string(process_id) + "-" + std::to_string(nanoseconds) + "-" + std::to_string(attempt)
        + ".png";
}

Result<std::string> write_temp_image(
    std::string_view data_base64, const platform::Environment& env, const PasteStamp& stamp, const PasteSeams& seams)
{
    // The encoded length is bounded before decoding. 4,800,000 base64 characters decode to at most
    // 3,600,000 bytes, the limit that is checked again on the decoded size.
    if (data_base64.size() > kLargestPastedBase64)
        return fail(kAttachmentLimitExceeded);
    auto image = support::decode_base64_standard(data_base64);
    if (!image)
        return fail("bad base64: " + image.error());
    KIVO_ASSIGN_OR_RETURN(const std::filesystem::path home, platform::resolve_home_directory(env));
    if (image->size() > kLargestPastedImage)
        return fail(kAttachmentLimitExceeded);

    // Links above the data directory are the user's own layout and are followed.
    auto folder = platform::DirectoryHandle::open(home, platform::Links::Follow);
    if (!folder) {
        // What examining ".kivo" under a missing or unusable home would have answered.
        const bool missing = folder.error().is_not_found();
        return fail(step_failure(missing ? "create" : "inspect", kFolders[0], folder.error()));
    }
    std::filesystem::path media = home;
    for (const Folder& step : kFolders) {
        KIVO_ASSIGN_OR_RETURN(*folder, enter_folder(*folder, step, seams));
        media /= step.name;
    }

    // The clock is read once, so every attempt shares one timestamp and names differ only by
    // attempt number. After 32 names that all exist, kNoPastedImagePath is returned.
    const auto now = stamp.now();
    for (unsigned attempt = 0; attempt < kPastedImageNameAttempts; ++attempt) {
        const std::string name = pasted_image_name(stamp.process_id, now, attempt);
        auto file = folder->create_new_file_entry(name, 0600);
        if (!file) {
            if (file.error().code == EEXIST)
                continue;
            return fail("create pasted image: " + file.error().text());
        }
        auto persisted = file->write_all(*image);
        if (persisted)
            persisted = file->sync();
        // A failed write or sync removes the new file by name; folders created earlier are kept.
        if (!persisted) {
            *file = platform::File();
            (void)folder->remove_file_entry(name);
            return fail("persist pasted image: " + persisted.error().text());
        }
        // The text path is built alongside the handle walk and is used only for the answer.
        return support::to_lossy_utf8((media / name).native());
    }
    return fail(kNoPastedImagePath);
}

} // namespace kivo::images
