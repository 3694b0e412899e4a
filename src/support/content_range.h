#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::support {

// An HTTP answer's "Content-Range: bytes first-last/total".
struct ContentRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;
};

// A run of decimal digits as a number; nothing for anything else (a sign, blanks, an empty text,
// a value past 64 bits).
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text);

// "bytes a-b/total" with decimal digits only, a <= b < total and a total that a length can
// announce (at most INT64_MAX); nothing for any other form, an unknown total ("*") included.
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view text);

} // namespace kivo::support
