#include "media/save_destination.h"

#include "platform/staged_files.h"
#include "support/utf8.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace kivo::media {

namespace {

namespace fs = std::filesystem;

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool has_nul(const fs::path& path)
{
    return path.native().find('\0') != std::string::npos;
}

bool is_denied_component(std::string_view component)
{
    return std::ranges::any_of(
        kDeniedFolderNames, [&](std::string_view denied) { return equals_ignoring_ascii_case(component, denied); });
}

bool has_allowed_extension(const fs::path& path, AllowedExtensions allowed)
{
    // The part after the last "." of the name; a name whose only "." leads it (".bashrc") has none.
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..")
        return false;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!support::is_valid_utf8(extension))
        return false;
    return std::ranges::any_of(
        allowed, [&](std::string_view accepted) { return equals_ignoring_ascii_case(extension, accepted); });
}

std::uint64_t nanoseconds_since_epoch(std::chrono::nanoseconds since)
{
    return static_cast<std::uint64_t>(since.count());
}

// Writes every byte: a write that takes none fails, an interrupted one is repeated.
Status write_every_byte(const platform::File& file, std::span<const std::byte> bytes, const SaveSystem& system)
{
    while (!bytes.empty()) {
        auto wrote = system.write_some(file, bytes);
        if (!wrote) {
            if (wrote.error().code == EINTR)
                continue;
            return fail(kCannotSaveFile);
        }
        if (*wrote == 0 || *wrote > bytes.size())
            return fail(kCannotSaveFile);
        bytes = bytes.subspan(*wrote);
    }
    return {};
}

// Nothing at the name, or a plain file: examined through the open folder, links not followed.
bool is_replaceable_entry(const platform::DirectoryHandle& folder, std::string_view name)
{
    auto info = folder.examine_entry(name);
    if (!info)
        return info.error().is_not_found();
    return info->is_regular();
}

Status write_staged_download(const platform::File& staged, std::span<const std::byte> bytes, const fs::path& final_path,
    AllowedExtensions allowed, const platform::DirectoryHandle& folder, std::string_view staged_name,
    const SaveSystem& system)
{
    KIVO_TRY(write_every_byte(staged, bytes, system));
    if (!system.flush(staged))
        return fail(kCannotSaveFile);
    // The destination may have changed while the bytes were written.
    const std::string final_name = final_path.filename().native();
    if (!is_allowed_save_destination(final_path, allowed) || !is_replaceable_entry(folder, final_name))
        return fail(kCannotSaveAtLocation);
    if (!system.move(folder, staged_name, final_name))
        return fail(kCannotSaveFile);
    // The new content is complete in its place; only its durability across a power cut is in doubt.
    (void)system.sync_folder(folder);
    return {};
}

} // namespace

bool is_allowed_save_destination(const fs::path& path, AllowedExtensions allowed)
{
    if (has_nul(path) || !path.is_absolute())
        return false;
    for (const auto& component : path) {
        if (is_denied_component(component.native()))
            return false;
    }
    if (!has_allowed_extension(path, allowed))
        return false;
    auto info = platform::examine(path, platform::Links::DontFollow);
    if (!info)
        return info.error().is_not_found();
    // A FIFO, socket or device would take the bytes as if it were a file: only a plain file passes.
    return info->is_regular();
}

bool is_regular_file_no_link(const fs::path& path)
{
    if (has_nul(path))
        return false;
    auto info = platform::examine(path, platform::Links::DontFollow);
    return info && info->is_regular();
}

std::string staged_download_name(long pid, std::uint64_t nanoseconds)
{
    return std::string(kStagedDownloadPrefix) + std::to_string(pid) + "-" + std::to_string(nanoseconds) + ".part";
}

Status save_to_destination(
    const fs::path& destination, std::span<const std::byte> bytes, AllowedExtensions allowed, const SaveSystem& system)
{
    if (!is_allowed_save_destination(destination, allowed))
        return fail(kCannotSaveAtLocation);
    const fs::path parent = destination.parent_path();
    if (parent.empty())
        return fail(kCannotSaveAtLocation);
    auto resolved = platform::canonical_path(parent);
    if (!resolved)
        return fail(kCannotSaveAtLocation);
    const fs::path name = destination.filename();
    if (name.empty() || name == "." || name == "..")
        return fail(kCannotSaveAtLocation);
    const fs::path final_path = *resolved / name;
    if (!is_allowed_save_destination(final_path, allowed))
        return fail(kCannotSaveAtLocation);

    const auto since_epoch = system.now().time_since_epoch();
    if (since_epoch.count() < 0)
        return fail(kCannotSaveFile);
    const long pid = system.pid != 0 ? system.pid : static_cast<long>(::getpid());
    const std::string staged_name = staged_download_name(
        pid, nanoseconds_since_epoch(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch)));

    // Opened once, without following a link: everything after this happens in this very folder.
    auto folder = platform::DirectoryHandle::open(*resolved, platform::Links::DontFollow);
    if (!folder)
        return fail(kCannotSaveAtLocation);
    // A save killed mid-write leaves its stage beside the destination; once its process has ended
    // the next save into the folder removes it.
    (void)platform::remove_abandoned_staged_files(
        *folder, { .prefix = kStagedDownloadPrefix, .numbers = 1, .suffix = ".part" }, static_cast<std::uint32_t>(pid));
    // A user file: 0666 less the umask, as any program that saves a document would give it.
    auto staged = platform::create_new_file_in(*folder, staged_name, 0666);
    if (!staged)
        return fail(kCannotSaveFile);
    Status written = write_staged_download(*staged, bytes, final_path, allowed, *folder, staged_name, system);
    *staged = platform::File();
    if (!written) {
        (void)folder->remove_file_entry(staged_name);
        return written;
    }
    return {};
}

} // namespace kivo::media
