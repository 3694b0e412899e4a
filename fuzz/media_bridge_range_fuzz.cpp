#include "window_shell/gtk/media_bridge.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// The whole input as a player's Range value and as an answer's Content-Range value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto span = kivo::window_shell::gtk::byte_span(text); span && span->last && *span->last < span->first)
        __builtin_trap();
    if (const auto range = kivo::window_shell::gtk::parse_content_range(text);
        range && (range->last < range->first || range->last >= range->total))
        __builtin_trap();
    return 0;
}
