#pragma once

#include "support/result.h"

#include <string>
#include <string_view>

namespace kivo::support {

// Standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") with "=" padding.
[[nodiscard]] std::string encode_base64_standard(std::string_view bytes);

// The strict reverse of encode_base64_standard: the length is a multiple of 4, "=" appears only
// as one or two final symbols, the last symbol carries no set bits beyond the data, and nothing
// else (white space, line breaks, a "data:" prefix, the URL-safe alphabet) is accepted. Exactly
// one text encodes each byte sequence, so a decoded image was the page's image and nothing more.
[[nodiscard]] Result<std::string> decode_base64_standard(std::string_view text);

} // namespace kivo::support
