#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::support {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal subpart of an ill-formed sequence replaced by one U+FFFD
// (the practice of the Unicode Standard and of the WHATWG Encoding Standard).
[[nodiscard]] std::string to_lossy_utf8(std::string_view bytes);

// Decodes the scalar value that starts at `position` and moves `position` past it; answers
// nothing (and moves past the maximal subpart) when the bytes there are ill-formed.
[[nodiscard]] std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& position);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t code_point);

// Every code point with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// The text less its leading and trailing White_Space code points. Ill-formed bytes are not
// white space and stop the trimming where they stand.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

} // namespace kivo::support
