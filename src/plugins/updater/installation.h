#pragma once

#include "platform/file_lock.h"
#include "support/result.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace kivo::window_shell::updater {

// Our own install layout, the only one this updater changes:
//   <root>/.kivo-installation      the marker, exactly kInstallationMarkerContent
//   <root>/versions/<version>/     one folder per installed version
//   <root>/current -> versions/<version>
//   <root>/<launcher> -> current/<launcher>
inline constexpr std::string_view kInstallationMarkerName = ".kivo-installation";
inline constexpr std::string_view kInstallationMarkerContent = "kivo installation layout 1\n";
inline constexpr std::string_view kVersionsFolder = "versions";
inline constexpr std::string_view kCurrentLink = "current";
// One installer at a time per layout (this updater or a release's install.sh): an exclusive
// flock on this file in the folder that holds the layout, for the whole unpack and switch.
inline constexpr std::string_view kInstallLockName = ".kivo-desktop.lock";
inline constexpr std::string_view kAnotherInstallRunning = "another install of Kivo is running";
// Stages that an installer makes and a killed one leaves: versions/.staging-<version>-XXXXXX
// (this updater) and .kivo-desktop-install-XXXXXX beside the layout (install.sh).
inline constexpr std::string_view kStagingPrefix = ".staging-";
inline constexpr std::string_view kInstallScriptStagePrefix = ".kivo-desktop-install-";
inline constexpr std::string_view kAlreadyInstalled = "this version is already the installed one";
inline constexpr std::string_view kManagedByPackageManager
    = "this Kivo installation is updated by its package manager; the updater installs nothing here";

struct Installation {
    std::filesystem::path root;
    // The program name inside each version folder, and the link to it in the root.
    std::string launcher_name;

    [[nodiscard]] std::filesystem::path launcher() const { return root / launcher_name; }
};

// The installation that the running program (its resolved executable path) belongs to, or none
// for a build tree, a distribution package or anything else not laid out as above.
[[nodiscard]] std::optional<Installation> find_installation(const std::filesystem::path& executable);

// The layout's install lock, while it is held.
class InstallLock {
public:
    explicit InstallLock(platform::FileLock lock)
        : m_lock(std::move(lock))
    {
    }

private:
    platform::FileLock m_lock;
};

// Takes the install lock without waiting; kAnotherInstallRunning while another installer has it.
[[nodiscard]] Result<InstallLock> lock_installation(const Installation& installation);

// Removes the stages of our own name forms that this account owns: with the lock held no other
// installer can be writing one, so each is left by one that ended. Never fails; what cannot be
// removed stays for the next time.
void remove_stale_stages(const Installation& installation, const InstallLock& held);

// Whether `version` may become current: never the version that "current" names now nor an older
// one, whoever installed that.
[[nodiscard]] Status check_installable(const Installation& installation, std::string_view version);

// Moves an unpacked version into versions/<version> and points "current" at it by one rename.
// The unpacked folder must lie on the root's file system (see staging_folder) and hold the
// launcher as an executable regular file. The running version's folder is never replaced, and
// "current" never moves to an older version than it names (check_installable).
[[nodiscard]] Status install_version(
    const Installation& installation, const std::filesystem::path& unpacked, std::string_view version);

// A new private folder under versions/ to unpack into, so that the final move is one rename.
[[nodiscard]] Result<std::filesystem::path> staging_folder(const Installation& installation, std::string_view version);

// Writes the marker and the folders of a new layout around a first version folder; used by
// the packaging scripts and the tests.
[[nodiscard]] Status create_installation(
    const std::filesystem::path& root, std::string_view launcher_name, std::string_view version);

} // namespace kivo::window_shell::updater
