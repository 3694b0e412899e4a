// Writes the media items the fake engine serves: a real PNG image and a real WebM video.
//   make_sample_media <png path> <webm path>
//   make_sample_media --large <webm path> <seconds>: a WebM of noise (barely compressible), about
//   2.6 MB for each second, for tests that need an item far over the proxy's per-request cap
// The PNG is written by hand (stored deflate blocks); the video is encoded by the GStreamer of the
// machine (the one WebKit plays video with), reached at run time so that the build needs no
// GStreamer headers.

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kPngWidth = 96;
constexpr std::uint32_t kPngHeight = 64;

std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0)
{
    static const auto table = [] {
        std::array<std::uint32_t, 256> t {};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data)
{
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), data.begin(), data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put32(out, crc32(typed.data(), typed.size()));
}

std::vector<std::uint8_t> sample_png()
{
    // Rows of RGB with filter byte 0: a gradient, so the picture is not blank.
    std::vector<std::uint8_t> raw;
    for (std::uint32_t y = 0; y < kPngHeight; ++y) {
        raw.push_back(0);
        for (std::uint32_t x = 0; x < kPngWidth; ++x) {
            raw.push_back(static_cast<std::uint8_t>(x * 255 / kPngWidth));
            raw.push_back(static_cast<std::uint8_t>(y * 255 / kPngHeight));
            raw.push_back(160);
        }
    }
    // zlib stream of stored blocks.
    std::vector<std::uint8_t> z = { 0x78, 0x01 };
    std::size_t offset = 0;
    while (offset < raw.size()) {
        const std::size_t length = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + length == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<std::uint8_t>(length & 0xFF));
        z.push_back(static_cast<std::uint8_t>(length >> 8));
        z.push_back(static_cast<std::uint8_t>(~length & 0xFF));
        z.push_back(static_cast<std::uint8_t>((~length >> 8) & 0xFF));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(offset),
            raw.begin() + static_cast<std::ptrdiff_t>(offset + length));
        offset += length;
    }
    std::uint32_t a = 1, b = 0;
    for (const auto byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, (b << 16) | a);

    std::vector<std::uint8_t> png = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
    std::vector<std::uint8_t> header;
    put32(header, kPngWidth);
    put32(header, kPngHeight);
    header.insert(header.end(), { 8, 2, 0, 0, 0 }); // 8-bit RGB, deflate, no filter set, no interlace
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    return png;
}

// GLib's error record, as gst_message_parse_error hands it out.
struct GError {
    std::uint32_t domain;
    int code;
    char* message;
};

// The few GStreamer entry points the encoding needs.
struct Gst {
    int (*init_check)(int*, char***, void**);
    void* (*parse_launch)(const char*, void**);
    int (*element_set_state)(void*, int);
    void* (*element_get_bus)(void*);
    void* (*bus_timed_pop_filtered)(void*, std::uint64_t, int);
    const void* (*message_get_structure)(void*);
    const char* (*structure_get_name)(const void*);
    void (*message_parse_error)(void*, GError**, char**);
    void (*error_free)(GError*);
    void (*free)(void*);
    void (*mini_object_unref)(void*);
    void (*object_unref)(void*);
};

constexpr int kStateNull = 1;
constexpr int kStatePlaying = 4;
constexpr int kMessageEos = 1 << 0;
constexpr int kMessageError = 1 << 1;
constexpr std::uint64_t kSecond = 1000000000ull;
// The large video takes a few seconds on an idle machine and many times that on a loaded one; the
// bound only keeps a wedged pipeline from holding the build for ever.
constexpr std::uint64_t kEncodingMinutes = 30;

template <class F> bool bind(void* library, const char* name, F& slot)
{
    slot = reinterpret_cast<F>(dlsym(library, name));
    return slot != nullptr;
}

bool is_error(const Gst& gst, void* message)
{
    // An end-of-stream message carries no structure; an error's is named GstMessageError.
    const void* structure = gst.message_get_structure(message);
    return structure != nullptr && std::strcmp(gst.structure_get_name(structure), "GstMessageError") == 0;
}

bool write_webm(const std::string& description)
{
    void* library = dlopen("libgstreamer-1.0.so.0", RTLD_NOW);
    if (!library) {
        std::fprintf(stderr, "make_sample_media: GStreamer is not installed: %s\n", dlerror());
        return false;
    }
    Gst gst {};
    if (!bind(library, "gst_init_check", gst.init_check) || !bind(library, "gst_parse_launch", gst.parse_launch)
        || !bind(library, "gst_element_set_state", gst.element_set_state)
        || !bind(library, "gst_element_get_bus", gst.element_get_bus)
        || !bind(library, "gst_bus_timed_pop_filtered", gst.bus_timed_pop_filtered)
        || !bind(library, "gst_message_get_structure", gst.message_get_structure)
        || !bind(library, "gst_structure_get_name", gst.structure_get_name)
        || !bind(library, "gst_message_parse_error", gst.message_parse_error)
        || !bind(library, "g_error_free", gst.error_free) || !bind(library, "g_free", gst.free)
        || !bind(library, "gst_mini_object_unref", gst.mini_object_unref)
        || !bind(library, "gst_object_unref", gst.object_unref)) {
        std::fprintf(stderr, "make_sample_media: GStreamer lacks an entry point\n");
        return false;
    }
    if (!gst.init_check(nullptr, nullptr, nullptr)) {
        std::fprintf(stderr, "make_sample_media: GStreamer did not initialise\n");
        return false;
    }
    void* pipeline = gst.parse_launch(description.c_str(), nullptr);
    if (!pipeline) {
        std::fprintf(stderr, "make_sample_media: the encoding pipeline cannot be built (vp8enc, webmmux)\n");
        return false;
    }
    gst.element_set_state(pipeline, kStatePlaying);
    void* bus = gst.element_get_bus(pipeline);
    void* message = gst.bus_timed_pop_filtered(bus, kEncodingMinutes * 60 * kSecond, kMessageEos | kMessageError);
    bool ok = false;
    if (!message) {
        std::fprintf(stderr, "make_sample_media: encoding the video timed out after %llu minutes\n",
            static_cast<unsigned long long>(kEncodingMinutes));
    } else if (is_error(gst, message)) {
        GError* error = nullptr;
        char* debug = nullptr;
        gst.message_parse_error(message, &error, &debug);
        std::fprintf(stderr, "make_sample_media: encoding the video failed: %s (%s)\n",
            error && error->message ? error->message : "no message", debug ? debug : "no details");
        if (error)
            gst.error_free(error);
        gst.free(debug);
    } else {
        ok = true;
    }
    if (message)
        gst.mini_object_unref(message);
    gst.element_set_state(pipeline, kStateNull);
    gst.object_unref(bus);
    gst.object_unref(pipeline);
    return ok;
}

bool write_sample_webm(const std::string& path)
{
    // Two seconds of a moving test picture, 30 frames a second, VP8 in WebM.
    return write_webm("videotestsrc num-buffers=60 pattern=ball ! video/x-raw,width=160,height=120,framerate=30/1 ! "
                      "vp8enc deadline=1 keyframe-max-dist=30 ! webmmux ! filesink location=\""
        + path + "\"");
}

bool write_large_webm(const std::string& path, int seconds)
{
    // Noise at the finest quantiser: each frame stays close to its raw size.
    return write_webm("videotestsrc num-buffers=" + std::to_string(seconds * 30)
        + " pattern=snow ! video/x-raw,width=320,height=240,framerate=30/1 ! "
          "vp8enc deadline=1 min-quantizer=0 max-quantizer=0 keyframe-max-dist=30 target-bitrate=200000000 ! "
          "webmmux ! filesink location=\""
        + path + "\"");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--large") {
        std::remove(argv[2]);
        return write_large_webm(argv[2], std::atoi(argv[3])) ? 0 : 1;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_sample_media <png path> <webm path>\n");
        return 2;
    }
    const auto png = sample_png();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_sample_media: cannot write %s\n", argv[1]);
        return 1;
    }
    std::remove(argv[2]);
    if (!write_sample_webm(argv[2]))
        return 1;
    std::ifstream video(argv[2], std::ios::binary | std::ios::ate);
    if (!video || video.tellg() <= 0) {
        std::fprintf(stderr, "make_sample_media: the video came out empty\n");
        return 1;
    }
    return 0;
}
