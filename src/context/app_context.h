#pragma once

#include "context/app_config.h"
#include "context/embedded_assets.h"
#include "context/permissions.h"

#include <optional>
#include <vector>

namespace kivo::context {

// The compiled-in context: built once on the context thread, changed once by run (the updater
// endpoints), read-only afterwards.
struct AppContext {
    AppConfig config;
    PackageIdentity package;
    EmbeddedAssetTable assets;
    WindowIcon default_window_icon;
    std::optional<std::vector<std::uint8_t>> app_icon;
    PermissionAuthority permission_authority;
    std::optional<std::vector<std::string>> plugin_global_scripts;
};

// Throws on a broken compiled-in value (a development address, version or window pattern that
// does not parse);
// run reports that as a failed context creation.
[[nodiscard]] AppContext build_app_context(const EmbeddedAssetTable& assets);

} // namespace kivo::context
