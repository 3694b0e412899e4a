/*
 * Turns an update channel name into the ordered list of updater endpoint texts, and validates
 * endpoint lists, whether built in or read from a configured JSON array. The built-in texts are
 * composed from the hosts and the organisation in the build settings. The collect and parse
 * helpers both stop at the first bad element and answer that element's fixed error text, so a list
 * is accepted only as a whole.
 */
#include "shell/update_channels.h"

#include "context/build_settings.h"

namespace kivo::shell {

namespace {

std::string https_endpoint(std::string_view host, std::string_view path)
{
    // Plain concatenation with no separator added: the path must begin with '/' and the host must
    // carry neither a scheme nor a trailing slash.
    return "https://" + std::string(host) + std::string(path);
}

} // namespace

Result<std::vector<std::string>> update_endpoints_for_channel(UpdateChannel channel)
{
    namespace settings = context::build_settings;
    if (channel == kStableChannel) {
        return std::vector<std::string> {
            https_endpoint(settings::update_asset_host, "/kivo/desktop/stable/latest.json"),
            https_endpoint(settings::update_code_host,
                "/" + std::string(settings::update_code_organisation)
                    + "/kivo-desktop/releases/latest/download/latest.json"),
        };
    }
    if (channel == kCandidateChannel)
        return std::vector<std::string> { https_endpoint(
            settings::update_asset_host, "/kivo/desktop/candidate/latest.json") };
    // Any other name fails with kUnsupportedChannel, including one that differs only in case.
    return fail(std::string(kUnsupportedChannel));
}

Result<std::string> endpoint_string(const nlohmann::json& element)
{
    // Numbers, nulls, arrays and objects are refused rather than converted to text.
    if (!element.is_string())
        return fail(std::string(kEndpointsMustBeStrings));
    return element.get<std::string>();
}

Result<std::vector<std::string>> collect_configured_endpoints(std::span<const nlohmann::json> elements)
{
    // An empty span gives an empty list and no error.
    std::vector<std::string> endpoints;
    endpoints.reserve(elements.size());
    for (const auto& element : elements) {
        KIVO_ASSIGN_OR_RETURN(auto text, endpoint_string(element));
        endpoints.push_back(std::move(text));
    }
    return endpoints;
}

Result<support::Url> parse_update_endpoint(const std::string& endpoint)
{
    auto url = support::parse_url(endpoint);
    // Whatever parse_url reports is replaced by the fixed kInvalidEndpoint text.
    if (!url)
        return fail(std::string(kInvalidEndpoint));
    return url;
}

Result<std::vector<support::Url>> parse_update_endpoints(std::vector<std::string> endpoints)
{
    std::vector<support::Url> urls;
    urls.reserve(endpoints.size());
    for (const auto& endpoint : endpoints) {
        KIVO_ASSIGN_OR_RETURN(auto url, parse_update_endpoint(endpoint));
        urls.push_back(std::move(url));
    }
    return urls;
}

} // namespace kivo::shell
