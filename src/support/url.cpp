/*
 * Turns an absolute URL string into a Url by following the URL Standard's basic parser with no
 * base URL. parse_url trims the text and strips tabs and newlines, then Parser::run reads it one
 * byte at a time through the State values. Each state fills fields of m_url or collects path
 * segments in m_segments, and a state can step p back so that the next state rereads a byte. Hosts
 * go through parse_host, which picks an IPv6, opaque or domain host and turns a domain that ends
 * in a number into IPv4. finish then joins the segments into the path and builds href from the
 * fields.
 */
#include "support/url.h"

#include "support/utf8.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace kivo::support {

namespace {

// The position marker that at and run return past either end of the input. Bytes are read as
// unsigned char (0 to 255), so -1 can never be confused with a real byte.
constexpr int kEnd = -1;

bool is_ascii_alpha(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(int c)
{
    return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(int c)
{
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(int c)
{
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
// Only A to Z change, so bytes of a UTF-8 sequence pass through untouched.
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// The caller must pass a hex digit; other input gives a meaningless value. Example: 'F' lowers to
// 'f', giving 'f' - 'a' + 10 = 15.
int hex_value(int c)
{
    if (is_ascii_digit(c))
        return c - '0';
    return ascii_lower(static_cast<char>(c)) - 'a' + 10;
}

// The percent-encode sets of the Standard, as tests on one byte; every byte of a non-ASCII
// code point's UTF-8 form lies in all of them.
bool in_c0_control_set(unsigned char b)
{
    // The sets build on each other. Fragment and query each add to this one, special query adds
    // the apostrophe to query, path adds to query, and userinfo adds to path. Every set therefore
    // encodes DEL and every byte from 0x80 up.
    return b < 0x20 || b > 0x7E;
}
bool in_fragment_set(unsigned char b)
{
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
}
bool in_query_set(unsigned char b)
{
    return in_c0_control_set(b) || b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
}
bool in_special_query_set(unsigned char b)
{
    return in_query_set(b) || b == '\'';
}
bool in_path_set(unsigned char b)
{
    return in_query_set(b) || b == '?' || b == '^' || b == '`' || b == '{' || b == '}';
}
bool in_userinfo_set(unsigned char b)
{
    // The range '[' to '^' covers '[', '\\', ']' and '^'.
    return in_path_set(b) || b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || (b >= '[' && b <= '^')
        || b == '|';
}

using EncodeSet = bool (*)(unsigned char);

// Appends the byte as it is, or as '%' and two upper-case hex digits. Example: a space (0x20) in
// the path set gives "%20", and the UTF-8 byte 0xC3 gives "%C3".
void percent_encode_byte(std::string& out, char c, EncodeSet set)
{
    const auto b = static_cast<unsigned char>(c);
    if (!set(b)) {
        out.push_back(c);
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
}

std::string percent_encode(std::string_view text, EncodeSet set)
{
    std::string out;
    for (const char c : text)
        percent_encode_byte(out, c, set);
    return out;
}

// A '%' is decoded only when two hex digits follow it, so "a%2Eb" gives "a.b" while "%G1" and a
// trailing "%4" stay as they are. The result can hold any byte, including ill-formed UTF-8.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1])
            && is_ascii_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Checked on the raw text of an opaque host. A domain is checked against the wider set below, and
// only after IDNA has run.
bool is_forbidden_host_code_point(unsigned char b)
{
    switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}

// Adds every C0 control, '%' and DEL to the host set. A '%' left after decoding and IDNA therefore
// refuses the host.
bool is_forbidden_domain_code_point(unsigned char b)
{
    return is_forbidden_host_code_point(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

bool is_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

bool equals_ascii_case_insensitive(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i])
            return false;
    }
    return true;
}

bool is_single_dot_segment(std::string_view s)
{
    // equals_ascii_case_insensitive lowers only the text, so "%2E" and "%2e" both match the
    // lower-case pattern.
    return s == "." || equals_ascii_case_insensitive(s, "%2e");
}

bool is_double_dot_segment(std::string_view s)
{
    return s == ".." || equals_ascii_case_insensitive(s, ".%2e") || equals_ascii_case_insensitive(s, "%2e.")
        || equals_ascii_case_insensitive(s, "%2e%2e");
}

// Always returns at least one part. "" gives one empty part, and "a..b." gives "a", "", "b", "".
// This is why callers may take back() without a check.
std::vector<std::string_view> split_on_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

// The IPv4 number parser: decimal, 0x hexadecimal, or octal with a leading zero. Values that
// do not fit are kept as the largest value, which every caller refuses.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text)
{
    // After a prefix the digits may be absent: "0x" gives 0, and "0" alone is read as decimal 0.
    // "010" is octal 8, and "08" is refused because 8 is no octal digit.
    if (text.empty())
        return std::nullopt;
    int radix = 10;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c))
            digit = hex_value(c);
        else if (radix == 10 && is_ascii_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        // Checked before multiplying, so value * radix + digit never wraps. Once the value has
        // saturated it stays at the maximum, because the test stays true.
        if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit))
                / static_cast<std::uint64_t>(radix))
            value = std::numeric_limits<std::uint64_t>::max();
        else
            value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

bool ends_in_a_number(std::string_view domain)
{
    // A single trailing dot is ignored: "1.2.3.4." looks at "4". An empty domain gives one empty
    // part and counts as no number.
    auto parts = split_on_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    bool all_digits = !last.empty();
    for (const char c : last)
        all_digits = all_digits && is_ascii_digit(c);
    // Either all decimal digits, or a form parse_ipv4_number accepts. So "foo.0x7f" counts and
    // goes on to IPv4 parsing, while "example.com" does not.
    return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text)
{
    auto parts = split_on_dots(text);
    // Drops one trailing empty part, so "1.2.3.4." has four numbers. A second trailing dot leaves
    // an empty part, which parse_ipv4_number refuses.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    // Every number but the last is one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
    }
    // The last number fills the bytes left over. With three numbers the limit is 1 << 16. For
    // "192.168.1" that gives 1 + (192 << 24) + (168 << 16), which is 192.168.0.1. With a single
    // number the limit is 1 << 32, and a saturated value fails any limit.
    const std::uint64_t limit = std::uint64_t { 1 } << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address)
{
    std::string out;
    // Dotted decimal, written from the most significant byte down.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift != 0)
            out.push_back('.');
    }
    return out;
}

using Ipv6Address = std::array<std::uint16_t, 8>;

// piece is the next slot to fill, and compress is the slot where "::" stands, if there is one.
// Every slot starts at zero, so the slots that "::" skips stay zero.
std::optional<Ipv6Address> parse_ipv6(std::string_view text)
{
    Ipv6Address address {};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) -> int { return i < text.size() ? static_cast<unsigned char>(text[i]) : kEnd; };

    // A leading ':' must be part of "::". A single one, as in ":1::", is refused.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != kEnd) {
        if (piece == 8)
            return std::nullopt;
        // A ':' at the start of a piece can only follow the ':' consumed after the previous piece,
        // so it is the second colon of "::". A second "::" is refused.
        if (at(p) == ':') {
            if (compress)
                return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // At most four hex digits are read. A fifth digit then fails the check for ':' or end at
        // 460.
        while (length < 4 && is_ascii_hex_digit(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A dot means these digits begin an embedded IPv4 address. p steps back over them and
        // rereads them as decimal, and the address needs two free slots, hence piece may be at
        // most 6.
        if (at(p) == '.') {
            if (length == 0)
                return std::nullopt;
            p -= length;
            if (piece > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEnd) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_ascii_digit(at(p)))
                    return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    const auto number = static_cast<unsigned>(at(p) - '0');
                    // A decimal part may not have a leading zero: "01" is refused, while "0" alone
                    // is allowed.
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255)
                        return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        // A colon at the very end, as in "1:", is refused.
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEnd)
                return std::nullopt;
        } else if (at(p) != kEnd) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    // Moves the slots written after compress to the end of the address, last first. For "1::2",
    // compress is 2 and slot 2 holds 2, so one swap gives 1,0,0,0,0,0,0,2.
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const Ipv6Address& address)
{
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 means a single zero slot is never compressed. Because the comparison is
    // strict, the first of two equally long runs wins.
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < 8;) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - i > best_length) {
            best_length = end - i;
            compress = i;
        }
        i = end;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    bool ignore_zero = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore_zero && address[i] == 0)
            continue;
        ignore_zero = false;
        // The previous slot already wrote its ':', so only one more is needed, except at slot 0.
        // ignore_zero then skips the rest of the run. Example: 1,0,0,0,0,0,0,2 gives "1::2".
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore_zero = true;
            continue;
        }
        std::string piece;
        std::uint16_t value = address[i];
        // Lower-case hex without leading zeros; at least one digit, so 0 gives "0".
        do {
            piece.insert(piece.begin(), kHex[value & 0xF]);
            value = static_cast<std::uint16_t>(value >> 4);
        } while (value != 0);
        out += piece;
        if (i != 7)
            out.push_back(':');
    }
    return out;
}

// A host's kind together with its serialized text, as parse_host hands them to Parser::set_host.
struct Host {
    UrlHostKind kind = UrlHostKind::None;
    std::string text;
};

[[nodiscard]] Result<Host> parse_opaque_host(std::string_view input)
{
    // Forbidden bytes are checked before the empty case. Only C0 controls and non-ASCII bytes get
    // encoded, so a '%' stays as it is.
    for (const char c : input) {
        if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
            return fail("forbidden host code point");
    }
    if (input.empty())
        return Host { UrlHostKind::Empty, "" };
    return Host { UrlHostKind::Opaque, percent_encode(input, in_c0_control_set) };
}

// The longest domain handed to UTS #46; a host is never near it.
constexpr std::size_t kLongestDomain = 65536;

// Domain to ASCII, as browsers run UTS #46: hyphens and DNS lengths unchecked, no STD3 rules,
// nontransitional, with the bidi and joiner checks. The domain is UTF-8 (ill-formed bytes read as
// U+FFFD, which UTS #46 refuses).
[[nodiscard]] Result<std::string> domain_to_ascii(std::string_view domain)
{
    // This cap also keeps the int32_t casts below and the size * 4 + 64 buffer from overflowing.
    if (domain.size() > kLongestDomain)
        return fail("host too long");
    // Fast path. "Example.COM" becomes "example.com" without ICU. Any label starting with "xn--"
    // still goes to ICU so that its Punycode is checked.
    if (std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lower(domain);
        for (char& c : lower)
            c = ascii_lower(c);
        // Plain ASCII labels without "xn--" UTS #46 would only lower-case.
        if (std::ranges::none_of(
                split_on_dots(lower), [](std::string_view label) { return label.starts_with("xn--"); }))
            return lower;
    }
    // Opened once and shared by every later call. If opening fails, every call fails with the
    // message below.
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    if (!idna)
        return fail("IDNA is not available");
    // The checks that the Standard leaves off.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
        | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
        | UIDNA_ERROR_HYPHEN_3_4;
    // A first guess at the output size. On U_BUFFER_OVERFLOW_ERROR ICU reports the length it
    // needs, the buffer is resized to it, and one retry follows. A second overflow ends the loop
    // and fails.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
            out.data(), static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && length > 0) {
            out.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        // Any error outside kIgnored refuses the domain, such as a bidi or joiner rule or a
        // disallowed code point.
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0)
            return fail("invalid domain");
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return fail("invalid domain");
}

[[nodiscard]] Result<Host> parse_host(std::string_view input, bool is_opaque)
{
    // Brackets are checked before the opaque case, so non-special schemes accept IPv6 hosts too.
    // "[" alone and "[]" both fail.
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']')
            return fail("unclosed IPv6 address");
        const auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address)
            return fail("invalid IPv6 address");
        return Host { UrlHostKind::Ipv6, "[" + serialize_ipv6(*address) + "]" };
    }
    if (is_opaque)
        return parse_opaque_host(input);
    // Percent-decoding comes before IDNA, so "ex%41mple.com" is read as "exAmple.com" and comes
    // back as "example.com".
    KIVO_ASSIGN_OR_RETURN(auto domain, domain_to_ascii(percent_decode(input)));
    // The conversion can leave nothing.
    if (domain.empty())
        return fail("empty host");
    for (const char c : domain) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
            return fail("forbidden domain code point");
    }
    if (ends_in_a_number(domain)) {
        const auto address = parse_ipv4(domain);
        if (!address)
            return fail("invalid IPv4 address");
        return Host { UrlHostKind::Ipv4, serialize_ipv4(*address) };
    }
    return Host { UrlHostKind::Domain, std::move(domain) };
}

// The states of the basic parser that can be reached with no base URL and no state override.
enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
std::string preprocess(std::string_view input)
{
    std::size_t begin = 0;
    std::size_t end = input.size();
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    std::string out;
    for (const char c : to_lossy_utf8(input.substr(begin, end - begin))) {
        if (c != '\t' && c != '\n' && c != '\r')
            out.push_back(c);
    }
    return out;
}

// Runs one parse: m_url collects the fields, and m_segments holds the path segments until finish
// joins them. run moves m_url out, so each Parser is meant for one call.
class Parser {
public:
    explicit Parser(std::string input)
        : m_input(std::move(input))
    {
    }

    [[nodiscard]] Result<Url> run()
    {
        State state = State::SchemeStart;
        std::string buffer;
        bool at_sign_seen = false;
        bool inside_brackets = false;
        bool password_token_seen = false;
        // p is signed because states step back with --p, and at() maps any index outside the input
        // to kEnd.
        const auto size = static_cast<std::ptrdiff_t>(m_input.size());

        for (std::ptrdiff_t p = 0;; ++p) {
            // The loop reads c once per pass and advances p after the switch. The pass with c ==
            // kEnd is where pending buffers are flushed.
            const int c = p >= 0 && p < size ? static_cast<unsigned char>(m_input[static_cast<std::size_t>(p)]) : kEnd;
            // Read again on each pass, because the scheme is only set partway through.
            const bool special = m_url.is_special();
            switch (state) {
            case State::SchemeStart:
                // "1a:" fails here.
                if (!is_ascii_alpha(c))
                    return fail("missing scheme");
                buffer.push_back(ascii_lower(static_cast<char>(c)));
                state = State::Scheme;
                break;

            case State::Scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    buffer.push_back(ascii_lower(static_cast<char>(c)));
                } else if (c == ':') {
                    m_url.scheme = std::move(buffer);
                    buffer.clear();
                    // Special schemes other than file move on to the authority. A non-special
                    // scheme followed by '/' skips that slash and goes to PathOrAuthority.
                    // Anything else becomes an opaque path, as in "mailto:x".
                    if (m_url.scheme == "file") {
                        state = State::File;
                    } else if (m_url.is_special()) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        m_url.has_opaque_path = true;
                        state = State::OpaquePath;
                    }
                } else {
                    // Without a base URL, text that does not start with a scheme is no URL.
                    return fail("missing scheme");
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                // Consumes "//" only when both slashes are present; otherwise the byte is reread.
                // The next state then skips any run of '/' and '\\', so "http:a" and "http:\\\\a"
                // both reach Authority.
                if (c == '/' && at(p + 1) == '/')
                    ++p;
                else
                    --p;
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Authority:
                // Each '@' flushes the buffer into the userinfo, and the first ':' switches to the
                // password for good. For "a@b@c" the second flush prefixes "%40", so the username
                // becomes "a%40b". For "u:p:q@h" the later ':' is encoded, giving the password
                // "p%3Aq".
                if (c == '@') {
                    if (at_sign_seen)
                        buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (const char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode_byte(password_token_seen ? m_url.password : m_url.username, b, in_userinfo_set);
                    }
                    buffer.clear();
                } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (at_sign_seen && buffer.empty())
                        return fail("missing host");
                    // Rewinds to the first byte after the last '@'. With n buffered bytes ending
                    // just before p, p - n - 1 followed by the loop's ++p lands on p - n, so Host
                    // rereads the host bytes and then the delimiter.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Host:
                // The bracket flag keeps the colons inside "[::1]" from being read as a port
                // separator.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty())
                        return fail("missing host");
                    KIVO_TRY(set_host(buffer, !special));
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    --p;
                    if (special && buffer.empty())
                        return fail("missing host");
                    KIVO_TRY(set_host(buffer, !special));
                    buffer.clear();
                    state = State::PathStart;
                } else {
                    if (c == '[')
                        inside_brackets = true;
                    if (c == ']')
                        inside_brackets = false;
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::Port:
                if (is_ascii_digit(c)) {
                    buffer.push_back(static_cast<char>(c));
                } else if (c == kEnd || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
                    if (!buffer.empty()) {
                        unsigned long value = 0;
                        for (const char digit : buffer) {
                            value = value * 10 + static_cast<unsigned long>(digit - '0');
                            if (value > 65535)
                                return fail("invalid port");
                        }
                        const auto port = static_cast<std::uint16_t>(value);
                        if (default_port(m_url.scheme) == port)
                            m_url.port.reset();
                        else
                            m_url.port = port;
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return fail("invalid port");
                }
                break;

            case State::File:
                // The host is reset to empty here. FileHost may set it again later.
                m_url.scheme = "file";
                m_url.host_kind = UrlHostKind::Empty;
                m_url.host.clear();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEnd || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    // The delimiter is reread in Path, where the buffered "C|" becomes the first
                    // segment "C:".
                    if (is_windows_drive_letter(buffer)) {
                        // file://C:/x: the drive letter is the path's first segment, kept in the buffer.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        m_url.host_kind = UrlHostKind::Empty;
                        m_url.host.clear();
                        state = State::PathStart;
                    } else {
                        KIVO_TRY(set_host(buffer, false));
                        if (m_url.host == "localhost") {
                            m_url.host_kind = UrlHostKind::Empty;
                            m_url.host.clear();
                        }
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer.push_back(static_cast<char>(c));
                }
                break;

            case State::PathStart:
                // Special URLs always go on to Path and consume one leading slash or backslash.
                // For a non-special URL, '?' or '#' starts a query or fragment with an empty path,
                // and kEnd leaves the path empty.
                if (special) {
                    state = State::Path;
                    if (c != '/' && c != '\\')
                        --p;
                } else if (c == '?') {
                    m_url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    m_url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEnd) {
                    state = State::Path;
                    if (c != '/')
                        --p;
                }
                break;

            case State::Path:
                // A segment ends here. Its bytes were encoded as they arrived, which is why the
                // dot tests also accept "%2e" forms.
                if (c == kEnd || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
                    const bool slash = c == '/' || (special && c == '\\');
                    if (is_double_dot_segment(buffer)) {
                        shorten_path();
                        if (!slash)
                            m_segments.emplace_back();
                    } else if (is_single_dot_segment(buffer)) {
                        if (!slash)
                            m_segments.emplace_back();
                    } else {
                        // Only the first segment of a file URL is normalized, so "C|" becomes
                        // "C:".
                        if (m_url.scheme == "file" && m_segments.empty() && is_windows_drive_letter(buffer))
                            buffer[1] = ':';
                        m_segments.push_back(buffer);
                    }
                    buffer.clear();
                    if (c == '?') {
                        m_url.query.emplace();
                        state = State::Query;
                    } else if (c == '#') {
                        m_url.fragment.emplace();
                        state = State::Fragment;
                    }
                } else {
                    percent_encode_byte(buffer, static_cast<char>(c), in_path_set);
                }
                break;

            case State::OpaquePath:
                if (c == '?') {
                    m_url.query.emplace();
                    state = State::Query;
                } else if (c == '#') {
                    m_url.fragment.emplace();
                    state = State::Fragment;
                } else if (c == ' ' && (at(p + 1) == '?' || at(p + 1) == '#')) {
                    // Encoded, so that the path does not end in a space once the query or fragment goes.
                    m_url.path += "%20";
                } else if (c != kEnd) {
                    // An opaque path goes straight into m_url.path and never forms segments, so
                    // dot segments are kept as written.
                    percent_encode_byte(m_url.path, static_cast<char>(c), in_c0_control_set);
                }
                break;

            case State::Query:
                if (c == '#') {
                    m_url.fragment.emplace();
                    state = State::Fragment;
                } else if (c != kEnd) {
                    // Special schemes also encode the apostrophe.
                    percent_encode_byte(
                        *m_url.query, static_cast<char>(c), special ? in_special_query_set : in_query_set);
                }
                break;

            case State::Fragment:
                // Everything to the end belongs to the fragment, and a later '#' stays literal
                // because the fragment set does not encode it.
                if (c != kEnd)
                    percent_encode_byte(*m_url.fragment, static_cast<char>(c), in_fragment_set);
                break;
            }
            // The loop ends after the pass that read kEnd. A state that stepped back on kEnd
            // leaves p below size and so gets one more pass.
            if (p >= size)
                break;
        }
        finish();
        return std::move(m_url);
    }

private:
    [[nodiscard]] int at(std::ptrdiff_t index) const
    {
        if (index < 0 || index >= static_cast<std::ptrdiff_t>(m_input.size()))
            return kEnd;
        return static_cast<unsigned char>(m_input[static_cast<std::size_t>(index)]);
    }

    // m_url is changed only when parse_host succeeds, and a failed host ends run with that
    // failure.
    [[nodiscard]] Status set_host(std::string_view text, bool is_opaque)
    {
        KIVO_ASSIGN_OR_RETURN(auto host, parse_host(text, is_opaque));
        m_url.host_kind = host.kind;
        m_url.host = std::move(host.text);
        return {};
    }

    void shorten_path()
    {
        // A file URL's drive letter stays: file:///C:/.. is file:///C:/.
        if (m_url.scheme == "file" && m_segments.size() == 1 && is_normalized_windows_drive_letter(m_segments[0]))
            return;
        // On an empty list ".." does nothing, so "/../a" becomes "/a".
        if (!m_segments.empty())
            m_segments.pop_back();
    }

    void finish()
    {
        // Segments are joined with a '/' before each one: segments "a" and "" give "/a/". An
        // opaque path was already written during the run.
        if (!m_url.has_opaque_path) {
            m_url.path.clear();
            for (const auto& segment : m_segments)
                m_url.path += "/" + segment;
        }
        std::string& href = m_url.href;
        href = m_url.scheme + ":";
        if (m_url.has_host()) {
            href += "//";
            // The '@' appears when either the username or the password is non-empty. The ':'
            // appears only when there is a password.
            if (!m_url.username.empty() || !m_url.password.empty()) {
                href += m_url.username;
                if (!m_url.password.empty())
                    href += ":" + m_url.password;
                href += "@";
            }
            href += m_url.host;
            if (m_url.port)
                href += ":" + std::to_string(*m_url.port);
        } else if (!m_url.has_opaque_path && m_segments.size() > 1 && m_segments[0].empty()) {
            // Keeps web+x:/.//p from reading back as a URL whose host is empty.
            href += "/.";
        }
        href += m_url.path;
        if (m_url.query)
            href += "?" + *m_url.query;
        if (m_url.fragment)
            href += "#" + *m_url.fragment;
    }

    std::string m_input;
    Url m_url;
    std::vector<std::string> m_segments;
};

} // namespace

// Compares exactly as given; run lowers the scheme before this is called.
bool is_special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp"
        || scheme == "file";
}

// file and every non-special scheme have no default, so an explicit port on them is always kept.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool Url::is_special() const
{
    return is_special_scheme(scheme);
}

// There is no base URL, so relative references fail with "missing scheme".
Result<Url> parse_url(std::string_view input)
{
    return Parser(preprocess(input)).run();
}

} // namespace kivo::support
