// The strict base64 decoder on arbitrary text: whatever it accepts must encode back to exactly
// the same text, since each byte sequence has one canonical encoding.
#include "support/base64.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto decoded = kivo::support::decode_base64_standard(text);
    if (decoded && kivo::support::encode_base64_standard(*decoded) != text)
        std::abort();
    return 0;
}
