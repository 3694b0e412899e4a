// The page's image decoding on arbitrary bytes: whatever is answered is an image within the caps
// whose RGBA holds exactly four bytes a pixel.
#include "window_shell/image_decode.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Small caps keep each run short; the checks are the same at any size.
    const kivo::window_shell::ImageLimits limits { .max_bytes = 256 * 1024, .max_pixels = 64 * 1024 };
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto image = kivo::window_shell::decode_image(bytes, limits);
    if (!image)
        return 0;
    const std::uint64_t pixels = std::uint64_t { image->width } * image->height;
    if (pixels == 0 || pixels > limits.max_pixels || image->rgba.size() != pixels * 4)
        std::abort();
    return 0;
}
