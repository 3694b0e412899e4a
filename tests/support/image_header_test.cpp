/*
 * Checks image header handling. detect_image_format classifies input by its leading bytes alone.
 * read_image_dimensions reads width and height for PNG, JPEG, GIF and WebP, taking the largest
 * side across all frames, and refuses truncated, malformed or oversized headers. check_image_end
 * reports whether the data reaches its end marker by following length fields. Headers come from
 * the image_fixtures builders, with hand-written bytes where a single field matters.
 */
#include "support/image_header.h"

#include "image_fixtures.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace kivo::support;
using namespace kivo::testing;
using namespace std::string_literals;

TEST(ImageSignature, IsToldByTheLeadingBytesAlone)
{
    // A signature must be present in full: a shortened prefix, a near miss and empty input all
    // give nullopt. A RIFF container counts as WebP only with the WEBP tag after its size field.
    const std::pair<std::string, std::optional<ImageFormat>> cases[] = {
        { png_header(1, 1), ImageFormat::Png },
        { "\xFF\xD8\xFF\xE0"s, ImageFormat::Jpeg },
        { "GIF87a"s, ImageFormat::Gif },
        { "GIF89a"s, ImageFormat::Gif },
        { "RIFF\x01\x02\x03\x04WEBPVP8 "s, ImageFormat::Webp },
        { "MM\x00\x2A"s, ImageFormat::Tiff },
        { "II\x2A\x00"s, ImageFormat::Tiff },
        { "DDS |"s, ImageFormat::Dds },
        { "BM\x36\x00"s, ImageFormat::Bmp },
        { "\x00\x00\x01\x00\x01\x00"s, ImageFormat::Ico },
        { "#?RADIANCE\n"s, ImageFormat::RadianceHdr },
        { "\x00\x00\x00\x1C"
          "ftypavif"s,
            ImageFormat::Avif },
        { "\x76\x2F\x31\x01"s, ImageFormat::OpenExr },
        { "qoif"s, ImageFormat::Qoi },
        { "P1\n"s, ImageFormat::Pnm },
        { "P7\n"s, ImageFormat::Pnm },
        { "farbfeld"s, ImageFormat::Farbfeld },
        { "P8"s, std::nullopt },
        { "DDS"s, std::nullopt },
        { "RIFF\x01\x02\x03\x04WAVE"s, std::nullopt },
        { "GIF88a"s, std::nullopt },
        { "\x89PNG\r\n\x1a"s, std::nullopt },
        { "hello, world"s, std::nullopt },
        { ""s, std::nullopt },
    };
    for (const auto& [bytes, format] : cases)
        EXPECT_EQ(detect_image_format(bytes), format) << bytes;
}

TEST(ImageHeader, ReadsTheDimensionsOfEachShownFormat)
{
    struct Case {
        ImageFormat format;
        std::string bytes;
        std::uint32_t width;
        std::uint32_t height;
    };
    // A side of 8192 is accepted, and later cases refuse 8193. A width of 0 is accepted for PNG.
    const Case cases[] = {
        { ImageFormat::Png, png_header(8192, 3906), 8192, 3906 },
        { ImageFormat::Png, png_header(0, 7), 0, 7 },
        { ImageFormat::Jpeg, jpeg_header(640, 480), 640, 480 },
        { ImageFormat::Jpeg, jpeg_header(3, 5, 0xC2), 3, 5 }, // progressive
        { ImageFormat::Jpeg, jpeg_header(3, 5, 0xCF), 3, 5 },
        { ImageFormat::Gif, gif_header(300, 200), 300, 200 },
        { ImageFormat::Webp, webp_vp8(4000, 3000), 4000, 3000 },
        { ImageFormat::Webp, webp_vp8l(1, 16384 / 2), 1, 8192 },
        { ImageFormat::Webp, webp_vp8x(8192, 1), 8192, 1 },
    };
    for (const auto& c : cases) {
        auto dimensions = read_image_dimensions(c.format, c.bytes);
        ASSERT_TRUE(dimensions) << static_cast<int>(c.format) << ": " << dimensions.error();
        EXPECT_EQ(dimensions->width, c.width);
        EXPECT_EQ(dimensions->height, c.height);
    }
}

TEST(ImageHeader, JpegSkipsFillBytesAndStandaloneMarkersBeforeTheFrame)
{
    // The parser skips fill bytes, markers with no length and length-carrying segments before the
    // frame. Two segments have bodies shaped like 1 by 1 frames and must not be taken as frames.
    // The final frame, reached after a fill byte, gives 32 by 16.
    std::string jpeg = "\xFF\xD8"s + "\xFF\xFF\xFF\xD0"s + "\xFF\x01"s
        + "\xFF\xFE\x00\x05"
          "abc"s
        + "\xFF\xC4\x00\x02"s
        // JPG and DAC look like frame headers of 1 by 1 pixels; they are not frames.
        + "\xFF\xC8\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00"s
        + "\xFF\xCC\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00"s + "\xFF\xFF\xC1\x00\x08\x08\x00\x10\x00\x20\x01"s;
    auto dimensions = read_image_dimensions(ImageFormat::Jpeg, jpeg);
    ASSERT_TRUE(dimensions) << dimensions.error();
    EXPECT_EQ(dimensions->width, 32u);
    EXPECT_EQ(dimensions->height, 16u);
}

TEST(ImageHeader, CountsTheLargestSideOfEveryGifFrameAndJpegFrameHeader)
{
    const std::string soi = "\xFF\xD8"s;
    const std::string scan = jpeg_scan_to_end().substr(0, 17); // without its EOI
    const struct {
        ImageFormat format;
        std::string bytes;
        std::uint32_t width;
        std::uint32_t height;
    } cases[] = {
        { ImageFormat::Gif, gif_file({ 300, 200 }, { { 300, 200 } }), 300, 200 },
        { ImageFormat::Gif, gif_file({ 1, 1 }, { { 8000, 2 } }), 8000, 2 },
        { ImageFormat::Gif, gif_file({ 10, 10 }, { { 5, 5 }, { 20, 3 }, { 4, 30 } }), 20, 30 },
        // A frame cut short still counts by its descriptor.
        { ImageFormat::Gif, gif_file({ 1, 1 }, { { 7, 9 } }).substr(0, 26), 7, 9 },
        { ImageFormat::Jpeg, soi + jpeg_frame({ 30, 20 }) + jpeg_frame({ 60, 10 }) + jpeg_scan_to_end(), 60, 20 },
        // Past the first scan, and in an image appended after EOI.
        { ImageFormat::Jpeg, soi + jpeg_frame({ 30, 20 }) + scan + jpeg_frame({ 31, 21 }) + jpeg_scan_to_end(), 31,
            21 },
        { ImageFormat::Jpeg, soi + jpeg_frame({ 30, 20 }) + jpeg_scan_to_end() + soi + jpeg_frame({ 9, 99 }), 30, 99 },
        // Bytes after EOI that start no image are not read, nor a scan's data that runs to the end.
        { ImageFormat::Jpeg, soi + jpeg_frame({ 30, 20 }) + jpeg_scan_to_end() + "junk\xFF\xC0"s, 30, 20 },
        { ImageFormat::Jpeg, soi + jpeg_frame({ 30, 20 }) + jpeg_scan_to_end().substr(0, 16), 30, 20 },
    };
    for (std::size_t index = 0; const auto& c : cases) {
        auto dimensions = read_image_dimensions(c.format, c.bytes);
        ASSERT_TRUE(dimensions) << "case " << index << ": " << dimensions.error();
        EXPECT_EQ(dimensions->width, c.width) << "case " << index;
        EXPECT_EQ(dimensions->height, c.height) << "case " << index;
        ++index;
    }
}

TEST(ImageHeader, RefusesHostileAndTruncatedHeaders)
{
    // Each mutation changes one field of an otherwise valid fixture, so any refusal comes from
    // that field alone.
    std::string png_long_ihdr = png_header(1, 1);
    png_long_ihdr[11] = 14;
    std::string png_other_chunk = png_header(1, 1);
    png_other_chunk.replace(12, 4, "IDAT");
    std::string vp8_no_start_code = webp_vp8(4, 4);
    vp8_no_start_code[23] = 0;
    std::string vp8_inter_frame = webp_vp8(4, 4);
    vp8_inter_frame[20] |= 1;
    std::string vp8l_version = webp_vp8l(4, 4);
    vp8l_version[24] = static_cast<char>(0x20);
    std::string webp_short_container = webp_vp8x(4, 4);
    webp_short_container[4] = 4;
    std::string webp_huge_chunk = webp_vp8x(4, 4);
    webp_huge_chunk.replace(16, 4, "\xFF\xFF\xFF\xFF"s);

    // The refusals cover truncated input, segment lengths of 0 or 1, lengths that run past the
    // buffer, frames that are too short or cut off, a scan before any frame, and an end with no
    // frame. Any frame with a side over 8192 is also refused, even after a scan or in an appended
    // image. Further cases alter WebP start codes, versions and container sizes, and include a
    // bare BMP start.
    const std::pair<ImageFormat, std::string> cases[] = {
        { ImageFormat::Png, png_header(1, 1).substr(0, 28) },
        { ImageFormat::Png, png_long_ihdr },
        { ImageFormat::Png, png_other_chunk },
        { ImageFormat::Png, png_header(8193, 1) },
        { ImageFormat::Png, png_header(0xFFFFFFFF, 0xFFFFFFFF) },
        { ImageFormat::Jpeg, "\xFF\xD8"s },
        { ImageFormat::Jpeg, "\xFF\xD8\xFF"s },
        { ImageFormat::Jpeg, "\xFF\xD8\xFF\xE0\x00"s },
        { ImageFormat::Jpeg, "\xFF\xD8\xFF\xE0\x00\x00"s }, // length 0
        { ImageFormat::Jpeg, "\xFF\xD8\xFF\xE0\x00\x01"s }, // length 1
        { ImageFormat::Jpeg, "\xFF\xD8\xFF\xE0\xFF\xFF\x00"s }, // past the buffer
        { ImageFormat::Jpeg, "\xFF\xD8\xFF\xC0\x00\x07\x08\x00\x10\x00\x20"s }, // frame too short
        { ImageFormat::Jpeg, "\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x10"s }, // frame cut off
        { ImageFormat::Jpeg, "\xFF\xD8\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00"s }, // scan before frame
        { ImageFormat::Jpeg, "\xFF\xD8\xFF\xD9"s },
        { ImageFormat::Jpeg, "\xFF\xD8\x00\xFF\xC0"s },
        { ImageFormat::Jpeg, "\xFF\xD8\xFF\x00"s },
        { ImageFormat::Jpeg, jpeg_header(9000, 10) },
        { ImageFormat::Gif, "GIF89a\x01\x00\x01"s },
        { ImageFormat::Gif, gif_header(1, 8193) },
        { ImageFormat::Gif, gif_file({ 1, 1 }, { { 9000, 9000 } }) },
        { ImageFormat::Gif, gif_file({ 1, 1 }, { { 1, 1 }, { 8193, 1 } }) },
        { ImageFormat::Jpeg, "\xFF\xD8"s + jpeg_frame({ 30, 20 }) + jpeg_frame({ 65000, 65000 }) + jpeg_scan_to_end() },
        { ImageFormat::Jpeg,
            "\xFF\xD8"s + jpeg_frame({ 30, 20 }) + jpeg_scan_to_end().substr(0, 17) + jpeg_frame({ 1, 8193 }) },
        { ImageFormat::Jpeg,
            "\xFF\xD8"s + jpeg_frame({ 30, 20 }) + jpeg_scan_to_end() + "\xFF\xD8"s + jpeg_frame({ 1, 8193 }) },
        { ImageFormat::Webp, webp_vp8(4, 4).substr(0, 29) },
        { ImageFormat::Webp, vp8_no_start_code },
        { ImageFormat::Webp, vp8_inter_frame },
        { ImageFormat::Webp, webp_vp8l(4, 4).substr(0, 24) },
        { ImageFormat::Webp, vp8l_version },
        { ImageFormat::Webp, webp_vp8l(8193, 1) },
        { ImageFormat::Webp, webp_vp8x(16'777'216, 1) },
        { ImageFormat::Webp, webp_short_container },
        { ImageFormat::Webp, webp_huge_chunk },
        { ImageFormat::Webp, webp_file("ALPH", "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"s) },
        { ImageFormat::Bmp, "BM\x36\x00\x00\x00\x00\x00"s },
    };
    int index = 0;
    for (const auto& [format, bytes] : cases) {
        // Every case must yield an error, not dimensions.
        EXPECT_FALSE(read_image_dimensions(format, bytes)) << "case " << index;
        ++index;
    }
}

TEST(ImageEnd, IsTheEndMarkerReachedThroughTheLengthsAlone)
{
    // The IDAT chunk carries a zero CRC and still passes, which shows that the end check only
    // follows chunk lengths to reach IEND.
    const std::string iend = "\x00\x00\x00\x00IEND\xAE\x42\x60\x82"s;
    const std::string idat = "\x00\x00\x00\x03IDAT\x01\x02\x03\x00\x00\x00\x00"s;
    // A thumbnail's EOI inside an APP1 segment ends no scan.
    const std::string jpeg_head = "\xFF\xD8\xFF\xE1\x00\x06\xFF\xD9\xFF\xD9"s + jpeg_header(8, 8).substr(8, 13)
        + "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00"s;
    // Scan data with a stuffed FF 00 and a restart marker, neither of which ends the scan; only
    // the following EOI does.
    const std::string scan = "\x12\xFF\x00\x34\xFF\xD0\x56"s;
    const struct {
        ImageFormat format;
        std::string bytes;
        bool whole;
    } cases[] = {
        { ImageFormat::Png, png_header(1, 1) + idat + iend, true },
        { ImageFormat::Png, png_header(1, 1) + idat, false },
        { ImageFormat::Png, png_header(1, 1) + idat + iend.substr(0, 11), false },
        // A length that runs past the end hides any IEND behind it.
        { ImageFormat::Png, png_header(1, 1) + "\x7F\xFF\xFF\xFFIDAT"s + iend, false },
        { ImageFormat::Jpeg, jpeg_head + scan + "\xFF\xD9"s, true },
        { ImageFormat::Jpeg, jpeg_head + scan, false },
        { ImageFormat::Jpeg, jpeg_header(8, 8), false },
        { ImageFormat::Jpeg, jpeg_head.substr(0, 20), false },
        { ImageFormat::Gif, gif_header(1, 1), true },
    };
    // Only whether a value is returned matters here, not its content.
    for (std::size_t index = 0; const auto& [format, bytes, whole] : cases) {
        EXPECT_EQ(check_image_end(format, bytes).has_value(), whole) << "case " << index;
        ++index;
    }
}
