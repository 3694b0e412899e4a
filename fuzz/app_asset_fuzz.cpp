#include "context/generated_assets.h"
#include "window_shell/app_assets.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto table = kivo::generated::embedded_asset_table();
    const auto served
        = kivo::window_shell::serve_app_asset(table, std::string_view(reinterpret_cast<const char*>(data), size));
    // The stand-in front end always has its page to fall back on.
    if (!served)
        __builtin_trap();
    return 0;
}
