// The image signature detector, header reader (every JPEG frame header, the GIF screen and every frame), end check
// and GIF frame walk on arbitrary bytes: never a read past the buffer, never a side above the limit answered, and
// never a GIF frame larger than the size answered for its file.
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
    const auto frame = kivo::support::largest_gif_frame(bytes);
    auto dimensions = kivo::support::read_image_dimensions(*format, bytes, { .max_side = 8192 });
    if (dimensions && (dimensions->width > 8192 || dimensions->height > 8192))
        std::abort();
    if (dimensions && *format == kivo::support::ImageFormat::Gif
        && (frame.width > dimensions->width || frame.height > dimensions->height))
        std::abort();
    return 0;
}
