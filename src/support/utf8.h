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

// The script's strings are UTF-16 and may hold lone surrogates. Where such a string must come back
// exactly, a lone surrogate travels as the three-byte form of its code point ("generalised
// UTF-8", bytes ED A0..BF 80..BF), which well-formed UTF-8 never holds.

// The text of one JSON string literal, quotes included, as JSON.stringify writes it; an escaped
// lone surrogate stays one, in its three-byte form. Nothing for anything else.
[[nodiscard]] std::optional<std::string> read_json_string_keeping_surrogates(std::string_view literal);

// As to_lossy_utf8, but the three-byte form of a lone surrogate is kept.
[[nodiscard]] std::string to_lossy_utf8_keeping_surrogates(std::string_view bytes);

// Whether the bytes hold the three-byte form of a surrogate.
[[nodiscard]] bool holds_surrogate_form(std::string_view bytes);

// A JSON string literal of ASCII characters only for a text of to_lossy_utf8_keeping_surrogates
// form: everything outside printable ASCII, NUL and lone surrogates included, is a \u escape.
[[nodiscard]] std::string to_ascii_json_string(std::string_view text);

// Every code point with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// The text less its leading and trailing White_Space code points. Ill-formed bytes are not
// white space and stop the trimming where they stand.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

} // namespace kivo::support
