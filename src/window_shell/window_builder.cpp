/*
 * Reports whether the extra browser arguments contain "--disable-gpu" as a whole space-separated
 * word; when no arguments were set, rendering stays on the GPU.
 */
#include "window_shell/window_builder.h"

namespace kivo::window_shell {

bool WindowBuilder::software_rendering() const
{
    if (!additional_browser_args)
        return false;
    const std::string& args = *additional_browser_args;
    for (std::size_t at = args.find("--disable-gpu"); at != std::string::npos;
         at = args.find("--disable-gpu", at + 1)) {
        const std::size_t end = at + std::string_view("--disable-gpu").size();
        const bool starts_word = at == 0 || args[at - 1] == ' ';
        // In "--disable-gpu-compositing" the match is followed by '-', so it is rejected and the
        // search goes on from the next character.
        const bool ends_word = end == args.size() || args[end] == ' ';
        if (starts_word && ends_word)
            return true;
    }
    return false;
}

} // namespace kivo::window_shell
