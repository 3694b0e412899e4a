// The image signature detector, header reader, end check and GIF frame walk on arbitrary bytes: never a read past the
// buffer, and never a side above the limit answered.
#include "support/image_header.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto format = kivo::support::detect_image_format(bytes);
    if (!format)
        return 0;
    (void)kivo::support::check_image_end(*format, bytes);
    (void)kivo::support::largest_gif_frame(bytes);
    auto dimensions = kivo::support::read_image_dimensions(*format, bytes, { .max_side = 8192 });
    if (dimensions && (dimensions->width > 8192 || dimensions->height > 8192))
        std::abort();
    return 0;
}
