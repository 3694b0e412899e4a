/*
 * Reads and writes UTF-8 one code point at a time, and builds the other text routines on that.
 * decode_utf8 checks each sequence against the length and second-byte range from lead_rule.
 * decode_keeping_surrogates also accepts the three-byte form of a lone surrogate, and
 * to_lossy_utf8_keeping_surrogates and to_ascii_json_string read text with it.
 * read_json_string_keeping_surrogates produces that form through append_utf8, which encodes any
 * value it is given.
 */
#include "support/utf8.h"

namespace kivo::support {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// The range the second byte must lie in, by lead byte (Unicode Standard, table 3-7); the
// bytes after it are always 0x80..0xBF.
struct LeadRule {
    int length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
};

// Length 0 marks a byte that can never start a sequence: a continuation byte 0x80..0xBF, 0xC0,
// 0xC1, or 0xF5 and above. The narrowed second-byte ranges for E0, ED, F0 and F4 reject overlong
// forms, surrogates and values above U+10FFFF.
LeadRule lead_rule(unsigned char lead)
{
    if (lead < 0x80)
        return { 1 };
    if (lead >= 0xC2 && lead <= 0xDF)
        return { 2 };
    if (lead == 0xE0)
        return { 3, 0xA0, 0xBF };
    if (lead == 0xED)
        return { 3, 0x80, 0x9F };
    if (lead >= 0xE1 && lead <= 0xEF)
        return { 3 };
    if (lead == 0xF0)
        return { 4, 0x90, 0xBF };
    if (lead == 0xF4)
        return { 4, 0x80, 0x8F };
    if (lead >= 0xF1 && lead <= 0xF3)
        return { 4 };
    return { 0 };
}

} // namespace

// Precondition: position < bytes.size(). The lead's payload is masked with 0x7F >> length, then
// six bits are added per continuation byte. For E2 82 AC: 0xE2 & 0x0F = 0x2, then (0x2 << 6) |
// 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, and position advances by 3.
std::optional<char32_t> decode_utf8(std::string_view bytes, std::size_t& position)
{
    const auto lead = static_cast<unsigned char>(bytes[position]);
    const LeadRule rule = lead_rule(lead);
    // An impossible lead is its own maximal subpart, so exactly one byte is consumed.
    if (rule.length == 0) {
        ++position;
        return std::nullopt;
    }
    if (rule.length == 1) {
        ++position;
        return lead;
    }
    char32_t value = lead & (0x7F >> rule.length);
    std::size_t next = position + 1;
    for (int index = 1; index < rule.length; ++index, ++next) {
        if (next >= bytes.size())
            break;
        const auto byte = static_cast<unsigned char>(bytes[next]);
        const unsigned char low = index == 1 ? rule.second_low : 0x80;
        const unsigned char high = index == 1 ? rule.second_high : 0xBF;
        if (byte < low || byte > high)
            break;
        value = (value << 6) | (byte & 0x3F);
        if (index == rule.length - 1) {
            position = next + 1;
            return value;
        }
    }
    // The maximal subpart: the lead byte and the continuation bytes that still fit.
    position = next;
    return std::nullopt;
}

// There is no range check: a surrogate value gets its three-byte form (0xD800 gives ED A0 80),
// which the JSON reader relies on.
void append_utf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out.push_back(static_cast<char>(code_point));
    } else if (code_point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else if (code_point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t position = 0;
    while (position < bytes.size()) {
        if (!decode_utf8(bytes, position))
            return false;
    }
    return true;
}

namespace {

// The bytes that `decode` reads as a code point kept as they are, each ill-formed sequence made
// U+FFFD; `decode` moves past what it read either way.
template <class Decode> std::string lossy(std::string_view bytes, Decode decode)
{
    // Well-formed sequences are copied byte for byte, not re-encoded, so only whether decode
    // answers matters here.
    std::string out;
    out.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::size_t start = position;
        if (decode(bytes, position))
            out.append(bytes.substr(start, position - start));
        else
            append_utf8(out, kReplacementCharacter);
    }
    return out;
}

} // namespace

std::string to_lossy_utf8(std::string_view bytes)
{
    return lossy(bytes, decode_utf8);
}

bool is_unicode_white_space(char32_t code_point)
{
    switch (code_point) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return code_point >= 0x2000 && code_point <= 0x200A;
    }
}

// begin is fixed at the first code point that is not white space, and end moves past each such
// one, so trailing white space is dropped. Ill-formed bytes decode to nothing and so count as
// content. Empty or all-white-space input gives an empty view.
std::string_view trim_unicode_white_space(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen_content = false;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = position;
        const auto code_point = decode_utf8(text, position);
        if (code_point && is_unicode_white_space(*code_point))
            continue;
        if (!seen_content) {
            begin = start;
            seen_content = true;
        }
        end = position;
    }
    return seen_content ? text.substr(begin, end - begin) : std::string_view {};
}

namespace {

// Matches ED, then a second byte A0..BF (the range decode_utf8 refuses after ED), then any
// continuation byte. All three bytes must lie inside the input.
bool is_surrogate_form_at(std::string_view bytes, std::size_t position)
{
    return position + 2 < bytes.size() && static_cast<unsigned char>(bytes[position]) == 0xED
        && static_cast<unsigned char>(bytes[position + 1]) >= 0xA0
        && static_cast<unsigned char>(bytes[position + 1]) <= 0xBF
        && (static_cast<unsigned char>(bytes[position + 2]) & 0xC0) == 0x80;
}

// A code point as decode_utf8 reads it, where the three-byte form of a lone surrogate counts too.
std::optional<char32_t> decode_keeping_surrogates(std::string_view bytes, std::size_t& position)
{
    if (!is_surrogate_form_at(bytes, position))
        return decode_utf8(bytes, position);
    // The low four bits of ED and six bits from each following byte are combined, so ED A0 80
    // gives 0xD800.
    const char32_t code_point = ((static_cast<unsigned char>(bytes[position]) & 0x0F) << 12)
        | ((static_cast<unsigned char>(bytes[position + 1]) & 0x3F) << 6)
        | (static_cast<unsigned char>(bytes[position + 2]) & 0x3F);
    position += 3;
    return code_point;
}

// Each digit shifts the unit left by four, so the four digits the caller passes fill 16 bits. Any
// other character gives nothing.
std::optional<char16_t> hex_unit(std::string_view digits)
{
    char16_t unit = 0;
    for (const char digit : digits) {
        unit = static_cast<char16_t>(unit << 4);
        if (digit >= '0' && digit <= '9')
            unit |= static_cast<char16_t>(digit - '0');
        else if (digit >= 'a' && digit <= 'f')
            unit |= static_cast<char16_t>(digit - 'a' + 10);
        else if (digit >= 'A' && digit <= 'F')
            unit |= static_cast<char16_t>(digit - 'A' + 10);
        else
            return std::nullopt;
    }
    return unit;
}

} // namespace

std::optional<std::string> read_json_string_keeping_surrogates(std::string_view literal)
{
    if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"')
        return std::nullopt;
    const std::string_view body = literal.substr(1, literal.size() - 2);
    std::string out;
    out.reserve(body.size());
    std::size_t at = 0;
    // A \u escape read at `at`, which moves past it.
    const auto read_escape = [&]() -> std::optional<char16_t> {
        if (at + 6 > body.size() || body[at] != '\\' || body[at + 1] != 'u')
            return std::nullopt;
        const auto unit = hex_unit(body.substr(at + 2, 4));
        if (unit)
            at += 6;
        return unit;
    };
    while (at < body.size()) {
        const auto byte = static_cast<unsigned char>(body[at]);
        if (byte == '"' || byte < 0x20)
            return std::nullopt;
        if (byte != '\\') {
            const std::size_t start = at;
            if (!decode_utf8(body, at))
                return std::nullopt;
            out.append(body.substr(start, at - start));
            continue;
        }
        if (at + 1 >= body.size())
            return std::nullopt;
        const char kind = body[at + 1];
        if (kind != 'u') {
            constexpr std::string_view kEscaped = "\"\\/bfnrt";
            constexpr std::string_view kMeant = "\"\\/\b\f\n\r\t";
            const auto found = kEscaped.find(kind);
            if (found == std::string_view::npos)
                return std::nullopt;
            out.push_back(kMeant[found]);
            at += 2;
            continue;
        }
        const auto unit = read_escape();
        if (!unit)
            return std::nullopt;
        char32_t code_point = *unit;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const std::size_t before = at;
            if (const auto low = read_escape(); low && *low >= 0xDC00 && *low <= 0xDFFF)
                code_point = 0x10000 + ((static_cast<char32_t>(*unit) - 0xD800) << 10) + (*low - 0xDC00);
            else
                at = before;
        }
        append_utf8(out, code_point);
    }
    return out;
}

std::string to_lossy_utf8_keeping_surrogates(std::string_view bytes)
{
    return lossy(bytes, decode_keeping_surrogates);
}

bool holds_surrogate_form(std::string_view bytes)
{
    // Only a 0xED byte can start a surrogate form, so the search jumps from one such byte to the
    // next.
    for (std::size_t position = bytes.find('\xED'); position != std::string_view::npos;
         position = bytes.find('\xED', position + 1)) {
        if (is_surrogate_form_at(bytes, position))
            return true;
    }
    return false;
}

std::string to_ascii_json_string(std::string_view text)
{
    std::string out = "\"";
    const auto escape = [&](char32_t unit) {
        constexpr char kDigits[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out.push_back(kDigits[(unit >> shift) & 0xF]);
    };
    std::size_t position = 0;
    while (position < text.size()) {
        const char32_t code_point = decode_keeping_surrogates(text, position).value_or(kReplacementCharacter);
        if (code_point == '"' || code_point == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(code_point));
        } else if (code_point >= 0x20 && code_point < 0x7F) {
            out.push_back(static_cast<char>(code_point));
        } else if (code_point >= 0x10000) {
            escape(0xD800 + ((code_point - 0x10000) >> 10));
            escape(0xDC00 + ((code_point - 0x10000) & 0x3FF));
        } else {
            // Control characters, DEL (0x7F), other non-ASCII BMP code points and lone surrogates
            // each become one four-digit lowercase escape.
            escape(code_point);
        }
    }
    out.push_back('"');
    return out;
}

} // namespace kivo::support
