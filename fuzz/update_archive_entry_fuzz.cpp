// Feeds the update archive's entry-name check with arbitrary names.
#include "plugins/updater/package_archive.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    // A name that passes never climbs out of the destination and is never absolute.
    if (kivo::window_shell::updater::is_safe_entry_name(name)
        && (name.front() == '/' || name == ".." || name.starts_with("../")
            || name.find("/../") != std::string_view::npos || name.ends_with("/..")))
        std::abort();
    return 0;
}
