/*
 * Hands every input whole to the window-state parser, whose answer is discarded.
 */
#include "plugins/window_state/window_state.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)kivo::window_shell::parse_window_states(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
