#pragma once

#include "support/guarded.h"

#include <cstdint>
#include <vector>

namespace kivo::engine {

// Loopback ports of panel servers that came up on a port that was free before; no duplicates.
struct OwnedPanels {
    Guarded<std::vector<std::uint16_t>> ports;
};

} // namespace kivo::engine
