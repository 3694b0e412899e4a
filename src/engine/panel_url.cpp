/*
 * Picks the URL a panel command printed. find_panel_url joins both output streams, decodes them as
 * lossy UTF-8 and splits them at white space with split_at_white_space. It parses each piece as a
 * URL and returns the first one is_acceptable accepts. is_loopback_panel_host judges the host
 * either by the literal name "localhost" or by an address parsed with inet_pton.
 */
#include "engine/panel_url.h"

#include "support/url.h"
#include "support/utf8.h"

#include <arpa/inet.h>
#include <vector>

namespace kivo::engine {

namespace {

// The pieces of the text between runs of Unicode white space; the text is well-formed UTF-8.
std::vector<std::string_view> split_at_white_space(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t position = 0;
    std::size_t piece_start = 0;
    while (position < text.size()) {
        const auto start = position;
        const auto code_point = support::decode_utf8(text, position);
        if (code_point && support::is_unicode_white_space(*code_point)) {
            if (start > piece_start)
                pieces.push_back(text.substr(piece_start, start - piece_start));
            // piece_start moves past the white-space character, so a run of white space yields no
            // empty pieces.
            piece_start = position;
        }
    }
    if (text.size() > piece_start)
        pieces.push_back(text.substr(piece_start));
    return pieces;
}

std::string without_brackets(std::string_view host)
{
    // All brackets are stripped from both ends, so "[::1]" becomes "::1" for inet_pton.
    while (host.starts_with('['))
        host.remove_prefix(1);
    while (host.ends_with(']'))
        host.remove_suffix(1);
    return std::string(host);
}

bool is_acceptable(const support::Url& url, std::optional<std::uint16_t> port_hint)
{
    if (url.scheme != "http" || !url.username.empty() || !url.password.empty())
        return false;
    if (!url.has_host() || !is_loopback_panel_host(url.host))
        return false;
    // The parser drops a port equal to the scheme's default (80), so it counts as absent.
    if (!url.port || *url.port == 0)
        return false;
    // With a hint, a URL on any other port is passed over, even when it is loopback.
    return !port_hint || *url.port == *port_hint;
}

} // namespace

bool is_loopback_panel_host(std::string_view serialised_host)
{
    // Domains come lower case from the parser: "LOCALHOST" arrives here as "localhost".
    if (serialised_host == "localhost")
        return true;
    const auto address = without_brackets(serialised_host);
    in_addr v4 {};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6 {};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

Result<std::string> find_panel_url(
    std::string_view stdout_bytes, std::string_view stderr_bytes, std::optional<std::uint16_t> port_hint)
{
    std::string joined;
    joined.reserve(stdout_bytes.size() + stderr_bytes.size());
    // No separator is inserted, so a URL ending standard output runs into the first word of
    // standard error and forms one piece.
    joined.append(stdout_bytes).append(stderr_bytes);
    const auto text = support::to_lossy_utf8(joined);
    for (const auto piece : split_at_white_space(text)) {
        auto url = support::parse_url(piece);
        if (url && is_acceptable(*url, port_hint))
            return url->href;
    }
    return fail(kPanelUrlMissing);
}

} // namespace kivo::engine
