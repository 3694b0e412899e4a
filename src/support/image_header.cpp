#include "support/image_header.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

namespace kivo::support {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n"sv;

std::uint32_t byte_at(std::string_view bytes, std::size_t at)
{
    return static_cast<unsigned char>(bytes[at]);
}

std::uint32_t big_endian16(std::string_view bytes, std::size_t at)
{
    return byte_at(bytes, at) << 8 | byte_at(bytes, at + 1);
}

std::uint32_t big_endian32(std::string_view bytes, std::size_t at)
{
    return big_endian16(bytes, at) << 16 | big_endian16(bytes, at + 2);
}

std::uint32_t little_endian16(std::string_view bytes, std::size_t at)
{
    return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8;
}

std::uint32_t little_endian24(std::string_view bytes, std::size_t at)
{
    return little_endian16(bytes, at) | byte_at(bytes, at + 2) << 16;
}

std::uint32_t little_endian32(std::string_view bytes, std::size_t at)
{
    return little_endian16(bytes, at) | little_endian16(bytes, at + 2) << 16;
}

Result<ImageDimensions> png_dimensions(std::string_view bytes)
{
    // Signature, then the first chunk, which must be IHDR with its 13 bytes of data.
    if (bytes.size() < kPngSignature.size() + 8 + 13 || !bytes.starts_with(kPngSignature))
        return fail("PNG header is truncated");
    if (big_endian32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR")
        return fail("PNG does not start with a 13-byte IHDR chunk");
    const std::uint32_t width = big_endian32(bytes, 16);
    const std::uint32_t height = big_endian32(bytes, 20);
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        return fail("PNG dimensions are out of range");
    return ImageDimensions { width, height };
}

// SOF0 to SOF15 less DHT (C4), JPG (C8) and DAC (CC), which share the range but are no frames.
bool is_start_of_frame(std::uint32_t marker)
{
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Neither a fill byte, a stuffed zero nor a restart marker: what ends a scan's entropy-coded data.
bool ends_entropy_data(std::uint32_t next)
{
    return next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7);
}

// Every frame header in the file counts, the largest side of each way: a decoder that meets a second
// frame (before the scan, after it, or in an image appended after EOI) sizes its buffers by that one.
Result<ImageDimensions> jpeg_dimensions(std::string_view bytes)
{
    if (bytes.size() < 2 || byte_at(bytes, 0) != 0xFF || byte_at(bytes, 1) != 0xD8)
        return fail("JPEG does not start with SOI");
    std::optional<ImageDimensions> largest;
    // Before the first frame a malformed file is refused; past it, the walk ends where the file stops
    // making sense, as a decoder's does.
    auto stop = [&](std::string_view why) -> Result<ImageDimensions> {
        if (largest)
            return *largest;
        return fail(why);
    };
    std::size_t at = 2;
    for (;;) {
        if (at >= bytes.size() || byte_at(bytes, at) != 0xFF)
            return stop("JPEG marker expected");
        // Any number of FF fill bytes may stand before the marker code.
        while (at < bytes.size() && byte_at(bytes, at) == 0xFF)
            ++at;
        if (at >= bytes.size())
            return stop("JPEG ends inside a marker");
        const std::uint32_t marker = byte_at(bytes, at++);
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            continue; // RSTn and TEM stand alone, without a length
        if (marker == 0xD9 && largest) {
            // Another image may be appended right after this one's end.
            if (bytes.size() - at >= 2 && byte_at(bytes, at) == 0xFF && byte_at(bytes, at + 1) == 0xD8) {
                at += 2;
                continue;
            }
            return *largest;
        }
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9)
            return stop("JPEG has no frame header");
        if (marker == 0xDA && !largest)
            return fail("JPEG scan starts before its frame header");
        if (at + 2 > bytes.size())
            return stop("JPEG segment length is truncated");
        const std::uint32_t length = big_endian16(bytes, at);
        if (length < 2 || at + length > bytes.size())
            return stop("JPEG segment length is out of range");
        if (is_start_of_frame(marker)) {
            // Precision (1), height (2), width (2), component count (1).
            if (length < 8)
                return stop("JPEG frame header is truncated");
            const ImageDimensions frame { big_endian16(bytes, at + 5), big_endian16(bytes, at + 3) };
            largest = largest
                ? ImageDimensions { std::max(largest->width, frame.width), std::max(largest->height, frame.height) }
                : frame;
        }
        at += length;
        if (marker == 0xDA) {
            while (at + 1 < bytes.size() && !(byte_at(bytes, at) == 0xFF && ends_entropy_data(byte_at(bytes, at + 1))))
                ++at;
            if (at + 1 >= bytes.size())
                return *largest;
        }
    }
}

// Past the data sub-blocks that start at `at`: none when they run past the end.
std::optional<std::size_t> skip_gif_sub_blocks(std::string_view bytes, std::size_t at)
{
    while (at < bytes.size()) {
        const std::size_t length = byte_at(bytes, at++);
        if (length == 0)
            return at;
        at += length;
    }
    return std::nullopt;
}

// The size of a colour table that the packed field's top bit announces.
std::size_t gif_colour_table(std::uint32_t packed)
{
    return (packed & 0x80) != 0 ? std::size_t { 3 } << ((packed & 7) + 1) : 0;
}

// Calls `frame` with the size of each image descriptor, walking the blocks as far as they are whole.
template <typename OnFrame> void walk_gif_frames(std::string_view bytes, OnFrame frame)
{
    if (bytes.size() < 13 || !(bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")))
        return;
    std::optional<std::size_t> at = 13 + gif_colour_table(byte_at(bytes, 10));
    while (at && *at < bytes.size()) {
        const std::uint32_t block = byte_at(bytes, (*at)++);
        if (block == 0x21) {
            // Extension: its label, then sub-blocks.
            at = skip_gif_sub_blocks(bytes, *at + 1);
        } else if (block == 0x2C) {
            // Image descriptor: left, top, width, height (2 bytes each), packed field.
            if (bytes.size() - *at < 9)
                break;
            frame(ImageDimensions { little_endian16(bytes, *at + 4), little_endian16(bytes, *at + 6) });
            // The local colour table, then the LZW code size and the data sub-blocks.
            at = skip_gif_sub_blocks(bytes, *at + 9 + gif_colour_table(byte_at(bytes, *at + 8)) + 1);
        } else {
            break; // the trailer, or a block no decoder takes
        }
    }
}

// The logical screen and every frame: a frame may declare more than the screen, and a decoder
// allocates what the frame declares, so the largest side of each way counts.
Result<ImageDimensions> gif_dimensions(std::string_view bytes)
{
    if (bytes.size() < 10 || !(bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")))
        return fail("GIF header is truncated");
    ImageDimensions largest { little_endian16(bytes, 6), little_endian16(bytes, 8) };
    walk_gif_frames(bytes, [&](ImageDimensions frame) {
        largest.width = std::max(largest.width, frame.width);
        largest.height = std::max(largest.height, frame.height);
    });
    return largest;
}

Result<ImageDimensions> webp_dimensions(std::string_view bytes)
{
    if (bytes.size() < 20 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WEBP")
        return fail("WebP header is truncated");
    const std::uint64_t riff_size = little_endian32(bytes, 4);
    const std::string_view chunk = bytes.substr(12, 4);
    const std::uint64_t chunk_size = little_endian32(bytes, 16);
    // The first chunk lies inside the RIFF payload ("WEBP" and the chunk header included).
    if (chunk_size + 12 > riff_size)
        return fail("WebP chunk exceeds its container");
    const std::string_view data = bytes.substr(20);
    auto need = [&](std::size_t count) { return chunk_size >= count && data.size() >= count; };

    if (chunk == "VP8 ") {
        // Frame tag (3 bytes, key frame when bit 0 is clear), start code, 14-bit sizes.
        if (!need(10))
            return fail("VP8 header is truncated");
        if ((byte_at(data, 0) & 1) != 0)
            return fail("VP8 data does not start with a key frame");
        if (byte_at(data, 3) != 0x9D || byte_at(data, 4) != 0x01 || byte_at(data, 5) != 0x2A)
            return fail("VP8 start code is missing");
        return ImageDimensions { little_endian16(data, 6) & 0x3FFF, little_endian16(data, 8) & 0x3FFF };
    }
    if (chunk == "VP8L") {
        // Signature 0x2F, then width - 1 and height - 1 in 14 bits each, alpha, a 3-bit version 0.
        if (!need(5))
            return fail("VP8L header is truncated");
        if (byte_at(data, 0) != 0x2F)
            return fail("VP8L signature is missing");
        const std::uint32_t bits = little_endian32(data, 1);
        if ((bits >> 29) != 0)
            return fail("VP8L version is not 0");
        return ImageDimensions { (bits & 0x3FFF) + 1, (bits >> 14 & 0x3FFF) + 1 };
    }
    if (chunk == "VP8X") {
        // Flags (1), reserved (3), canvas width - 1 and height - 1 in 24 bits each.
        if (!need(10))
            return fail("VP8X header is truncated");
        return ImageDimensions { little_endian24(data, 4) + 1, little_endian24(data, 7) + 1 };
    }
    return fail("WebP starts with an unknown chunk");
}

Status png_end(std::string_view bytes)
{
    if (!bytes.starts_with(kPngSignature))
        return fail("PNG signature is missing");
    std::size_t at = kPngSignature.size();
    // Length, type, data, CRC.
    while (bytes.size() - at >= 12) {
        const std::uint64_t length = big_endian32(bytes, at);
        if (length > 0x7FFFFFFF || length + 12 > bytes.size() - at)
            break;
        if (bytes.substr(at + 4, 4) == "IEND")
            return {};
        at += length + 12;
    }
    return fail("PNG ends before its IEND chunk");
}

Status jpeg_end(std::string_view bytes)
{
    if (bytes.size() < 2 || byte_at(bytes, 0) != 0xFF || byte_at(bytes, 1) != 0xD8)
        return fail("JPEG does not start with SOI");
    std::size_t at = 2;
    for (;;) {
        if (at >= bytes.size() || byte_at(bytes, at) != 0xFF)
            return fail("JPEG ends before its first scan");
        while (at < bytes.size() && byte_at(bytes, at) == 0xFF)
            ++at;
        if (at >= bytes.size())
            return fail("JPEG ends before its first scan");
        const std::uint32_t marker = byte_at(bytes, at++);
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            continue;
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || at + 2 > bytes.size())
            return fail("JPEG ends before its first scan");
        const std::uint32_t length = big_endian16(bytes, at);
        if (length < 2 || at + length > bytes.size())
            return fail("JPEG ends before its first scan");
        at += length;
        if (marker == 0xDA)
            break;
    }
    // Inside entropy-coded data a 0xFF byte is followed by 0x00 or a restart marker, so the first
    // FF D9 after the scan header is the end of the image.
    if (bytes.find("\xFF\xD9"sv, at) == std::string_view::npos)
        return fail("JPEG ends before its EOI marker");
    return {};
}

} // namespace

std::optional<ImageFormat> detect_image_format(std::string_view bytes)
{
    struct Signature {
        std::string_view lead;
        ImageFormat format;
    };
    static constexpr std::array kSignatures = {
        Signature { kPngSignature, ImageFormat::Png },
        Signature { "\xFF\xD8\xFF"sv, ImageFormat::Jpeg },
        Signature { "GIF89a"sv, ImageFormat::Gif },
        Signature { "GIF87a"sv, ImageFormat::Gif },
        Signature { "MM\x00\x2A"sv, ImageFormat::Tiff },
        Signature { "II\x2A\x00"sv, ImageFormat::Tiff },
        Signature { "DDS "sv, ImageFormat::Dds },
        Signature { "BM"sv, ImageFormat::Bmp },
        Signature { "\x00\x00\x01\x00"sv, ImageFormat::Ico },
        Signature { "#?RADIANCE"sv, ImageFormat::RadianceHdr },
        Signature { "\x76\x2F\x31\x01"sv, ImageFormat::OpenExr },
        Signature { "qoif"sv, ImageFormat::Qoi },
        Signature { "farbfeld"sv, ImageFormat::Farbfeld },
    };
    for (const auto& signature : kSignatures)
        if (bytes.starts_with(signature.lead))
            return signature.format;
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return ImageFormat::Webp;
    if (bytes.size() >= 12 && bytes.substr(4, 8) == "ftypavif")
        return ImageFormat::Avif;
    if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7')
        return ImageFormat::Pnm;
    return std::nullopt;
}

std::optional<std::string_view> image_mime_type(ImageFormat format)
{
    switch (format) {
    case ImageFormat::Png:
        return "image/png";
    case ImageFormat::Jpeg:
        return "image/jpeg";
    case ImageFormat::Gif:
        return "image/gif";
    case ImageFormat::Webp:
        return "image/webp";
    default:
        return std::nullopt;
    }
}

Result<ImageDimensions> read_image_dimensions(ImageFormat format, std::string_view bytes, HeaderLimits limits)
{
    Result<ImageDimensions> dimensions = fail("unsupported image format");
    switch (format) {
    case ImageFormat::Png:
        dimensions = png_dimensions(bytes);
        break;
    case ImageFormat::Jpeg:
        dimensions = jpeg_dimensions(bytes);
        break;
    case ImageFormat::Gif:
        dimensions = gif_dimensions(bytes);
        break;
    case ImageFormat::Webp:
        dimensions = webp_dimensions(bytes);
        break;
    default:
        break;
    }
    if (dimensions && (dimensions->width > limits.max_side || dimensions->height > limits.max_side))
        return fail("image dimensions exceed the limit");
    return dimensions;
}

ImageDimensions largest_gif_frame(std::string_view bytes)
{
    ImageDimensions largest;
    walk_gif_frames(bytes, [&](ImageDimensions frame) {
        if (std::uint64_t { frame.width } * frame.height > std::uint64_t { largest.width } * largest.height)
            largest = frame;
    });
    return largest;
}

Status check_image_end(ImageFormat format, std::string_view bytes)
{
    switch (format) {
    case ImageFormat::Png:
        return png_end(bytes);
    case ImageFormat::Jpeg:
        return jpeg_end(bytes);
    default:
        return {};
    }
}

} // namespace kivo::support
