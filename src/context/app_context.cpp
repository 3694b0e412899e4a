/*
 * Builds the compiled-in AppContext step by step: fixed product settings, one default window, the
 * development address, bundle lists, updater plugin settings, the package identity and the
 * permission authority. Any compiled-in value that fails to parse throws, so a context is never
 * returned half built.
 */
#include "context/app_context.h"

#include "context/build_settings.h"
#include "context/window_icon.h"
#include "support/url.h"

#include <stdexcept>

namespace kivo::context {

namespace {

constexpr std::string_view kDescription
    = "Desktop shell over the Kivo engine's serve command, which speaks WebSocket JSON-RPC";

} // namespace

AppContext build_app_context(const EmbeddedAssetTable& assets)
{
    AppContext context;
    AppConfig& config = context.config;
    config.product_name = "Kivo";
    config.version = "1.2.1";
    config.identifier = std::string(build_settings::identifier);

    // One declaration with every default, labelled main.
    config.windows.push_back(WindowDeclaration {});

    auto dev_url = support::parse_url("http://localhost:1420/");
    if (!dev_url)
        throw std::runtime_error("the development server address does not parse: " + dev_url.error());
    // Stores the parsed form's href, not the literal.
    config.build.dev_url = dev_url->href;
    config.build.frontend_dist = "../dist";

    config.bundle.icons
        = { "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico" };
    config.bundle.external_binaries = { "binaries/kivo", "binaries/quilx" };

    // nlohmann::json keeps object members ordered by key, as the settings object is.
    nlohmann::json updater = nlohmann::json::object();
    // A compiled-in text that is no JSON fails the construction (nlohmann throws).
    updater["endpoints"] = nlohmann::json::parse(build_settings::updater_endpoints_json);
    // The public key goes in as a plain string beside the parsed endpoints.
    updater["pubkey"] = std::string(build_settings::updater_public_key);
    config.plugins.emplace("updater", std::move(updater));

    context.package.name = "Kivo";
    // Parses the same text as config.version, so the two never disagree.
    const std::string version_text = *config.version;
    auto version = parse_semantic_version(version_text);
    if (!version)
        throw std::runtime_error("the package version does not parse");
    context.package.version = *version;
    context.package.authors = "Orvetta";
    context.package.description = kDescription;
    context.package.build_package_name = "kivo-desktop";

    // Manifests are built first and moved in together with the allow-list, which alone can fail.
    auto manifests = build_permission_manifests();
    auto allowlist = build_command_allowlist();
    if (!allowlist)
        throw std::runtime_error("the command allow-list does not build: " + allowlist.error());
    context.permission_authority = build_permission_authority(std::move(manifests), std::move(*allowlist));

    context.default_window_icon = default_window_icon();
    // Copies the table's views; the bytes stay in the program's constant data.
    context.assets = assets;
    return context;
}

} // namespace kivo::context
