#pragma once

#include "support/result.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::images {

inline constexpr std::uint64_t kLargestPresentationImage = 3'000'000;
inline constexpr std::uint32_t kLargestPresentationSide = 8192;
inline constexpr std::uint64_t kLargestPresentationPixelCount = 32'000'000;

inline constexpr std::string_view kPresentationPathNotAbsolute = "presentation image must use an absolute local path";
inline constexpr std::string_view kPresentationUnavailable = "the selected presentation image is no longer available";
inline constexpr std::string_view kPresentationNotRegular = "presentation image must be a regular file, not a link";
inline constexpr std::string_view kPresentationSizeOutOfRange
    = "presentation image must be non-empty and no larger than 3 MB";
inline constexpr std::string_view kPresentationOpenFailed
    = "the selected presentation image could not be opened safely";
inline constexpr std::string_view kPresentationInspectFailed
    = "the selected presentation image could not be inspected safely";
inline constexpr std::string_view kPresentationChanged
    = "the selected presentation image changed while it was being opened";
inline constexpr std::string_view kPresentationReadFailed = "the selected presentation image could not be read safely";
inline constexpr std::string_view kPresentationTooLarge = "presentation image must be no larger than 3 MB";
inline constexpr std::string_view kPresentationUnrecognized = "presentation image format is not recognized";
inline constexpr std::string_view kPresentationUnsupported = "presentation images support PNG, JPEG, WebP, or GIF";
inline constexpr std::string_view kPresentationInvalid = "presentation image is invalid or exceeds safe dimensions";
inline constexpr std::string_view kPresentationEmpty = "presentation image is empty or exceeds safe dimensions";

// Reads a local PNG, JPEG, GIF or WebP image of at most 3,000,000 bytes and 8192 pixels a side
// and answers it as "data:<mime>;base64,<the file's bytes>". The size is tested from metadata
// before any byte is read, the read itself is bounded, and only the header is parsed; the format
// comes from the leading bytes alone. Every refusal is one of the fixed sentences above.
// `after_examine` runs between the metadata read and the open (a test swaps the file there).
[[nodiscard]] Result<std::string> read_presentation_image(
    std::string_view path, const std::function<void()>& after_examine = {});

} // namespace kivo::images
