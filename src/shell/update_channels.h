#pragma once

#include "support/result.h"
#include "support/url.h"

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shell {

inline constexpr std::string_view kStableChannel = "stable";
inline constexpr std::string_view kCandidateChannel = "candidate";

inline constexpr std::string_view kUnsupportedChannel = "Unsupported Kivo update channel";
inline constexpr std::string_view kEndpointsMustBeStrings = "updater endpoints must be strings";
inline constexpr std::string_view kInvalidEndpoint = "Invalid updater endpoint";

// A channel name, compared whole and byte for byte.
using UpdateChannel = std::string_view;

// The channel's endpoints in the order the updater tries them, built from the build settings:
// "stable" the asset server and then the code-hosting service's latest release, "candidate"
// the asset server alone.
[[nodiscard]] Result<std::vector<std::string>> update_endpoints_for_channel(UpdateChannel channel);

// One element of the configured "endpoints" array: a copy of its text, or the error.
[[nodiscard]] Result<std::string> endpoint_string(const nlohmann::json& element);
// The texts of the array's elements in order; the first element that is no string fails the
// whole list.
[[nodiscard]] Result<std::vector<std::string>> collect_configured_endpoints(std::span<const nlohmann::json> elements);

// One endpoint text as an absolute URL.
[[nodiscard]] Result<support::Url> parse_update_endpoint(const std::string& endpoint);
// The texts as URLs in order; the first that does not parse fails the whole list.
[[nodiscard]] Result<std::vector<support::Url>> parse_update_endpoints(std::vector<std::string> endpoints);

} // namespace kivo::shell
