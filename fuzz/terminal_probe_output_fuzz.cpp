// Feeds the terminal probe's readers of child output: the marker line and the version lines.
#include "engine/terminal_probe.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    (void)kivo::engine::search_path_from_login_output(output);
    if (const auto version = kivo::engine::version_from_output(output)) {
        if (version->size() > kivo::engine::kVersionLimit)
            __builtin_trap();
    }
    return 0;
}
