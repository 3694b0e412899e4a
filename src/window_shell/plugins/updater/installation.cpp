/*
 * Recognises, creates and updates an installation that keeps each version in its own folder under
 * a root and chooses the active one through a "current" symbolic link. find_installation accepts a
 * root only when its marker file, its versions folder, the current link and the launcher link all
 * check out. staging_folder gives an update a fresh folder inside the versions folder.
 * install_version then renames that folder to its version name and swaps the current link over to
 * it. Folders are flushed with fsync after each rename or link change so that the switch survives
 * a crash.
 */
#include "window_shell/plugins/updater/installation.h"

#include "window_shell/plugins/updater/manifest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kivo::window_shell::updater {

namespace {

namespace fs = std::filesystem;

// Joins the step with the errno text and number, for example step "x" with ENOENT gives "x:
// <strerror text> (os error 2)".
std::string os_text(std::string_view step, int error)
{
    return std::string(step) + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

// lstat does not follow links, so a symbolic link to a directory reads false here.
bool is_real_directory(const fs::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_link(const fs::path& path)
{
    struct stat info { };
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// O_NOFOLLOW makes a link at the marker's name fail the open. O_NONBLOCK keeps a FIFO placed there
// from blocking the open. The size check runs before any read.
bool marker_is_valid(const fs::path& marker)
{
    const int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info { };
    char buffer[64] = {};
    bool valid = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
        && static_cast<std::size_t>(info.st_size) == kInstallationMarkerContent.size();
    if (valid) {
        // One read only: a short read leaves the marker invalid.
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        valid = got == static_cast<ssize_t>(kInstallationMarkerContent.size())
            && std::string_view(buffer, static_cast<std::size_t>(got)) == kInstallationMarkerContent;
    }
    ::close(fd);
    return valid;
}

// Runs fsync on the directory itself, which persists renames and links made in it.
Status sync_folder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(os_text("flush installation folder", errno));
    const int synced = ::fsync(fd);
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        return fail(os_text("flush installation folder", error));
    return {};
}

// remove_all removes a symbolic link itself, not what it points to.
Status remove_tree(const fs::path& path)
{
    std::error_code error;
    fs::remove_all(path, error);
    if (error)
        return fail("remove an earlier copy of the version: " + error.message());
    return {};
}

// The link is made under a new name and renamed over the old one, so "current" never disappears.
Status replace_link(const fs::path& link, const std::string& target)
{
    // Staged names look like ".current-4120-0", ".current-4120-1" for process 4120. A name taken
    // by leftovers moves on to the next attempt, up to 32. Any other symlink error stops at once.
    for (int attempt = 0; attempt < 32; ++attempt) {
        const fs::path staged
            = link.parent_path() / (".current-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
        if (::symlink(target.c_str(), staged.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            return fail(os_text("create the new current link", errno));
        }
        // rename replaces the old link in one step. On failure the staged link is removed so it
        // does not linger.
        if (::rename(staged.c_str(), link.c_str()) != 0) {
            const int error = errno;
            ::unlink(staged.c_str());
            return fail(os_text("switch the current link", error));
        }
        return sync_folder(link.parent_path());
    }
    return fail("create the new current link: every staged name is taken");
}

} // namespace

// Expects a path of the form <root>/<kVersionsFolder>/<version folder>/<name>. Any mismatch or
// failed check gives nullopt rather than an error.
std::optional<Installation> find_installation(const fs::path& executable)
{
    const fs::path version_folder = executable.parent_path();
    const fs::path versions = version_folder.parent_path();
    if (executable.filename().empty() || versions.filename() != kVersionsFolder)
        return std::nullopt;
    // The launcher name is the running executable's file name.
    Installation installation { versions.parent_path(), executable.filename().string() };
    if (!is_real_directory(installation.root) || !is_real_directory(versions)
        || !marker_is_valid(installation.root / kInstallationMarkerName) || !is_link(installation.root / kCurrentLink)
        || !is_link(installation.launcher()))
        return std::nullopt;
    return installation;
}

// The version is checked before it becomes part of a path. mkdtemp replaces the XXXXXX with unique
// characters and creates the folder. Because it sits inside the versions folder, the later rename
// stays within one filesystem.
Result<fs::path> staging_folder(const Installation& installation, std::string_view version)
{
    if (!is_path_safe_version(version))
        return fail("update version is not a valid version");
    std::string pattern
        = (installation.root / kVersionsFolder / (".staging-" + std::string(version) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return fail(os_text("create the update staging folder", errno));
    return fs::path(pattern);
}

Status install_version(const Installation& installation, const fs::path& unpacked, std::string_view version)
{
    if (!is_path_safe_version(version))
        return fail("update version is not a valid version");
    const fs::path versions = installation.root / kVersionsFolder;
    const fs::path final_folder = versions / std::string(version);
    struct stat launcher { };
    const fs::path new_launcher = unpacked / installation.launcher_name;
    // lstat keeps a link from passing as the launcher, and 0100 requires the owner's execute bit.
    if (::lstat(new_launcher.c_str(), &launcher) != 0 || !S_ISREG(launcher.st_mode) || (launcher.st_mode & 0100) == 0)
        return fail("update package holds no launcher " + installation.launcher_name);

    std::error_code error;
    const fs::path current = fs::read_symlink(installation.root / kCurrentLink, error);
    if (error)
        return fail("read the current link: " + error.message());
    // For a link target "versions/1.2.0" the filename is "1.2.0", so reinstalling the active
    // version is refused before anything is touched.
    if (current.filename() == version)
        return fail("this version is already the installed one");
    // A folder left by an install that stopped before its switch is replaced.
    if (fs::symlink_status(final_folder, error).type() != fs::file_type::not_found)
        KIVO_TRY(remove_tree(final_folder));
    // rename needs the final name free, which the removal above ensures.
    if (::rename(unpacked.c_str(), final_folder.c_str()) != 0)
        return fail(os_text("move the new version into place", errno));
    // The versions folder is flushed before the link switch, so current never points at a folder
    // that is not yet on disk.
    KIVO_TRY(sync_folder(versions));
    // The target is relative to the root, for example "<kVersionsFolder>/1.2.0".
    return replace_link(installation.root / kCurrentLink, std::string(kVersionsFolder) + "/" + std::string(version));
}

// Order: folders, then the marker written and fsynced, then the current link, then the launcher
// link and a flush of the root. An existing launcher link is left as it is.
Status create_installation(const fs::path& root, std::string_view launcher_name, std::string_view version)
{
    std::error_code error;
    fs::create_directories(root / kVersionsFolder / std::string(version), error);
    if (error)
        return fail("create the installation folders: " + error.message());
    const fs::path marker = root / kInstallationMarkerName;
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(os_text("write the installation marker", errno));
    const bool written = ::write(fd, kInstallationMarkerContent.data(), kInstallationMarkerContent.size())
            == static_cast<ssize_t>(kInstallationMarkerContent.size())
        && ::fsync(fd) == 0;
    ::close(fd);
    if (!written)
        return fail("write the installation marker");
    KIVO_TRY(replace_link(root / kCurrentLink, std::string(kVersionsFolder) + "/" + std::string(version)));
    const fs::path launcher = root / std::string(launcher_name);
    // The launcher link goes through current, so it follows each later switch of the current link
    // without being rewritten.
    if (!is_link(launcher)
        && ::symlink((std::string(kCurrentLink) + "/" + std::string(launcher_name)).c_str(), launcher.c_str()) != 0)
        return fail(os_text("create the launcher link", errno));
    return sync_folder(root);
}

} // namespace kivo::window_shell::updater
