/*
 * Parses plain decimal numbers and the "bytes first-last/total" form of an HTTP Content-Range
 * value, returning nullopt for anything else.
 */
#include "support/content_range.h"

#include <charconv>
#include <cstdint>

namespace kivo::support {

std::optional<std::uint64_t> parse_decimal(std::string_view text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports a value past 64 bits as an error, which is refused here.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<ContentRange> parse_content_range(std::string_view text)
{
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    // The first dash and the first slash split the text, so in "bytes 0-1-2/5" the last number
    // reads "1-2" and fails.
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = parse_decimal(text.substr(0, dash));
    const auto last = parse_decimal(text.substr(dash + 1, slash - dash - 1));
    const auto total = parse_decimal(text.substr(slash + 1));
    // "bytes 0-499/1000" gives 0, 499 and 1000; "bytes 0-1000/1000" fails because last must be
    // below total.
    if (!first || !last || !total || *last < *first || *last >= *total || *total > std::uint64_t { INT64_MAX })
        return std::nullopt;
    return ContentRange { *first, *last, *total };
}

} // namespace kivo::support
