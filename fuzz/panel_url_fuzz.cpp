// Feeds the panel URL search with a program's output. The first byte picks the port hint (odd:
// none; even: the next two bytes, big-endian) and the byte after that where standard output ends.
#include "engine/panel_url.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    std::optional<std::uint16_t> hint;
    if (data[0] % 2 == 0)
        hint = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
    const std::string_view rest(reinterpret_cast<const char*>(data + 4), size - 4);
    const auto split = std::min<std::size_t>(data[3], rest.size());
    const auto found = kivo::engine::find_panel_url(rest.substr(0, split), rest.substr(split), hint);
    // An answer is always the serialised form of a URL the search accepts again by itself.
    if (found && !kivo::engine::find_panel_url(*found, {}, hint))
        __builtin_trap();
    return 0;
}
