#pragma once

// Header-only image files: the reader looks at nothing past the header.

#include <cstdint>
#include <initializer_list>
#include <string>

namespace kivo::testing {

inline void put_big_endian32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>(value >> shift & 0xFF);
}

inline void put_little_endian(std::string& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

// Signature and an 8-bit RGBA IHDR chunk (CRC left zero).
inline std::string png_header(std::uint32_t width, std::uint32_t height)
{
    std::string png("\x89PNG\r\n\x1a\n", 8);
    put_big_endian32(png, 13);
    png += "IHDR";
    put_big_endian32(png, width);
    put_big_endian32(png, height);
    png += std::string("\x08\x06\x00\x00\x00", 5);
    put_big_endian32(png, 0);
    return png;
}

// SOI, an APP0 segment, a baseline frame header, then EOI.
inline std::string jpeg_header(std::uint32_t width, std::uint32_t height, unsigned char frame = 0xC0)
{
    std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x4A\x46", 8);
    jpeg += static_cast<char>(0xFF);
    jpeg += static_cast<char>(frame);
    jpeg += std::string("\x00\x0B\x08", 3);
    jpeg += static_cast<char>(height >> 8);
    jpeg += static_cast<char>(height & 0xFF);
    jpeg += static_cast<char>(width >> 8);
    jpeg += static_cast<char>(width & 0xFF);
    jpeg += std::string("\x01\x01\x11\x00\xFF\xD9", 6);
    return jpeg;
}

inline std::string gif_header(std::uint32_t width, std::uint32_t height)
{
    std::string gif = "GIF89a";
    put_little_endian(gif, width, 2);
    put_little_endian(gif, height, 2);
    gif += std::string("\x00\x00\x00", 3);
    return gif;
}

struct Size {
    std::uint32_t width;
    std::uint32_t height;
};

// A GIF whose logical screen is `screen`, with one frame of each size in `frames` (each an LZW clear
// and end code, so a decoder takes it), then the trailer.
inline std::string gif_file(Size screen, std::initializer_list<Size> frames)
{
    std::string gif = gif_header(screen.width, screen.height);
    for (const auto& frame : frames) {
        gif += '\x2C';
        put_little_endian(gif, 0, 4);
        put_little_endian(gif, frame.width, 2);
        put_little_endian(gif, frame.height, 2);
        gif += std::string("\x00\x02\x01\x2C\x00", 5);
    }
    return gif + "\x3B";
}

// A baseline frame header segment.
inline std::string jpeg_frame(Size size)
{
    std::string frame("\xFF\xC0\x00\x0B\x08", 5);
    frame += static_cast<char>(size.height >> 8);
    frame += static_cast<char>(size.height & 0xFF);
    frame += static_cast<char>(size.width >> 8);
    frame += static_cast<char>(size.width & 0xFF);
    return frame + std::string("\x01\x01\x11\x00", 4);
}

// A scan header and entropy-coded data holding a stuffed FF and a restart marker, then EOI.
inline std::string jpeg_scan_to_end()
{
    return std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00"
                       "\x12\xFF\x00\x34\xFF\xD0\x56\xFF\xD9",
        19);
}

// RIFF container with one chunk of the given kind and payload.
inline std::string webp_file(const std::string& chunk, const std::string& payload)
{
    std::string webp = "RIFF";
    put_little_endian(webp, static_cast<std::uint32_t>(4 + 8 + payload.size()), 4);
    webp += "WEBP" + chunk;
    put_little_endian(webp, static_cast<std::uint32_t>(payload.size()), 4);
    return webp + payload;
}

inline std::string webp_vp8x(std::uint32_t width, std::uint32_t height)
{
    std::string payload(4, '\0');
    put_little_endian(payload, width - 1, 3);
    put_little_endian(payload, height - 1, 3);
    return webp_file("VP8X", payload);
}

inline std::string webp_vp8l(std::uint32_t width, std::uint32_t height)
{
    std::string payload = "\x2F";
    put_little_endian(payload, (width - 1) | (height - 1) << 14, 4);
    return webp_file("VP8L", payload);
}

inline std::string webp_vp8(std::uint32_t width, std::uint32_t height)
{
    std::string payload("\x10\x02\x00\x9D\x01\x2A", 6);
    put_little_endian(payload, width, 2);
    put_little_endian(payload, height, 2);
    return webp_file("VP8 ", payload);
}

} // namespace kivo::testing
