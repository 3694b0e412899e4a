#include "images/presentation_image.h"

#include "platform/files.h"
#include "support/base64.h"
#include "support/image_header.h"

#include <filesystem>

namespace kivo::images {

using support::detect_image_format;
using support::image_mime_type;
using support::read_image_dimensions;

Result<std::string> read_presentation_image(std::string_view path_text, const std::function<void()>& after_examine)
{
    // A NUL would cut the path short at the system call: it names no file the page meant.
    if (!path_text.starts_with('/') || path_text.find('\0') != std::string_view::npos)
        return fail(kPresentationPathNotAbsolute);
    const std::filesystem::path path(path_text);

    auto before = platform::examine(path, platform::Links::DontFollow);
    if (!before)
        return fail(kPresentationUnavailable);
    // "Regular file" is S_ISREG here: a FIFO, socket or device is no image either.
    if (!before->is_regular())
        return fail(kPresentationNotRegular);
    if (before->size == 0 || before->size > kLargestPresentationImage)
        return fail(kPresentationSizeOutOfRange);

    if (after_examine)
        after_examine();
    auto file = platform::open_for_reading(path);
    if (!file)
        return fail(kPresentationOpenFailed);
    auto opened = file->info();
    if (!opened)
        return fail(kPresentationInspectFailed);
    // The same file as examined: a swap between the two looks yields another device or inode.
    if (!opened->is_regular() || opened->size != before->size || opened->device != before->device
        || opened->inode != before->inode)
        return fail(kPresentationChanged);

    auto bytes = file->read_up_to(kLargestPresentationImage + 1);
    if (!bytes)
        return fail(kPresentationReadFailed);
    if (bytes->size() > kLargestPresentationImage)
        return fail(kPresentationTooLarge);

    const auto format = detect_image_format(*bytes);
    if (!format)
        return fail(kPresentationUnrecognized);
    const auto mime = image_mime_type(*format);
    if (!mime)
        return fail(kPresentationUnsupported);
    auto dimensions = read_image_dimensions(*format, *bytes, { .max_side = kLargestPresentationSide });
    if (!dimensions)
        return fail(kPresentationInvalid);
    const std::uint64_t pixels = std::uint64_t { dimensions->width } * dimensions->height;
    if (dimensions->width == 0 || dimensions->height == 0 || pixels > kLargestPresentationPixelCount)
        return fail(kPresentationEmpty);

    return "data:" + std::string(*mime) + ";base64," + support::encode_base64_standard(*bytes);
}

} // namespace kivo::images
