#pragma once

#include "context/embedded_assets.h"

namespace kivo::generated {

// Defined by the source that the build generates from a front-end folder; each executable
// links exactly one such table.
[[nodiscard]] context::EmbeddedAssetTable embedded_asset_table();

} // namespace kivo::generated
