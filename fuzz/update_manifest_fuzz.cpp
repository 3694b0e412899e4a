// Feeds the update-manifest reader and the publication-date writer with arbitrary bytes.
#include "plugins/updater/manifest.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A parsed manifest's own publication date goes through the date writer, and afterwards the
    // raw input is tried as a date too, so malformed dates are reached as well.
    if (auto manifest = kivo::window_shell::updater::parse_update_manifest(text); manifest && manifest->pub_date)
        (void)kivo::window_shell::updater::format_publication_date(*manifest->pub_date);
    (void)kivo::window_shell::updater::format_publication_date(text);
    return 0;
}
