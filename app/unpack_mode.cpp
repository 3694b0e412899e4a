#include "unpack_mode.h"

#include "plugins/updater/package_archive.h"

#include <cstdio>
#include <string_view>

namespace kivo::app {

std::optional<int> run_unpack_mode(int argc, char** argv)
{
    constexpr std::string_view kMode = "--unpack-update-package";
    if (argc < 2 || argv[1] != kMode)
        return std::nullopt;
    if (argc != 4) {
        std::fprintf(stderr, "usage: kivo-desktop %s ZIP FOLDER\n", kMode.data());
        return 2;
    }
    if (auto unpacked = window_shell::updater::unpack_update_archive(argv[2], argv[3]); !unpacked) {
        std::fprintf(stderr, "%s\n", unpacked.error().c_str());
        return 1;
    }
    return 0;
}

} // namespace kivo::app
