/*
 * Parses and prints semantic versions of the form major.minor.patch, with optional "-" pre-release
 * and "+" build parts. parse_semantic_version cuts the build off at the first "+", then the
 * pre-release at the first remaining "-", and checks each with is_identifier_list. It then reads
 * the three numbers with parse_number. text rebuilds the string from the fields.
 */
#include "context/app_config.h"

#include <charconv>

namespace kivo::context {

namespace {

// Empty text and leading zeros such as "07" are rejected, while a lone "0" passes. from_chars
// fails on a sign or on a value above 2^64 - 1, and the end check rejects trailing characters, as
// in "3a".
bool parse_number(std::string_view text, std::uint64_t& out)
{
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Dot-separated identifiers of ASCII letters, digits and "-"; in a pre-release, an identifier of
// digits only is a number and has no leading zero.
bool is_identifier_list(std::string_view text, bool numbers_without_leading_zero)
{
    if (text.empty())
        return false;
    std::size_t start = 0;
    // The loop ends only through the break after the last part or through a return. An empty part,
    // as from "a..b" or from a leading or trailing dot, fails the whole list.
    while (start <= text.size()) {
        const auto dot = text.find('.', start);
        const auto part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty())
            return false;
        // Only all-digit parts are checked, so "0a" passes in a pre-release while "01" does not;
        // build metadata skips this check entirely.
        if (numbers_without_leading_zero && part.size() > 1 && part.front() == '0'
            && part.find_first_not_of("0123456789") == std::string_view::npos)
            return false;
        for (const char c : part) {
            const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok)
                return false;
        }
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return true;
}

} // namespace

std::string SemanticVersion::text() const
{
    // For example, major 1, minor 2, patch 3, pre_release "rc.1" and build "7" give
    // "1.2.3-rc.1+7"; an empty part adds no separator.
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre_release.empty())
        out += "-" + pre_release;
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text)
{
    SemanticVersion version;
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        if (!is_identifier_list(version.build, false))
            return std::nullopt;
        text = text.substr(0, plus);
    }
    // Because the build was cut off first, a "-" inside it, as in "1.0.0+x-y", is not taken as a
    // pre-release. In "1.0.0-rc-1" the pre-release is "rc-1".
    if (const auto hyphen = text.find('-'); hyphen != std::string_view::npos) {
        version.pre_release = std::string(text.substr(hyphen + 1));
        if (!is_identifier_list(version.pre_release, true))
            return std::nullopt;
        text = text.substr(0, hyphen);
    }
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    if (!parse_number(text.substr(0, first), version.major)
        || !parse_number(text.substr(first + 1, second - first - 1), version.minor)
        || !parse_number(text.substr(second + 1), version.patch))
        return std::nullopt;
    return version;
}

} // namespace kivo::context
