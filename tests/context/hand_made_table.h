#pragma once

#include "context/embedded_assets.h"

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

// An embedded table built in the test from its own arrays, for entries no generator would write.
class HandMadeTable {
public:
    // Stores the bytes as they are, as the entry's brotli stream (which may be damaged on purpose).
    void add_stream(std::string path, std::vector<std::uint8_t> stream);
    // Stores the text compressed as one intact brotli stream.
    void add_text(std::string path, std::string_view text);

    // The table over the entries added so far; valid while this object lives and is not changed.
    [[nodiscard]] context::EmbeddedAssetTable table();

private:
    std::deque<std::string> m_paths;
    std::deque<std::vector<std::uint8_t>> m_streams;
    std::vector<context::EmbeddedAsset> m_entries;
    std::vector<context::DisplacementPair> m_displacements;
};

[[nodiscard]] std::vector<std::uint8_t> brotli_compress(std::string_view bytes);

} // namespace kivo::testing
