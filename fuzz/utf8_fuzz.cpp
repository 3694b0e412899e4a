/*
 * Tests the UTF-8 helpers on arbitrary bytes: lossy conversion, validation, step-by-step decoding
 * and white-space trimming, trapping on any broken round trip.
 */
#include "support/utf8.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string lossy = kivo::support::to_lossy_utf8(bytes);
    // The lossy form is valid, and valid input comes back unchanged.
    if (!kivo::support::is_valid_utf8(lossy) || (kivo::support::is_valid_utf8(bytes) && lossy != bytes))
        __builtin_trap();
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::size_t before = position;
        (void)kivo::support::decode_utf8(bytes, position);
        // Moves on by one byte when the decoder leaves the position unmoved, so the loop always
        // ends.
        if (position <= before)
            position = before + 1;
    }
    (void)kivo::support::trim_unicode_white_space(lossy);
    return 0;
}
