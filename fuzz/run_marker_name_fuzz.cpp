#include "crash/run_markers.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    // A name the parser accepts names a pid whose own marker name parses back to it.
    if (const auto pid = kivo::crash::crash_run_marker_pid(name)) {
        if (kivo::crash::crash_run_marker_pid(kivo::crash::crash_run_marker_name(*pid)) != pid)
            __builtin_trap();
    }
    return 0;
}
