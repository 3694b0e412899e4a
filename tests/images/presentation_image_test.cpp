/*
 * Tests read_presentation_image, which reads an absolute path to a regular file and answers its
 * exact bytes as a base64 data URL typed by the content, not by the extension. Each refusal is one
 * fixed sentence for one step: path form, availability, file kind, byte size, recognised format,
 * supported format, valid header and frames, pixel count, and a file changed between looking and
 * opening. An optional callback argument lets the test make that change between the two steps.
 */
#include "images/presentation_image.h"

#include "image_fixtures.h"
#include "result_text.h"
#include "support/base64.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kivo::images;
using namespace kivo::testing;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Folds the answer or the error into one string, so a single comparison covers both and a wrong
// refusal prints its own text.
std::string answer_of(const fs::path& path)
{
    auto answer = read_presentation_image(path.string());
    return answer ? *answer : answer.error();
}

// Zero-fills a header up to a given file size to probe the byte bound: 3,000,000 bytes are
// accepted and 3,000,001 are refused.
std::string padded(std::string header, std::size_t size)
{
    header.resize(size, '\0');
    return header;
}

} // namespace

TEST(PresentationImage, AnswersTheExactBytesAsADataUrlOfTheDetectedType)
{
    TempDir dir;
    const std::string png = png_header(2, 3) + "trailing bytes stay"s;
    struct Case {
        std::string name;
        std::string bytes;
        std::string mime;
    };
    // large.png sits at the pixel bound: 8192 × 3906 = 31,997,952 pixels passes, while 8192 × 3907
    // = 32,006,144 gets kPresentationEmpty; 8192 is also the widest accepted, 8193 being invalid.
    const Case cases[] = {
        { "picture.jpg", png, "image/png" }, // the extension is ignored
        { "photo", jpeg_header(10, 20), "image/jpeg" },
        { "anim.gif", gif_header(5, 5), "image/gif" },
        { "honest.gif", gif_file({ 300, 200 }, { { 300, 200 } }), "image/gif" },
        { "still.webp", webp_vp8l(7, 9), "image/webp" },
        { "large.png", padded(png_header(8192, 3906), 3'000'000), "image/png" },
    };
    for (const auto& c : cases) {
        const fs::path path = dir.write(c.name, c.bytes);
        EXPECT_EQ(answer_of(path), "data:" + c.mime + ";base64," + kivo::support::encode_base64_standard(c.bytes))
            << c.name;
    }
}

TEST(PresentationImage, RefusesWithOneFixedSentencePerStep)
{
    TempDir dir;
    const fs::path good = dir.write("good.png", png_header(1, 1));
    fs::create_directories(dir / "folder");
    fs::create_symlink(good, dir / "link.png");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    struct Case {
        std::string path;
        std::string_view error;
    };
    // BMP, TIFF and AVIF are recognised but unsupported. For GIF and JPEG every frame's own size
    // is checked, so a 1 × 1 header or a small first frame cannot hide a larger frame. Zero width
    // or height counts as empty.
    const Case cases[] = {
        { "", kPresentationPathNotAbsolute },
        { "relative/good.png", kPresentationPathNotAbsolute },
        { "C:name.png", kPresentationPathNotAbsolute },
        { good.string() + "\0.txt"s, kPresentationPathNotAbsolute },
        { (dir / "absent.png").string(), kPresentationUnavailable },
        { (good / "below").string(), kPresentationUnavailable },
        { (dir / "folder").string(), kPresentationNotRegular },
        { (dir / "link.png").string(), kPresentationNotRegular },
        { (dir / "fifo").string(), kPresentationNotRegular },
        { dir.write("empty.png", "").string(), kPresentationSizeOutOfRange },
        { dir.write("big.png", padded(png_header(1, 1), 3'000'001)).string(), kPresentationSizeOutOfRange },
        { dir.write("notes.txt", "just some text").string(), kPresentationUnrecognized },
        { dir.write("pic.bmp", "BM\x36\x00\x00\x00"s).string(), kPresentationUnsupported },
        { dir.write("pic.tif", "II\x2A\x00"s).string(), kPresentationUnsupported },
        { dir.write("pic.avif",
                 "\x00\x00\x00\x1C"
                 "ftypavif"s)
                .string(),
            kPresentationUnsupported },
        { dir.write("cut.png", png_header(1, 1).substr(0, 20)).string(), kPresentationInvalid },
        { dir.write("wide.png", png_header(8193, 1)).string(), kPresentationInvalid },
        { dir.write("tall.gif", gif_header(1, 8193)).string(), kPresentationInvalid },
        // A frame that the header understates: the decoder takes the frame's size.
        { dir.write("understated.gif", gif_file({ 1, 1 }, { { 9000, 9000 } })).string(), kPresentationInvalid },
        { dir.write("wide-frame.gif", gif_file({ 1, 1 }, { { 8193, 1 } })).string(), kPresentationInvalid },
        { dir.write("many-frame.gif", gif_file({ 1, 1 }, { { 8192, 3907 } })).string(), kPresentationEmpty },
        { dir.write("second-frame.jpg",
                 "\xFF\xD8"s + jpeg_frame({ 30, 20 }) + jpeg_frame({ 65000, 65000 }) + jpeg_scan_to_end())
                .string(),
            kPresentationInvalid },
        { dir.write("hostile.jpg", "\xFF\xD8\xFF\xE0\x00\x00"s).string(), kPresentationInvalid },
        { dir.write("many.png", png_header(8192, 3907)).string(), kPresentationEmpty },
        { dir.write("zero.png", png_header(0, 10)).string(), kPresentationEmpty },
        { dir.write("zero.jpg", jpeg_header(10, 0)).string(), kPresentationEmpty },
    };
    // The "accepted" text stands in the compare when a case that should fail was accepted.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(read_presentation_image(c.path), "accepted"), c.error) << c.path;
}

TEST(PresentationImage, NeverOpensASocketOrDevice)
{
    TempDir dir;
    // A bound Unix socket and /dev/zero are both refused at the file-kind step as not regular.
    const fs::path socket_path = dir / "s";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof address.sun_path);
    ::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(error_of(read_presentation_image(socket_path.string()), ""), kPresentationNotRegular);
    ::close(listener);
    EXPECT_EQ(error_of(read_presentation_image("/dev/zero"), ""), kPresentationNotRegular);
}

TEST(PresentationImage, NoticesAFileSwappedBetweenLookingAndOpening)
{
    TempDir dir;
    const fs::path path = dir.write("slide.png", png_header(4, 4));
    const std::string same_size = png_header(5, 5);
    struct Case {
        std::string name;
        std::function<void()> swap;
        std::string_view error;
    };
    // The callback runs after the file is looked at and before it is opened. A same-size
    // replacement, a grown file and a folder in its place give kPresentationChanged, while a
    // removed file or a link in its place give kPresentationOpenFailed.
    const Case cases[] = {
        // Same size, another file: only the identity tells them apart.
        { "replaced", [&] { fs::rename(dir.write("new.png", same_size), path); }, kPresentationChanged },
        { "grown", [&] { dir.write("slide.png", png_header(4, 4) + "more"); }, kPresentationChanged },
        { "link",
            [&] {
                fs::remove(path);
                fs::create_symlink(dir / "other.png", path);
            },
            kPresentationOpenFailed },
        { "folder",
            [&] {
                fs::remove(path);
                fs::create_directory(path);
            },
            kPresentationChanged },
        { "gone", [&] { fs::remove(path); }, kPresentationOpenFailed },
    };
    // other.png exists, so the link case points at a real file and its refusal cannot come from a
    // missing target.
    dir.write("other.png", same_size);
    for (const auto& c : cases) {
        // remove_all clears whatever the previous swap left, a folder included, before a fresh 4 ×
        // 4 PNG is written in its place.
        fs::remove_all(path);
        dir.write("slide.png", png_header(4, 4));
        EXPECT_EQ(error_of(read_presentation_image(path.string(), c.swap), "accepted"), c.error) << c.name;
    }
}
