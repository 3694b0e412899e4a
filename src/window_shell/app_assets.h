#pragma once

#include "context/embedded_assets.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::window_shell {

struct ServedAsset {
    std::vector<std::uint8_t> bytes;
    std::string content_type;
    std::string key; // the table key actually served ("/index.html" for a front-end route)
};

// The app-asset scheme's rule: the request's path (as it stands in the URL, percent-encoded),
// its variants with ".html", "/index.html" and finally "index.html"; none when nothing is found.
[[nodiscard]] std::optional<ServedAsset> serve_app_asset(
    const context::EmbeddedAssetTable& table, std::string_view request_path);

} // namespace kivo::window_shell
