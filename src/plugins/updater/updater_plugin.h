#pragma once

#include "context/app_config.h"
#include "plugins/updater/installation.h"
#include "plugins/updater/manifest.h"
#include "plugins/updater/minisign.h"
#include "support/guarded.h"
#include "support/result.h"
#include "support/url.h"
#include "window_shell/plugin.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::window_shell {

// The "updater" plug-in settings.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    // The base64 of the update-signature public-key file.
    std::string pubkey;
};

namespace updater {

inline constexpr std::uint64_t kPackageLimit = std::uint64_t(512) << 20;
inline constexpr std::chrono::milliseconds kDefaultCheckTimeout { 20000 };
inline constexpr std::chrono::milliseconds kDownloadTimeout { 30 * 60 * 1000 };

inline constexpr std::string_view kEndpointNotHttps = "update endpoints must use https";
inline constexpr std::string_view kNotDownloaded = "the update has not been downloaded and verified";

// What the build decides beside the settings.
struct UpdaterOptions {
    // Tests only: PEM certificates trusted in place of the system store.
    std::optional<std::string> trusted_certificates = {};
    // Where downloads are staged: the system's temporary folder.
    std::filesystem::path temp_dir = {};
    // The installation the running program belongs to; none means a package manager owns it.
    std::optional<Installation> installation = {};
    std::uint64_t package_limit = kPackageLimit;
    std::chrono::milliseconds download_timeout = kDownloadTimeout;
    // True where this build may install no public update (the isolated candidate): the page's
    // commands are refused with kCandidateRefusal before anything is asked of the network.
    std::function<bool()> refuses_public_updates = {};
};

inline constexpr std::string_view kCandidateRefusal = "Local candidate cannot install public updates";

using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// An update that a check found; kept in a webview's resource table for the page's later
// download and install.
class Update final {
public:
    Update(UpdateManifest manifest, context::SemanticVersion current, UpdatePackageEntry package)
        : m_manifest(std::move(manifest))
        , m_current(std::move(current))
        , m_package(std::move(package))
    {
    }
    ~Update();
    Update(const Update&) = delete;
    Update& operator=(const Update&) = delete;

    [[nodiscard]] const std::string& version() const { return m_manifest.version_text; }
    [[nodiscard]] std::string current_version() const { return m_current.text(); }
    [[nodiscard]] const std::optional<std::string>& body() const { return m_manifest.notes; }
    // The publication date in the text form the page shows, none without a date.
    [[nodiscard]] std::optional<std::string> date() const;
    [[nodiscard]] const nlohmann::json& raw_json() const { return m_manifest.raw; }
    [[nodiscard]] const UpdatePackageEntry& package() const { return m_package; }

    // The staged package once its signature verified.
    [[nodiscard]] std::optional<std::filesystem::path> verified_package() const;
    // Every download folder this update made that is still on disk.
    [[nodiscard]] std::vector<std::filesystem::path> download_folders() const;

private:
    friend class UpdateOperations;
    struct Downloads {
        std::vector<std::filesystem::path> folders;
        std::optional<std::filesystem::path> verified;
    };
    UpdateManifest m_manifest;
    context::SemanticVersion m_current;
    UpdatePackageEntry m_package;
    Guarded<Downloads> m_downloads;
};

// The answer a check gives the page, for an update that now lies under `rid`: body,
// currentVersion, date, rawJson, rid, version, in that (byte) order.
[[nodiscard]] nlohmann::ordered_json update_check_answer(const Update& update, std::uint32_t rid);

class UpdateChecker {
public:
    // Tries the endpoints in order; none when the first manifest read offers no newer version.
    // Where every endpoint fails, each one's failure is answered, in their order.
    // A newer version whose signature is not in form, not by the key or not for this version
    // and target (its trusted comment verified), or whose package is not on https, is no update
    // but a failure.
    [[nodiscard]] asio::awaitable<Result<std::shared_ptr<Update>>> await_check() const;
    // The same check for a caller that is not a coroutine: the calling thread waits.
    [[nodiscard]] Result<std::shared_ptr<Update>> check() const;

private:
    friend class UpdateCheckBuilder;
    MinisignPublicKey m_key;
    std::vector<std::string> m_endpoints;
    std::chrono::milliseconds m_timeout {};
    context::SemanticVersion m_current;
    std::optional<std::string> m_trusted_certificates;
};

class UpdateCheckBuilder {
public:
    UpdateCheckBuilder(
        const UpdaterSettings& settings, const UpdaterOptions& options, context::SemanticVersion current);
    // Refuses any endpoint whose scheme is not exactly https.
    [[nodiscard]] Status set_endpoints(const std::vector<support::Url>& endpoints);
    void set_timeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    // Fails when the public key is no valid signing key: an update that could not be verified
    // is never offered.
    [[nodiscard]] Result<UpdateChecker> build() const;

private:
    std::vector<std::string> m_endpoints;
    std::string m_pubkey;
    std::chrono::milliseconds m_timeout = kDefaultCheckTimeout;
    context::SemanticVersion m_current;
    std::optional<std::string> m_trusted_certificates;
};

} // namespace updater

// Checks the update manifests, downloads a package into a private staging folder, verifies its
// signature and installs it into our own install layout; nothing downloaded is unpacked or run
// before its signature verifies.
class UpdaterPlugin final : public Plugin {
public:
    static constexpr std::string_view kName = "updater";
    explicit UpdaterPlugin(UpdaterSettings settings, updater::UpdaterOptions options = {});
    [[nodiscard]] std::string_view name() const override { return kName; }
    [[nodiscard]] const UpdaterSettings& settings() const { return m_settings; }
    [[nodiscard]] const updater::UpdaterOptions& options() const { return m_options; }

    // Names the installation's launcher as the program a restart starts.
    Status setup(App& app) override;
    // "plugin:updater|check", "download", "install" and "download_and_install"; the work runs off
    // the main thread and answers when it is done.
    void add_group_commands(GroupCommands& groups) override;

    [[nodiscard]] updater::UpdateCheckBuilder update_check_builder(const context::SemanticVersion& current) const;
    // The check of "plugin:updater|check", with the plug-in's own endpoints: an update found for
    // an installation a package manager owns is answered kManagedByPackageManager.
    [[nodiscard]] Result<std::shared_ptr<updater::Update>> check(const context::SemanticVersion& current) const;

    // Fetches the package into TMPDIR/Kivo-<version>-updater-XXXXXX (mode 0700) and verifies it;
    // an update already downloaded and verified keeps its package and fetches nothing. Nothing is
    // fetched outside our layout or for a version that check_installable refuses.
    [[nodiscard]] Status download(updater::Update& update, const updater::DownloadProgress& progress = {}) const;
    // Under the layout's install lock: removes stale stages, then unpacks the verified package
    // (the very bytes verified) into the installation and switches "current" to it.
    [[nodiscard]] Status install(updater::Update& update) const;
    [[nodiscard]] Status download_and_install(
        updater::Update& update, const updater::DownloadProgress& progress = {}) const;

private:
    UpdaterSettings m_settings;
    updater::UpdaterOptions m_options;
};

} // namespace kivo::window_shell
