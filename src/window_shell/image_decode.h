#pragma once

#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kivo::window_shell {

// The largest encoded image a page may hand over, as bytes or as a file.
inline constexpr std::size_t kLargestEncodedImage = 32 * 1024 * 1024;
// 8 Mi pixels (one 4K screen): 32 MiB of RGBA, whose rgba answer the page can still take as JSON.
inline constexpr std::uint64_t kLargestImagePixels = 8 * 1024 * 1024;

struct ImageLimits {
    std::size_t max_bytes = kLargestEncodedImage;
    std::uint64_t max_pixels = kLargestImagePixels;
};

// An image a page holds: un-premultiplied RGBA, four bytes a pixel, rows without padding.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The image of raw RGBA bytes: fails unless they are exactly width * height * 4 bytes of an
// image that is not empty and within the pixel cap.
[[nodiscard]] Result<Image> image_from_rgba(
    std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, const ImageLimits& limits = {});

// Decodes a PNG, JPEG, GIF or WebP file held whole in `bytes`. The bytes are capped, and the size
// the header declares is checked against the pixel cap before any decoder sees them; every other
// format is refused. A truncated or malformed file fails; nothing is answered from part of one.
[[nodiscard]] Result<Image> decode_image(std::string_view bytes, const ImageLimits& limits = {});

// The decoding step alone, with GdkPixbuf's loader of `loader_type` ("png", "jpeg", ...): the size
// the decoder reads is checked against the pixel cap before it allocates any pixel.
[[nodiscard]] Result<Image> decode_image_with_loader(
    std::string_view loader_type, std::string_view bytes, const ImageLimits& limits = {});

} // namespace kivo::window_shell
