/*
 * Exercises the image command group through a headless app with windows main and second, and calls
 * decode_image and decode_image_with_loader directly. Each call is built as a function of the
 * answers so far, so a later call can use the rid an earlier answer returned. Test images come
 * from GdkPixbuf with a formula colour per pixel. The PNG, JPEG and GIF helpers rewrite header
 * fields so that a few hundred bytes declare a huge size. Tests cover resource lifetime, RGBA
 * checks, decoding, size and format refusals, path rules, caps and window ownership.
 */
#include "context/app_context.h"
#include "temp_dir.h"
#include "window_shell/builder.h"
#include "window_shell/group_commands.h"
#include "window_shell/headless/headless_backend.h"
#include "window_shell/image_group.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <array>
#include <cstring>

using namespace kivo::window_shell;
using kivo::window_shell::headless::CallAnswer;
using kivo::window_shell::headless::SimulatedCall;
using Json = nlohmann::json;

namespace {

// Serves the image group again under other caps; plug-ins add their handlers after the core's.
class ImageLimitsPlugin final : public Plugin {
public:
    // Keeps the caps that add_image_group receives when the app asks this plug-in for its group
    // commands.
    explicit ImageLimitsPlugin(ImageLimits limits)
        : m_limits(limits)
    {
    }
    std::string_view name() const override { return "image-limits"; }
    // The caps test depends on these handlers, not the core's, answering the image calls.
    void add_group_commands(GroupCommands& groups) override { add_image_group(groups, m_limits); }

private:
    ImageLimits m_limits;
};

// Makes the calls in order from window "main" of a headless app that also has a window
// "second"; `calls` may look at the answers so far to name a resource.
std::vector<CallAnswer> run_calls(std::vector<std::function<SimulatedCall(const std::vector<CallAnswer>&)>> calls,
    std::optional<ImageLimits> limits = std::nullopt, std::function<void(App&)> before = {})
{
    kivo::testing::TempDir dir;
    std::vector<CallAnswer> answers;
    headless::HeadlessOptions options;
    // Everything runs inside after_ready. First the windows are built, then `before` runs, then
    // each call is built from the answers so far, and finally exit lets run() return.
    options.after_ready = [&](App& app) {
        for (const char* label : { "main", "second" }) {
            WindowBuilder builder;
            builder.declaration.label = label;
            ASSERT_TRUE(app.build_window(builder));
        }
        if (before)
            before(app);
        for (const auto& make : calls) {
            const std::size_t count = answers.size();
            headless::simulate_call(
                app, make(answers), [&answers](CallAnswer answer) { answers.push_back(std::move(answer)); });
            // Images are made and read on the main thread: the answer is there at once.
            EXPECT_EQ(answers.size(), count + 1);
        }
        app.exit(0);
    };
    headless::HeadlessBackend backend(options);
    Builder builder;
    // Without limits, the core's image group answers with its own caps.
    if (limits)
        builder.plugin(std::make_unique<ImageLimitsPlugin>(*limits));
    kivo::platform::Environment env;
    // HOME points into the temporary directory for the run.
    env.set("HOME", dir.path().string());
    auto app = builder.build(backend, kivo::context::build_app_context({}), env, {});
    EXPECT_TRUE(app);
    if (app)
        (*app)->run([](App&, RunEvent&) {});
    return answers;
}

std::function<SimulatedCall(const std::vector<CallAnswer>&)> call(std::string name, Json body)
{
    // Adds the plugin:image| prefix; the body is copied into each call.
    return [name = "plugin:image|" + std::move(name), body = std::move(body)](
               const std::vector<CallAnswer>&) { return SimulatedCall { .command = name, .body = body }; };
}

// A call on the resource that answer `index` made.
std::function<SimulatedCall(const std::vector<CallAnswer>&)> on_rid(std::string command, std::size_t index)
{
    return [command = std::move(command), index](const std::vector<CallAnswer>& answers) {
        // If the earlier answer failed, rid 0 is sent instead, so the call still goes out and the
        // list keeps one answer per call. at() requires `index` to name an answer already made.
        const Json rid = answers.at(index).ok ? Json(answers[index].value) : Json(0);
        return SimulatedCall { .command = command, .body = Json { { "rid", rid } } };
    };
}

std::string text(const CallAnswer& answer)
{
    // The JSON text of a value, or the error text, so one comparison covers both outcomes.
    return answer.ok ? answer.value.dump() : answer.error;
}

Json bytes_json(const std::string& bytes)
{
    Json array = Json::array();
    // Reading through unsigned char gives 0..255 even where char is signed, so every byte binds as
    // a u8.
    for (unsigned char byte : bytes)
        array.push_back(byte);
    return array;
}

// A pixbuf whose pixel (x, y) is (x * 15, y * 30, 200, 60 + 50 * x) or without alpha.
GdkPixbuf* test_pixbuf(int width, int height, bool alpha)
{
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    // Rows may be padded past width times channels, so each pixel is addressed through the
    // rowstride.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            guint8* p = pixels + y * stride + x * (alpha ? 4 : 3);
            // Values wrap modulo 256 past a byte: in an 8-wide image, alpha at x = 4 is 60 + 200 =
            // 260, stored as 4.
            p[0] = static_cast<guint8>(x * 15);
            p[1] = static_cast<guint8>(y * 30);
            p[2] = 200;
            if (alpha)
                p[3] = static_cast<guint8>(60 + 50 * x);
        }
    return pixbuf;
}

std::string encoded(int width, int height, bool alpha, const char* type)
{
    GdkPixbuf* pixbuf = test_pixbuf(width, height, alpha);
    gchar* buffer = nullptr;
    gsize size = 0;
    // Encodes to the named format in memory; the buffer is copied into the string, then freed
    // along with the pixbuf.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

std::uint32_t crc32(std::string_view bytes)
{
    // Bit-at-a-time CRC-32: 0 - (crc & 1) is all ones when the low bit is set and zero otherwise,
    // so the polynomial is XORed in only then.
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
    }
    return ~crc;
}

void put_big_endian(std::string& bytes, std::size_t at, std::uint32_t value, int count)
{
    // Writes the most significant byte first: 60000 with count 2 writes 0xEA, then 0x60.
    for (int i = 0; i < count; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * (count - 1 - i)) & 0xFF);
}

// A real 8x8 PNG whose IHDR (CRC made right) declares another size.
std::string png_declaring(std::uint32_t width, std::uint32_t height)
{
    std::string png = encoded(8, 8, true, "png");
    // The 8-byte signature is followed by IHDR's 4-byte length and 4-byte type, so width sits at
    // 16 and height at 20. The CRC at 29 covers the type plus 13 data bytes, 17 bytes from offset
    // 12, and is recomputed so the chunk still checks.
    put_big_endian(png, 16, width, 4);
    put_big_endian(png, 20, height, 4);
    put_big_endian(png, 29, crc32(std::string_view(png).substr(12, 17)), 4);
    return png;
}

// A real 8x8 JPEG whose frame header declares another size.
std::string jpeg_declaring(std::uint32_t width, std::uint32_t height)
{
    std::string jpeg = encoded(8, 8, false, "jpeg");
    // The first baseline frame marker. After it come a 2-byte length and a 1-byte precision, so
    // height sits at +5 and width at +7, both big-endian.
    const auto frame = jpeg.find("\xFF\xC0");
    EXPECT_NE(frame, std::string::npos);
    put_big_endian(jpeg, frame + 5, height, 2);
    put_big_endian(jpeg, frame + 7, width, 2);
    return jpeg;
}

// Declared ahead so the two-size overload below can call it.
std::string gif_declaring(
    std::uint16_t width, std::uint16_t height, std::uint16_t frame_width, std::uint16_t frame_height);

// A one-pixel GIF whose screen and frame declare other sizes.
std::string gif_declaring(std::uint16_t width, std::uint16_t height)
{
    return gif_declaring(width, height, width, height);
}

std::string gif_declaring(
    std::uint16_t width, std::uint16_t height, std::uint16_t frame_width, std::uint16_t frame_height)
{
    // The explicit length keeps the embedded zero bytes, where a C string would end.
    std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xFF\xFF\xFF\x00\x00\x00"
                    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
        35);
    // Writes two little-endian 16-bit values: offset 6 takes the screen size and offset 24 the
    // frame's.
    const auto put = [&gif](std::size_t at, std::uint16_t across, std::uint16_t down) {
        gif[at] = static_cast<char>(across & 0xFF);
        gif[at + 1] = static_cast<char>(across >> 8);
        gif[at + 2] = static_cast<char>(down & 0xFF);
        gif[at + 3] = static_cast<char>(down >> 8);
    };
    put(6, width, height);
    put(24, frame_width, frame_height);
    return gif;
}

// 60000 x 60000 is 3.6 billion pixels, the size every bomb below declares.
const std::string kBomb = "image of 60000x60000 exceeds the limit of 8388608 pixels";

} // namespace

TEST(ImageGroup, KeepsANewImageUntilItsResourceIsClosed)
{
    // Two pixels of 4 bytes each, which matches width 2 and height 1.
    const Json rgba = { 1, 2, 3, 4, 250, 251, 252, 0 };
    // Every later call names the rid from answer 0; after close, size and rgba both report it
    // invalid.
    const auto answers = run_calls({
        call("new", { { "rgba", rgba }, { "width", 2 }, { "height", 1 } }),
        on_rid("plugin:image|size", 0),
        on_rid("plugin:image|rgba", 0),
        on_rid("plugin:resources|close", 0),
        on_rid("plugin:image|size", 0),
        on_rid("plugin:image|rgba", 0),
    });
    ASSERT_EQ(answers.size(), 6u);
    ASSERT_TRUE(answers[0].ok) << answers[0].error;
    const auto rid = answers[0].value.get<std::uint32_t>();
    EXPECT_EQ(text(answers[1]), R"({"width":2,"height":1})");
    // rgba answers the bytes exactly as given.
    EXPECT_EQ(Json(answers[2].value), rgba);
    EXPECT_EQ(text(answers[3]), "null");
    EXPECT_EQ(text(answers[4]), "resource id " + std::to_string(rid) + " is invalid");
    EXPECT_EQ(text(answers[5]), "resource id " + std::to_string(rid) + " is invalid");
}

TEST(ImageGroup, RefusesNewImagesWhoseBytesDoNotFit)
{
    const auto answers = run_calls({
        call("new", { { "rgba", { 1, 2, 3 } }, { "width", 1 }, { "height", 1 } }),
        call("new", { { "rgba", Json::array() }, { "width", 0 }, { "height", 5 } }),
        call("new", { { "rgba", { 1, 2, 256, 4 } }, { "width", 1 }, { "height", 1 } }),
        call("new", { { "rgba", { 1, 2, -1, 4 } }, { "width", 1 }, { "height", 1 } }),
        call("new", { { "rgba", { 1, 2, 3.5, 4 } }, { "width", 1 }, { "height", 1 } }),
        call("new", { { "rgba", "AQIDBA==" }, { "width", 1 }, { "height", 1 } }),
        call("new", { { "width", 1 }, { "height", 1 } }),
        call("new", { { "rgba", Json::array() }, { "width", 65536 }, { "height", 65536 } }),
    });
    // Worked reasons: 3 bytes fall short of 1 x 1 x 4 = 4, and 0x5 has no pixels. 256, -1, 3.5 and
    // a string fail binding as u8 bytes. A missing rgba names the key. 65536 x 65536 hits the
    // pixel cap before the empty array's length is compared.
    const std::vector<std::string> expected {
        "rgba holds 3 bytes, but an image of 1x1 needs 4",
        "image of 0x5 has no pixels",
        "invalid args `rgba` for command `new`: invalid value: integer `256`, expected u8",
        "invalid args `rgba` for command `new`: invalid value: integer `-1`, expected u8",
        "invalid args `rgba` for command `new`: invalid type: floating point `3.5`, expected u8",
        "invalid args `rgba` for command `new`: invalid type: string \"AQIDBA==\", expected a sequence",
        "invalid args `rgba` for command `new`: command new missing required key rgba",
        "image of 65536x65536 exceeds the limit of 8388608 pixels",
    };
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FALSE(answers[i].ok) << i;
        EXPECT_EQ(answers[i].error, expected[i]) << i;
    }
}

TEST(ImageGroup, DecodesFilesIntoUnpremultipliedRgbaWithoutRowPadding)
{
    kivo::testing::TempDir dir;
    // 3 pixels wide: GdkPixbuf pads an RGB row of 9 bytes to 12.
    const auto rgb_png = dir.write("rgb.png", encoded(3, 2, false, "png"));
    const std::string alpha_png = encoded(3, 2, true, "png");
    // In a 16 x 8 image, x * 15 reaches at most 225 and y * 30 at most 210, so nothing wraps.
    const auto jpeg = dir.write("photo.jpg", encoded(16, 8, false, "jpeg"));
    // Answers 0, 2 and 4 carry the rids that the calls after them use.
    const auto answers = run_calls({
        call("from_bytes", { { "bytes", bytes_json(alpha_png) } }),
        on_rid("plugin:image|rgba", 0),
        call("from_path", { { "path", rgb_png.string() } }),
        on_rid("plugin:image|rgba", 2),
        call("from_path", { { "path", jpeg.string() } }),
        on_rid("plugin:image|size", 4),
        on_rid("plugin:image|rgba", 4),
    });
    ASSERT_EQ(answers.size(), 7u);
    for (const auto& answer : answers)
        ASSERT_TRUE(answer.ok) << answer.error;

    Json with_alpha = Json::array();
    Json without_alpha = Json::array();
    // The expected bytes follow test_pixbuf's formula row by row with no padding; the image
    // without alpha gets 255 there.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            for (int value : { x * 15, y * 30, 200 }) {
                with_alpha.push_back(value);
                without_alpha.push_back(value);
            }
            // Colour is not scaled by alpha: a premultiplied copy would differ here.
            with_alpha.push_back(60 + 50 * x);
            without_alpha.push_back(255);
        }
    EXPECT_EQ(Json(answers[1].value), with_alpha);
    EXPECT_EQ(Json(answers[3].value), without_alpha);

    EXPECT_EQ(text(answers[5]), R"({"width":16,"height":8})");
    const auto& photo = answers[6].value;
    ASSERT_EQ(photo.size(), 16u * 8 * 4);
    // Lossy, so near the colours it was made of; opaque everywhere.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            const std::size_t at = (y * 16 + x) * 4;
            EXPECT_NEAR(photo[at].get<int>(), x * 15, 24) << x << "," << y;
            EXPECT_NEAR(photo[at + 1].get<int>(), y * 30, 24) << x << "," << y;
            EXPECT_NEAR(photo[at + 2].get<int>(), 200, 24) << x << "," << y;
            EXPECT_EQ(photo[at + 3].get<int>(), 255) << x << "," << y;
        }
}

TEST(ImageGroup, RefusesADeclaredSizeAboveTheCapBeforeDecoding)
{
    const std::vector<std::pair<std::string, std::string>> bombs {
        { "png", png_declaring(60000, 60000) },
        { "jpeg", jpeg_declaring(60000, 60000) },
        { "gif", gif_declaring(60000, 60000) },
    };
    std::vector<std::function<SimulatedCall(const std::vector<CallAnswer>&)>> calls;
    // A frame larger than its 1 x 1 screen: the decoder would allocate the frame.
    const std::string frame_bomb = gif_declaring(1, 1, 60000, 60000);
    calls.push_back(call("from_bytes", { { "bytes", bytes_json(frame_bomb) } }));
    for (const auto& [type, bytes] : bombs) {
        // Each bomb is under 1000 bytes yet declares 60000 x 60000.
        EXPECT_LT(bytes.size(), 1000u) << type;
        calls.push_back(call("from_bytes", { { "bytes", bytes_json(bytes) } }));
        // The decoder's own guard, without the header check in front of it: it stops at the size
        // the decoder reads, before the 14 GB of pixels would be allocated.
        auto decoded = decode_image_with_loader(type, bytes);
        ASSERT_FALSE(decoded) << type;
        EXPECT_EQ(decoded.error(), kBomb) << type;
    }
    // Through the command, answer 0 is the GIF frame bomb and the rest follow `bombs` in order.
    const auto answers = run_calls(calls);
    ASSERT_EQ(answers.size(), bombs.size() + 1);
    EXPECT_EQ(text(answers[0]), kBomb) << "gif frame";
    for (std::size_t i = 0; i < bombs.size(); ++i)
        EXPECT_EQ(text(answers[i + 1]), kBomb) << bombs[i].first;
}

TEST(ImageGroup, RefusesBytesThatAreNoWholeImageOfAKnownFormat)
{
    const std::string png = encoded(32, 32, true, "png");
    const std::string jpeg = encoded(64, 64, false, "jpeg");
    const std::string gif = gif_declaring(1, 1);
    // GdkPixbuf itself answers a cut-off PNG or JPEG as a whole image, the rest filled in.
    const std::vector<std::pair<std::string, std::string>> cases {
        { png.substr(0, png.size() / 2), "image could not be decoded: PNG ends before its IEND chunk" },
        { png.substr(0, png.size() - 12), "image could not be decoded: PNG ends before its IEND chunk" },
        { jpeg.substr(0, jpeg.size() - 100), "image could not be decoded: JPEG ends before its EOI marker" },
        { jpeg.substr(0, jpeg.find("\xFF\xDA")), "image could not be decoded: JPEG ends before its first scan" },
        { gif.substr(0, gif.size() - 2), "image could not be decoded: " },
        { png.substr(0, 20), "invalid image: PNG header is truncated" },
        { png_declaring(0, 8), "image of 0x8 has no pixels" },
        { "just some text", "unrecognized image format" },
        { std::string("BM\x36\x00\x00\x00\x00\x00", 8), "unsupported image format" },
        { std::string("II\x2A\x00", 4), "unsupported image format" },
    };
    std::vector<std::function<SimulatedCall(const std::vector<CallAnswer>&)>> calls;
    for (const auto& c : cases)
        calls.push_back(call("from_bytes", { { "bytes", bytes_json(c.first) } }));
    // 300 does not fit a byte, so binding fails before any format is looked at.
    calls.push_back(call("from_bytes", { { "bytes", { 137, 80, 300 } } }));
    const auto answers = run_calls(calls);
    ASSERT_EQ(answers.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(answers[i].ok) << i;
        // Only prefixes are compared, so decoder detail after the prefix, as for the cut GIF, is
        // not pinned.
        EXPECT_TRUE(answers[i].error.starts_with(cases[i].second)) << i << ": " << answers[i].error;
    }
    EXPECT_EQ(answers.back().error,
        "invalid args `bytes` for command `from_bytes`: invalid value: integer `300`, expected u8");
}

TEST(ImageGroup, ReadsOnlyRegularFilesByAbsolutePath)
{
    kivo::testing::TempDir dir;
    const auto png = dir.write("real.png", encoded(2, 2, true, "png"));
    const auto fifo = dir / "fifo.png";
    // The FIFO, the symlink and the directory all carry a .png name, so only the file type can
    // tell them apart.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto link = dir / "link.png";
    std::filesystem::create_symlink(png, link);
    std::filesystem::create_directory(dir / "folder.png");
    // A path with an embedded NUL gets the same refusal as a relative one, with the NUL kept in
    // the message.
    const std::vector<std::pair<std::string, std::string>> cases {
        // A FIFO would block an ordinary open until a writer came.
        { fifo.string(), "image file must be a regular file, not a link: " + fifo.string() },
        { link.string(), "image file must be a regular file, not a link: " + link.string() },
        { (dir / "folder.png").string(),
            "image file must be a regular file, not a link: " + (dir / "folder.png").string() },
        { (dir / "none.png").string(),
            "image file cannot be read: " + (dir / "none.png").string() + ": No such file or directory (os error 2)" },
        { "real.png", "image path must be absolute: real.png" },
        { png.string() + std::string(1, '\0') + "x",
            "image path must be absolute: " + png.string() + std::string(1, '\0') + "x" },
    };
    std::vector<std::function<SimulatedCall(const std::vector<CallAnswer>&)>> calls;
    for (const auto& c : cases)
        calls.push_back(call("from_path", { { "path", c.first } }));
    // A last read of the real file must succeed after all the refusals.
    calls.push_back(call("from_path", { { "path", png.string() } }));
    const auto answers = run_calls(calls);
    ASSERT_EQ(answers.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(text(answers[i]), cases[i].second) << i;
    EXPECT_TRUE(answers.back().ok) << answers.back().error;
}

TEST(ImageGroup, HoldsEveryImageToTheByteAndPixelCaps)
{
    kivo::testing::TempDir dir;
    const std::string png = encoded(8, 8, true, "png");
    const auto file = dir.write("big.png", png);
    // One byte under the file's size and one pixel under 8 x 8. For new, 63 pixels allow 63 * 4 =
    // 252 bytes.
    const ImageLimits limits { .max_bytes = png.size() - 1, .max_pixels = 63 };
    const std::string over_bytes = "image data of " + std::to_string(png.size()) + " bytes exceeds the limit of "
        + std::to_string(png.size() - 1) + " bytes";
    const auto answers = run_calls(
        {
            call("from_bytes", { { "bytes", bytes_json(png) } }),
            call("from_path", { { "path", file.string() } }),
            call("new", { { "rgba", bytes_json(std::string(256, '\x01')) }, { "width", 8 }, { "height", 8 } }),
            call("new", { { "rgba", bytes_json(std::string(252, '\x01')) }, { "width", 7 }, { "height", 9 } }),
        },
        limits);
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(text(answers[0]), over_bytes);
    EXPECT_EQ(text(answers[1]),
        "image file exceeds the limit of " + std::to_string(png.size() - 1) + " bytes: " + file.string());
    // 8 x 8 with 256 bytes is refused on size, while 7 x 9 = 63 pixels with 252 bytes fits
    // exactly.
    EXPECT_EQ(text(answers[2]), "image data of 256 bytes exceeds the limit of 252 bytes");
    EXPECT_TRUE(answers[3].ok) << answers[3].error;

    // Under the byte cap, the same 8x8 file is still 64 pixels, one more than the cap.
    auto decoded = decode_image(png, { .max_pixels = 63 });
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), "image of 8x8 exceeds the limit of 63 pixels");
}

TEST(ImageGroup, AnswersOnlyImagesOfTheCallingWindow)
{
    // Filled in `before` and read by reference when each call is made, so the calls carry the rids
    // the table handed out.
    std::uint32_t other_kind = 0;
    std::uint32_t other_window = 0;
    const auto answers = run_calls(
        {
            [&](const std::vector<CallAnswer>&) {
                return SimulatedCall { .command = "plugin:image|size", .body = Json { { "rid", other_kind } } };
            },
            [&](const std::vector<CallAnswer>&) {
                return SimulatedCall { .command = "plugin:image|rgba", .body = Json { { "rid", other_window } } };
            },
        },
        std::nullopt, [&](App& app) {
            auto* table = app.resource_table();
            ASSERT_NE(table, nullptr);
            // A non-image resource owned by main and a real image owned by second; image calls
            // from main must refuse both.
            other_kind = table->add(app.get_window("main"), std::make_shared<int>(1));
            other_window
                = table->add(app.get_window("second"), std::make_shared<Image>(Image { 1, 1, { 1, 2, 3, 4 } }));
        });
    ASSERT_EQ(answers.size(), 2u);
    // Both refusals read as an invalid rid, the same as for a closed one.
    EXPECT_EQ(text(answers[0]), "resource id " + std::to_string(other_kind) + " is invalid");
    EXPECT_EQ(text(answers[1]), "resource id " + std::to_string(other_window) + " is invalid");
}
