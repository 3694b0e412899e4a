#pragma once

#include "platform/environment.h"
#include "support/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::images {

inline constexpr std::size_t kLargestPastedBase64 = 4'800'000;
inline constexpr std::size_t kLargestPastedImage = 3'600'000;
inline constexpr unsigned kPastedImageNameAttempts = 32;
inline constexpr std::string_view kAttachmentLimitExceeded
    = "image exceeds Kivo's 3.6 MB (3600000 byte) attachment limit; it was not sent to the model or to an OCR "
      "fallback. Compress or crop it, then attach it again";
inline constexpr std::string_view kNoPastedImagePath = "could not reserve a pasted image path";

// Who writes and when: the process id and the clock (read once per call), pinned by tests.
struct PasteStamp {
    std::uint32_t process_id = 0;
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Where a test may step in: after a folder was examined and before it is entered.
struct PasteSeams {
    std::function<void(std::string_view folder)> after_folder_check;
};

// "paste-<pid>-<nanoseconds since the epoch>-<attempt>.png"; a clock before the epoch counts as 0.
[[nodiscard]] std::string pasted_image_name(
    std::uint32_t process_id, std::chrono::system_clock::time_point now, unsigned attempt);

// Decodes the page's base64 image and stores the bytes, unexamined, as a new file in
// ".kivo/desktop/media" under the home, creating the folders as needed; answers the file's full
// path (ill-formed UTF-8 replaced by U+FFFD). The folders are walked through open handles and no
// link is followed below the home, so a folder swapped for a link meanwhile cannot redirect the
// write. A failure after the file was made removes it; folders made before stay.
[[nodiscard]] Result<std::string> write_temp_image(std::string_view data_base64, const platform::Environment& env,
    const PasteStamp& stamp, const PasteSeams& seams = {});

} // namespace kivo::images
