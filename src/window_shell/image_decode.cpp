/*
 * Turns image data from a page into un-premultiplied, unpadded RGBA, and fails on anything over
 * the byte or pixel cap. decode_image does the cheap checks first: it caps the byte count, detects
 * the format, checks the header's declared size (and for GIF the largest frame) against the pixel
 * cap, and runs support::check_image_end. Only then does it hand the bytes to
 * decode_image_with_loader. That function runs a GdkPixbuf loader whose size-prepared signal
 * applies the same cap before pixels are allocated, and copy_pixels then re-checks and repacks the
 * result. image_from_rgba skips decoding and only validates a buffer the caller supplies.
 */
#include "window_shell/image_decode.h"

#include "support/image_header.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace kivo::window_shell {

namespace {

// Formats a size as width "x" height, so 640 and 480 give "640x480".
std::string size_text(std::uint64_t width, std::uint64_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

// Holds the one pixel rule shared by every path: a zero side fails, and so does an area above
// max_pixels. With the default cap of 8 * 1024 * 1024 = 8388608, an image of 4096 x 2048 passes
// exactly, while 4096 x 2049 fails.
Status check_pixels(std::uint64_t width, std::uint64_t height, const ImageLimits& limits)
{
    if (width == 0 || height == 0)
        return fail("image of " + size_text(width, height) + " has no pixels");
    if (width * height > limits.max_pixels)
        return fail("image of " + size_text(width, height) + " exceeds the limit of "
            + std::to_string(limits.max_pixels) + " pixels");
    return {};
}

// Gives unique_ptr a way to release the loader, so it is unreferenced on every return path.
struct LoaderDeleter {
    void operator()(GdkPixbufLoader* loader) const { g_object_unref(loader); }
};

// Frees an owned GError on every return path.
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

// Shared with on_size_prepared through the signal's user data. It holds the limits to apply and
// the refusal text, which is read after the loader is closed.
struct SizeGuard {
    const ImageLimits* limits = nullptr;
    std::optional<std::string> refusal;
};

// Runs when the loader learns the image size, before it allocates pixels. Negative sizes are
// clamped to 0, so they fail as empty instead of converting to huge unsigned values.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data)
{
    auto& guard = *static_cast<SizeGuard*>(data);
    auto allowed = check_pixels(width < 0 ? 0 : width, height < 0 ? 0 : height, *guard.limits);
    if (allowed)
        return;
    // The refusal is kept so that decode_image_with_loader reports the pixel-cap text instead of
    // whatever error the aborted decode produces.
    guard.refusal = allowed.error();
    // A requested size of 0 x 0 makes the loader stop before it allocates the pixels; a smaller
    // nonzero size would not, since most loaders decode at full size and scale afterwards.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

// Re-checks the size the decoder actually produced. Only 8-bit RGB is accepted, with 4 channels
// when there is alpha and 3 without; any other layout fails instead of being misread.
Result<Image> copy_pixels(GdkPixbuf* pixbuf, const ImageLimits& limits)
{
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    KIVO_TRY(check_pixels(width < 0 ? 0 : width, height < 0 ? 0 : height, limits));
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8
        || channels != (has_alpha ? 4 : 3))
        return fail("image could not be decoded: unexpected pixel layout");
    // The row stride may exceed width times channels, so rows are addressed by stride and the
    // padding at their ends is never copied.
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);

    Image image { static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {} };
    image.rgba.resize(std::size_t { image.width } * image.height * 4);
    auto* out = image.rgba.data();
    // GdkPixbuf keeps colour un-premultiplied already; only the row padding goes and alpha comes.
    for (int y = 0; y < height; ++y) {
        const guint8* row = pixels + stride * static_cast<std::size_t>(y);
        // Rows with alpha are already RGBA and are copied whole. Otherwise each RGB triple gains
        // an alpha of 0xFF: the row 10 20 30 40 50 60 becomes 10 20 30 255 40 50 60 255.
        if (has_alpha) {
            out = std::copy_n(row, std::size_t { image.width } * 4, out);
            continue;
        }
        for (int x = 0; x < width; ++x, row += 3) {
            *out++ = row[0];
            *out++ = row[1];
            *out++ = row[2];
            *out++ = 0xFF;
        }
    }
    return image;
}

// Maps the detected format to a GdkPixbuf loader type. Webp and any other value fall through to
// "webp".
std::string loader_type(support::ImageFormat format)
{
    switch (format) {
    case support::ImageFormat::Png:
        return "png";
    case support::ImageFormat::Jpeg:
        return "jpeg";
    case support::ImageFormat::Gif:
        return "gif";
    case support::ImageFormat::Webp:
    default:
        return "webp";
    }
}

} // namespace

// The size is checked before the buffer length. A 2 x 2 image needs exactly 2 * 2 * 4 = 16 bytes,
// so 15 or 17 bytes fail.
Result<Image> image_from_rgba(
    std::vector<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, const ImageLimits& limits)
{
    KIVO_TRY(check_pixels(width, height, limits));
    const std::uint64_t needed = std::uint64_t { width } * height * 4;
    if (rgba.size() != needed)
        return fail("rgba holds " + std::to_string(rgba.size()) + " bytes, but an image of " + size_text(width, height)
            + " needs " + std::to_string(needed));
    return Image { width, height, std::move(rgba) };
}

Result<Image> decode_image(std::string_view bytes, const ImageLimits& limits)
{
    if (bytes.size() > limits.max_bytes)
        return fail("image data of " + std::to_string(bytes.size()) + " bytes exceeds the limit of "
            + std::to_string(limits.max_bytes) + " bytes");
    const auto format = support::detect_image_format(bytes);
    if (!format)
        return fail("unrecognized image format");
    if (!support::image_mime_type(*format))
        return fail("unsupported image format");
    // No side limit of the reader's own: the cap is on width * height.
    auto declared
        = support::read_image_dimensions(*format, bytes, { .max_side = std::numeric_limits<std::uint32_t>::max() });
    if (!declared)
        return fail("invalid image: " + declared.error());
    KIVO_TRY(check_pixels(declared->width, declared->height, limits));
    // A GIF frame's own size can differ from the size the header declares, so the largest frame is
    // checked too. The check is skipped when it reports a zero side.
    if (*format == support::ImageFormat::Gif) {
        const auto frame = support::largest_gif_frame(bytes);
        if (frame.width != 0 && frame.height != 0)
            KIVO_TRY(check_pixels(frame.width, frame.height, limits));
    }
    if (auto end = support::check_image_end(*format, bytes); !end)
        return fail("image could not be decoded: " + end.error());
    return decode_image_with_loader(loader_type(*format), bytes, limits);
}

Result<Image> decode_image_with_loader(std::string_view type, std::string_view bytes, const ImageLimits& limits)
{
    // Loader creation may fill raw_error; it is handed to the unique_ptr at once so it is freed
    // even when the loader exists.
    GError* raw_error = nullptr;
    std::unique_ptr<GdkPixbufLoader, LoaderDeleter> loader(
        gdk_pixbuf_loader_new_with_type(std::string(type).c_str(), &raw_error));
    std::unique_ptr<GError, ErrorDeleter> error(raw_error);
    if (!loader)
        return fail("image could not be decoded: " + std::string(error ? error->message : "no decoder"));

    SizeGuard guard { &limits, std::nullopt };
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &guard);
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &raw_error);
    // The write's error replaces any earlier one, and raw_error is cleared so that close gets an
    // empty slot to fill.
    error.reset(raw_error);
    raw_error = nullptr;
    // Closed in every case: it releases the decoder's state, and it is where a file that ends
    // early is reported.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr);
    // Close's error is collected only when the write succeeded; after a failed write, close gets
    // nullptr, so the write's message is kept.
    if (written && !closed)
        error.reset(raw_error);
    // The refusal is checked first, because a refused size also makes the write or close fail, and
    // the cap message is the one that explains why.
    if (guard.refusal)
        return fail(*guard.refusal);
    if (!written || !closed)
        return fail("image could not be decoded: " + std::string(error ? error->message : "unknown fault"));
    // The pixbuf stays owned by the loader; copy_pixels copies it out before the loader is
    // released at return.
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!pixbuf)
        return fail("image could not be decoded: no image in the data");
    return copy_pixels(pixbuf, limits);
}

} // namespace kivo::window_shell
