#include "plugins/updater/updater_plugin.h"

#include "platform/durable_entries.h"
#include "platform/run_on_this_thread.h"
#include "plugins/updater/https_fetch.h"
#include "plugins/updater/package_archive.h"
#include "window_shell/app.h"
#include "window_shell/argument_binding.h"
#include "window_shell/group_commands.h"
#include "window_shell/window.h"

#include <thread>

namespace kivo::window_shell {

namespace updater {

namespace {

namespace fs = std::filesystem;

void remove_quietly(const fs::path& folder)
{
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

// The signature is checked for form, key and naming before a byte of the package is fetched.
Result<MinisignSignature> signature_for(
    const UpdatePackageEntry& package, std::string_view version, const MinisignPublicKey& key)
{
    if (package.signature.empty())
        return fail("the update has no signature");
    auto file = decode_base64(package.signature);
    if (!file)
        return fail("update signature is malformed");
    KIVO_ASSIGN_OR_RETURN(auto signature, parse_minisign_signature(*file));
    KIVO_TRY(check_signature_key(key, signature));
    // The signature covers the bytes only: the signed comment ties them to this version and
    // target, so an older package cannot be replayed under a newer manifest.
    if (signature.trusted_comment != expected_trusted_comment(version, kUpdateTarget))
        return fail("update signature does not name this version and target");
    // A comment edited under the global signature would fail the download; it fails here instead.
    KIVO_TRY(verify_trusted_comment(key, signature));
    return signature;
}

Status verify_package(const fs::path& package, const MinisignPublicKey& key, const MinisignSignature& signature)
{
    KIVO_ASSIGN_OR_RETURN(const auto digest, blake2b512_of_file(package));
    return verify_minisign(key, signature, digest);
}

// Each endpoint's failure in endpoint order; a lone endpoint's text as it stands.
std::string failures_text(const std::vector<std::pair<std::string, std::string>>& failures)
{
    if (failures.size() == 1)
        return failures.front().second;
    std::string text;
    for (const auto& [endpoint, failure] : failures)
        text += (text.empty() ? "" : "; ") + endpoint + ": " + failure;
    return text;
}

} // namespace

class UpdateOperations {
public:
    static void add_folder(Update& update, const fs::path& folder)
    {
        update.m_downloads.with_lock([&](auto& held) { held.folders.push_back(folder); });
    }
    static void set_verified(Update& update, const fs::path& package)
    {
        update.m_downloads.with_lock([&](auto& held) { held.verified = package; });
    }
    // Deletes one download folder, or every one when none is named.
    static void remove_folders(Update& update, std::optional<fs::path> only = std::nullopt)
    {
        std::vector<fs::path> removed;
        update.m_downloads.with_lock([&](auto& held) {
            std::erase_if(held.folders, [&](const fs::path& folder) {
                if (only && folder != *only)
                    return false;
                removed.push_back(folder);
                return true;
            });
            if (held.verified && (!only || held.verified->parent_path() == *only))
                held.verified.reset();
        });
        for (const auto& folder : removed)
            remove_quietly(folder);
    }
};

Update::~Update()
{
    // Downloads nobody will install go with their update; the start-up sweep catches the rest.
    UpdateOperations::remove_folders(*this);
}

std::vector<fs::path> Update::download_folders() const
{
    return m_downloads.with_lock([](const auto& held) { return held.folders; });
}

std::optional<std::string> Update::date() const
{
    if (!m_manifest.pub_date)
        return std::nullopt;
    auto text = format_publication_date(*m_manifest.pub_date);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<fs::path> Update::verified_package() const
{
    return m_downloads.with_lock([](const auto& held) { return held.verified; });
}

UpdateCheckBuilder::UpdateCheckBuilder(
    const UpdaterSettings& settings, const UpdaterOptions& options, context::SemanticVersion current)
    : m_endpoints(settings.endpoints)
    , m_pubkey(settings.pubkey)
    , m_current(std::move(current))
    , m_trusted_certificates(options.trusted_certificates)
{
}

Status UpdateCheckBuilder::set_endpoints(const std::vector<support::Url>& endpoints)
{
    std::vector<std::string> texts;
    for (const auto& endpoint : endpoints) {
        if (endpoint.scheme != "https")
            return fail(kEndpointNotHttps);
        texts.push_back(endpoint.href);
    }
    m_endpoints = std::move(texts);
    return {};
}

Result<UpdateChecker> UpdateCheckBuilder::build() const
{
    KIVO_ASSIGN_OR_RETURN(const auto key, decode_updater_public_key(m_pubkey));
    UpdateChecker checker;
    checker.m_key = key;
    checker.m_endpoints = m_endpoints;
    checker.m_timeout = m_timeout;
    checker.m_current = m_current;
    checker.m_trusted_certificates = m_trusted_certificates;
    return checker;
}

asio::awaitable<Result<std::shared_ptr<Update>>> UpdateChecker::await_check() const
{
    if (m_endpoints.empty())
        co_return fail("no update endpoints");
    std::vector<std::pair<std::string, std::string>> failures;
    for (const auto& endpoint : m_endpoints) {
        FetchOptions options { .timeout = m_timeout,
            .limit = kManifestLimit,
            .trusted_certificates = m_trusted_certificates,
            .progress = {} };
        // The exchange suspends the coroutine; the parse and the signature checks run where it resumes.
        auto fetching = await_fetch_to_memory(endpoint, std::move(options));
        auto body = co_await std::move(fetching);
        if (!body) {
            failures.emplace_back(endpoint, body.error());
            continue;
        }
        auto manifest = parse_update_manifest(*body);
        if (!manifest) {
            failures.emplace_back(endpoint, manifest.error());
            continue;
        }
        // Only a strictly newer version is an update; the same or an older one is none.
        if (compare_semantic_versions(manifest->version, m_current) <= 0)
            co_return std::shared_ptr<Update> {};
        auto entry = manifest->platforms.find(std::string(kUpdateTarget));
        if (entry == manifest->platforms.end())
            co_return fail("the update offers no package for " + std::string(kUpdateTarget));
        auto package = entry->second;
        // An offer that its download would refuse is refused now.
        if (!package.url.starts_with("https://"))
            co_return fail(kAddressNotHttps);
        const auto signature = signature_for(package, manifest->version_text, m_key);
        if (!signature)
            co_return fail(signature.error());
        co_return std::make_shared<Update>(std::move(*manifest), m_current, std::move(package));
    }
    co_return fail(failures_text(failures));
}

Result<std::shared_ptr<Update>> UpdateChecker::check() const
{
    return platform::run_on_this_thread(await_check());
}

nlohmann::ordered_json update_check_answer(const Update& update, std::uint32_t rid)
{
    const auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["body"] = text_or_null(update.body());
    answer["currentVersion"] = update.current_version();
    answer["date"] = text_or_null(update.date());
    // nlohmann's own objects keep their keys in byte order; parsing the text keeps that order.
    answer["rawJson"] = nlohmann::ordered_json::parse(update.raw_json().dump());
    answer["rid"] = rid;
    answer["version"] = update.version();
    return answer;
}

} // namespace updater

UpdaterPlugin::UpdaterPlugin(UpdaterSettings settings, updater::UpdaterOptions options)
    : m_settings(std::move(settings))
    , m_options(std::move(options))
{
}

Status UpdaterPlugin::setup(App& app)
{
    if (!m_options.installation)
        return {};
    app.set_restart_program(m_options.installation->launcher());
    // What a killed installer staged goes now, unless an installer is running.
    if (const auto lock = updater::lock_installation(*m_options.installation))
        updater::remove_stale_stages(*m_options.installation, *lock);
    return {};
}

updater::UpdateCheckBuilder UpdaterPlugin::update_check_builder(const context::SemanticVersion& current) const
{
    return updater::UpdateCheckBuilder(m_settings, m_options, current);
}

Result<std::shared_ptr<updater::Update>> UpdaterPlugin::check(const context::SemanticVersion& current) const
{
    KIVO_ASSIGN_OR_RETURN(const auto checker, update_check_builder(current).build());
    KIVO_ASSIGN_OR_RETURN(auto update, checker.check());
    // Said before anything is downloaded that this installation could never take.
    if (update && !m_options.installation)
        return fail(updater::kManagedByPackageManager);
    return update;
}

Status UpdaterPlugin::download(updater::Update& update, const updater::DownloadProgress& progress) const
{
    using namespace updater;
    namespace fs = std::filesystem;
    if (!is_path_safe_version(update.version()))
        return fail("update version is not a valid version");
    if (!m_options.installation)
        return fail(kManagedByPackageManager);
    // Nothing is fetched for a version that is installed already or older than the installed one.
    KIVO_TRY(check_installable(*m_options.installation, update.version()));
    KIVO_ASSIGN_OR_RETURN(const auto key, decode_updater_public_key(m_settings.pubkey));
    KIVO_ASSIGN_OR_RETURN(const auto signature, signature_for(update.package(), update.version(), key));
    if (update.verified_package())
        return {};

    const fs::path& temp = m_options.temp_dir;
    if (temp.empty())
        return fail("no folder to stage the update download in");
    // Named so that the start-up sweep of updater leftovers recognises it.
    auto made = platform::create_private_folder(temp, "Kivo-" + update.version() + "-updater-");
    if (!made)
        return fail("create the update download folder: " + made.error().text());
    const fs::path folder = *made;
    // Held by the update from now on, so that releasing it deletes the folder whatever happens.
    UpdateOperations::add_folder(update, folder);
    const fs::path package = folder / package_file_name(update.version(), kUpdateTarget);
    const auto give_up = [&](std::string text) -> Status {
        UpdateOperations::remove_folders(update, folder);
        return fail(std::move(text));
    };

    auto file = platform::create_new_file(package, 0600);
    if (!file)
        return give_up("create the update download: " + file.error().text());
    const FetchOptions options { .timeout = m_options.download_timeout,
        .limit = m_options.package_limit,
        .trusted_certificates = m_options.trusted_certificates,
        .progress = progress };
    auto fetched = fetch_to_file(update.package().url, *file, options);
    const auto synced = file->sync();
    *file = platform::File();
    if (!fetched)
        return give_up(fetched.error());
    if (!synced)
        return give_up("persist the update download: " + synced.error().text());
    if (auto verified = verify_package(package, key, signature); !verified)
        return give_up(verified.error());
    UpdateOperations::set_verified(update, package);
    return {};
}

Status UpdaterPlugin::install(updater::Update& update) const
{
    using namespace updater;
    if (!m_options.installation)
        return fail(kManagedByPackageManager);
    const Installation& installation = *m_options.installation;
    // Held until "current" points at the new version, against install.sh and other instances.
    KIVO_ASSIGN_OR_RETURN(const auto lock, lock_installation(installation));
    remove_stale_stages(installation, lock);
    KIVO_TRY(check_installable(installation, update.version()));
    const auto package = update.verified_package();
    if (!package)
        return fail(kNotDownloaded);
    // Verified once more right before unpacking, and the bytes verified are the bytes unpacked:
    // the staged file is only as safe as its folder.
    KIVO_ASSIGN_OR_RETURN(const auto key, decode_updater_public_key(m_settings.pubkey));
    KIVO_ASSIGN_OR_RETURN(const auto signature, signature_for(update.package(), update.version(), key));
    const auto verified = [&]() -> Result<std::string> {
        KIVO_ASSIGN_OR_RETURN(auto bytes, read_update_package(*package, m_options.package_limit));
        KIVO_ASSIGN_OR_RETURN(const auto digest, blake2b512_of(bytes));
        KIVO_TRY(verify_minisign(key, signature, digest));
        return bytes;
    }();
    if (!verified) {
        // A package changed since its download is dropped, so that the next download fetches anew.
        UpdateOperations::remove_folders(update, package->parent_path());
        return fail(verified.error());
    }

    KIVO_ASSIGN_OR_RETURN(const auto staging, staging_folder(installation, update.version()));
    if (auto unpacked = unpack_update_archive(std::as_bytes(std::span(*verified)), staging); !unpacked) {
        remove_quietly(staging);
        return fail(unpacked.error());
    }
    if (auto installed = install_version(installation, staging, update.version()); !installed) {
        remove_quietly(staging);
        return fail(installed.error());
    }
    UpdateOperations::remove_folders(update);
    return {};
}

void UpdaterPlugin::add_group_commands(GroupCommands& groups)
{
    using updater::Update;
    // The work gets copies of what it needs, so that a download still running when the app ends
    // touches nothing the app owned.
    const auto run_off_main = [this](GroupCall& call,
                                  std::function<Result<nlohmann::ordered_json>(const UpdaterPlugin&)> work) {
        if (m_options.refuses_public_updates && m_options.refuses_public_updates()) {
            call.answer(fail(updater::kCandidateRefusal));
            return;
        }
        auto responder = call.invoke.responder;
        std::thread([copy = std::make_shared<UpdaterPlugin>(m_settings, m_options), responder, work = std::move(work)] {
            auto result = work(*copy);
            if (!result)
                responder->reject(std::move(result.error()));
            else
                responder->resolve(std::move(*result));
        }).detach();
    };
    const auto update_of = [](GroupCall& call) -> Result<std::shared_ptr<Update>> {
        KIVO_ASSIGN_OR_RETURN(const auto rid, ArgumentBinder(call.command, call.invoke.body).unsigned32("rid"));
        return call.resources.get_as<Update>(*call.invoke.window, rid);
    };

    groups.add("updater", "check", [run_off_main](GroupCall& call) {
        if (!call.invoke.window) {
            call.answer(fail("the calling window is gone"));
            return;
        }
        const auto current = call.app.context().package.version;
        auto window = call.invoke.window;
        auto* resources = &call.resources;
        run_off_main(call, [current, window, resources](const UpdaterPlugin& plugin) -> Result<nlohmann::ordered_json> {
            KIVO_ASSIGN_OR_RETURN(auto update, plugin.check(current));
            if (!update)
                return nlohmann::ordered_json(nullptr);
            const auto rid = resources->add(window, update);
            return updater::update_check_answer(*update, rid);
        });
    });
    for (const auto command : { "download", "install", "download_and_install" }) {
        const std::string name = command;
        groups.add("updater", command, [run_off_main, update_of, name](GroupCall& call) {
            auto update = update_of(call);
            if (!update) {
                call.answer(fail(update.error()));
                return;
            }
            run_off_main(call, [update = *update, name](const UpdaterPlugin& plugin) -> Result<nlohmann::ordered_json> {
                if (name == "download")
                    KIVO_TRY(plugin.download(*update));
                else if (name == "install")
                    KIVO_TRY(plugin.install(*update));
                else
                    KIVO_TRY(plugin.download_and_install(*update));
                return nlohmann::ordered_json(nullptr);
            });
        });
    }
}

Status UpdaterPlugin::download_and_install(updater::Update& update, const updater::DownloadProgress& progress) const
{
    KIVO_TRY(download(update, progress));
    return install(update);
}

} // namespace kivo::window_shell
