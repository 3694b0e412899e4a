#pragma once

#include "support/result.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::support {

// The formats told by an image file's leading bytes. The first four have a header reader; the rest
// are recognised only to be refused as unsupported.
enum class ImageFormat { Png, Jpeg, Gif, Webp, Tiff, Dds, Bmp, Ico, RadianceHdr, Avif, OpenExr, Qoi, Pnm, Farbfeld };

// The format whose signature starts the bytes; none when no known signature does.
[[nodiscard]] std::optional<ImageFormat> detect_image_format(std::string_view bytes);

// The shown formats' MIME types; none for the refused ones.
[[nodiscard]] std::optional<std::string_view> image_mime_type(ImageFormat format);

struct ImageDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct HeaderLimits {
    std::uint32_t max_side = 8192;
};

// Width and height from the header of a PNG, JPEG, GIF or WebP image held whole in `bytes`. A JPEG
// answers the largest side of each way among all its frame headers, a GIF among its logical screen
// and all its image descriptors: a decoder sizes its buffers by those, whatever the first header says.
// Only headers are parsed: no pixel is decoded and nothing is allocated from a declared size,
// so the memory used does not depend on the image. Every length is checked against the buffer;
// a truncated or malformed header, another format, or a side above the limit fails. A side of
// 0 is answered as it stands (the caller decides what an empty image means).
[[nodiscard]] Result<ImageDimensions> read_image_dimensions(
    ImageFormat format, std::string_view bytes, HeaderLimits limits = {});

// Whether a PNG or JPEG file held in `bytes` reaches its end marker (PNG's IEND chunk, JPEG's EOI
// after the first scan), walking only the chunk and segment lengths. Decoders of these formats
// answer a cut-off file as a whole image with the rest filled in, so a caller that wants only whole
// images asks here. Other formats pass: their decoders report a short file themselves.
[[nodiscard]] Status check_image_end(ImageFormat format, std::string_view bytes);

// The frame with the most pixels among the image descriptors of a GIF file, walking its blocks as
// far as they are whole; 0 x 0 when there is none. A frame may declare more than the logical
// screen, and a decoder allocates what the frame declares.
[[nodiscard]] ImageDimensions largest_gif_frame(std::string_view bytes);

} // namespace kivo::support
