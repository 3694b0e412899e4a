/*
 * Recognizes, locks, cleans and changes the layout described in installation.h. find_installation
 * derives the root from the executable's own path and accepts it only when the marker, the folders
 * and both links are in place. A caller gets an InstallLock from lock_installation before
 * remove_stale_stages, which takes that lock as proof it is held. install_version then moves an
 * unpacked folder, usually one made by staging_folder, into versions/ and repoints "current".
 * create_installation builds a fresh layout.
 */
#include "plugins/updater/installation.h"

#include "platform/durable_entries.h"
#include "platform/durable_file.h"
#include "platform/files.h"
#include "plugins/updater/manifest.h"

namespace kivo::window_shell::updater {

namespace {

namespace fs = std::filesystem;

// Links are not followed, so a symbolic link reports as Link and not as its target's kind; any
// failure to examine, such as a missing path, yields false.
bool is_kind(const fs::path& path, platform::FileKind kind)
{
    const auto info = platform::examine(path, platform::Links::DontFollow);
    return info && info->kind == kind;
}

// The read is capped at the expected content's length, and the marker counts only when the text
// read equals that content exactly; any read failure counts as no marker.
bool marker_is_valid(const fs::path& marker)
{
    const auto text = platform::read_bounded_regular_file(marker, { .limit = kInstallationMarkerContent.size() });
    return text && *text == kInstallationMarkerContent;
}

// The error_code overload turns a failure into a returned Status instead of an exception; a path
// that does not exist is no error for remove_all.
Status remove_tree(const fs::path& path)
{
    std::error_code error;
    fs::remove_all(path, error);
    if (error)
        return fail("remove an earlier copy of the version: " + error.message());
    return {};
}

// The target is relative, so the link resolves inside whatever folder holds it; version "1.2.0"
// gives "versions/1.2.0".
fs::path version_link_target(std::string_view version)
{
    return fs::path(std::string(kVersionsFolder)) / std::string(version);
}

// Removes each folder in `folder` that this account owns and whose name starts with `prefix`,
// with what it holds; a link is never followed.
void remove_owned_stages(const fs::path& folder, std::string_view prefix)
{
    // A folder that cannot be listed is skipped without a report, in keeping with
    // remove_stale_stages never failing.
    const auto names = platform::list_directory_names(folder);
    if (!names)
        return;
    for (const auto& name : *names) {
        // A name that is the bare prefix is skipped, because every stage name carries a suffix
        // after the prefix.
        if (!name.starts_with(prefix) || name.size() == prefix.size())
            continue;
        const fs::path stage = folder / name;
        const auto info = platform::examine(stage, platform::Links::DontFollow);
        // Only real directories owned by this account qualify, never links or other accounts'
        // folders; a failed removal is ignored and left for the next run.
        if (info && info->is_directory() && info->owned_by_caller)
            (void)remove_tree(stage);
    }
}

} // namespace

// try_lock_file yields an error when locking itself fails and an empty value when another holder
// has the lock, so those two cases give different messages.
Result<InstallLock> lock_installation(const Installation& installation)
{
    const fs::path lock = installation.root.parent_path() / std::string(kInstallLockName);
    auto taken = platform::try_lock_file(lock);
    if (!taken)
        return fail("lock the installation: " + taken.error().text());
    if (!*taken)
        return fail(kAnotherInstallRunning);
    return InstallLock(std::move(**taken));
}

// The lock parameter is never read; requiring it means the caller must already hold the lock.
void remove_stale_stages(const Installation& installation, const InstallLock&)
{
    remove_owned_stages(installation.root / kVersionsFolder, kStagingPrefix);
    remove_owned_stages(installation.root.parent_path(), kInstallScriptStagePrefix);
}

Status check_installable(const Installation& installation, std::string_view version)
{
    // The link's last component is the installed version: "current -> versions/1.2.0" gives
    // "1.2.0".
    const auto current = platform::read_link(installation.root / kCurrentLink);
    if (!current)
        return fail("read the current link: " + current.error().text());
    const std::string named = current->filename().string();
    // Equal text is refused before any parsing, so an exact match is reported even when the name
    // is no semantic version.
    if (named == version)
        return fail(kAlreadyInstalled);
    const auto installed = context::parse_semantic_version(named);
    const auto offered = context::parse_semantic_version(version);
    if (!installed || !offered)
        return fail("the current link names no version: " + current->string());
    // Build metadata takes no part in the comparison: installed "1.2.0+a" and offered "1.2.0+b"
    // compare as 0 and count as already installed.
    const int order = compare_semantic_versions(*offered, *installed);
    if (order == 0)
        return fail(kAlreadyInstalled);
    if (order < 0)
        return fail("version " + named + " is installed, newer than " + std::string(version) + "; nothing was changed");
    return {};
}

std::optional<Installation> find_installation(const fs::path& executable)
{
    // The executable is expected at <root>/versions/<version>/<launcher>:
    // /opt/kivo/versions/1.2.0/kivo gives root /opt/kivo and launcher name "kivo".
    const fs::path version_folder = executable.parent_path();
    const fs::path versions = version_folder.parent_path();
    if (executable.filename().empty() || versions.filename() != kVersionsFolder)
        return std::nullopt;
    Installation installation { versions.parent_path(), executable.filename().string() };
    using platform::FileKind;
    // Each part is examined without following links: root and versions/ must be directories, and
    // "current" and the launcher must be links themselves.
    if (!is_kind(installation.root, FileKind::Directory) || !is_kind(versions, FileKind::Directory)
        || !marker_is_valid(installation.root / kInstallationMarkerName)
        || !is_kind(installation.root / kCurrentLink, FileKind::Link)
        || !is_kind(installation.launcher(), FileKind::Link))
        return std::nullopt;
    return installation;
}

Result<fs::path> staging_folder(const Installation& installation, std::string_view version)
{
    // The version is checked before it becomes part of a folder name.
    if (!is_path_safe_version(version))
        return fail("update version is not a valid version");
    // The ".staging-<version>-" prefix is the form remove_stale_stages looks for, and placing the
    // folder inside versions/ keeps it on the same file system as the final folder, so the later
    // move can be a single rename.
    auto folder = platform::create_private_folder(
        installation.root / kVersionsFolder, ".staging-" + std::string(version) + "-");
    if (!folder)
        return fail("create the update staging folder: " + folder.error().text());
    return *folder;
}

Status install_version(const Installation& installation, const fs::path& unpacked, std::string_view version)
{
    if (!is_path_safe_version(version))
        return fail("update version is not a valid version");
    const fs::path versions = installation.root / kVersionsFolder;
    const fs::path final_folder = versions / std::string(version);
    // The launcher must be a regular file with the owner's execute bit (octal 0100) set; a link in
    // its place is refused because links are not followed.
    const auto launcher = platform::examine(unpacked / installation.launcher_name, platform::Links::DontFollow);
    if (!launcher || !launcher->is_regular() || (launcher->permissions & 0100) == 0)
        return fail("update package holds no launcher " + installation.launcher_name);

    // Order is checked before anything on disk changes, so a refused version leaves the layout as
    // it was.
    KIVO_TRY(check_installable(installation, version));
    // A folder left by an install that stopped before its switch is replaced.
    if (platform::examine(final_folder, platform::Links::DontFollow))
        KIVO_TRY(remove_tree(final_folder));
    // Every account may run the installed program; only the staging folder was private.
    KIVO_TRY(platform::move_folder_into_place(unpacked, final_folder, 0755, "move the new version into place"));
    // The switch comes last: until this rename "current" still names the old version, so a failure
    // at any earlier step leaves the running program untouched.
    return platform::replace_link_atomically(
        installation.root / kCurrentLink, version_link_target(version), "switch the current link");
}

Status create_installation(const fs::path& root, std::string_view launcher_name, std::string_view version)
{
    if (auto made = platform::create_directories(root / kVersionsFolder / std::string(version), 0755); !made)
        return fail("create the installation folders: " + made.error().text());
    const auto marker = root / kInstallationMarkerName;
    // A marker that is already valid is kept, so running this again over an existing layout does
    // not rewrite it.
    if (!marker_is_valid(marker)) {
        if (auto written = platform::create_file_durably(marker, kInstallationMarkerContent, 0644); !written)
            return fail("write the installation marker: " + written.error().error.text());
    }
    KIVO_TRY(platform::replace_link_atomically(
        root / kCurrentLink, version_link_target(version), "create the current link"));
    const fs::path launcher = root / std::string(launcher_name);
    // An existing launcher link is kept whatever it points at; otherwise one is made to
    // "current/<launcher>", which follows each switch of "current".
    if (is_kind(launcher, platform::FileKind::Link))
        return {};
    return platform::replace_link_atomically(
        launcher, fs::path(std::string(kCurrentLink)) / std::string(launcher_name), "create the launcher link");
}

} // namespace kivo::window_shell::updater
