#include "context/app_context.h"

#include "context/build_settings.h"
#include "context/window_icon.h"
#include "support/url.h"

#include <charconv>
#include <stdexcept>

namespace kivo::context {

namespace {

constexpr std::string_view kDescription =
    "Desktop shell over the Kivo engine's serve command, which speaks WebSocket JSON-RPC";

bool parse_number(std::string_view text, std::uint64_t& out)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

bool is_identifier_list(std::string_view text)
{
    if (text.empty())
        return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty())
            return false;
        for (const char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok)
                return false;
        }
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return true;
}

}  // namespace

std::string SemanticVersion::text() const
{
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        out += "-" + pre_release;
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!is_identifier_list(version.build))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        version.pre_release = std::string(text.substr(hyphen + 1));
        if (!is_identifier_list(version.pre_release))
            return std::nullopt;
        text = text.substr(0, hyphen);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    if (!parse_number(text.substr(0, first), version.major) ||
        !parse_number(text.substr(first + 1, second - first - 1), version.minor) ||
        !parse_number(text.substr(second + 1), version.patch))
        return std::nullopt;
    return version;
}

AppContext build_app_context(const EmbeddedAssetTable& assets)
{
    AppContext context;
    AppConfig& config = context.config;
    config.product_name = "Kivo";
    config.version = "1.2.1";
    config.identifier = std::string(build_settings::identifier);

    config.windows.push_back(WindowDeclaration{});

    auto dev_url = support::parse_url("http://localhost:1420/");
    if (!dev_url)
        throw std::runtime_error("the development server address does not parse: " + dev_url.error());
    config.build.dev_url = dev_url->href;
    config.build.frontend_dist = "../dist";

    config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.bundle.external_binaries = {"binaries/kivo", "binaries/quilx"};

    // nlohmann::json keeps object members ordered by key, as the settings object is.
    nlohmann::json updater = nlohmann::json::object();
    // A compiled-in text that is no JSON fails the construction (nlohmann throws).
    updater["endpoints"] = nlohmann::json::parse(build_settings::updater_endpoints_json);
    updater["pubkey"] = std::string(build_settings::updater_public_key);
    config.plugins.emplace("updater", std::move(updater));

    context.package.name = "Kivo";
    const std::string version_text = *config.version;
    auto version = parse_semantic_version(version_text);
    if (!version)
        throw std::runtime_error("the package version does not parse");
    context.package.version = *version;
    context.package.authors = "Orvetta";
    context.package.description = kDescription;
    context.package.build_package_name = "kivo-desktop";

    context.default_window_icon = default_window_icon();
    context.assets = assets;
    return context;
}

}  // namespace kivo::context
