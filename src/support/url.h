#pragma once

#include "support/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::support {

// None: the URL has no host (mailto:x, kivo:/x). Empty: a host that is the empty text (file:///x).
enum class UrlHostKind { None, Empty, Domain, Ipv4, Ipv6, Opaque };

// An absolute URL as the WHATWG URL Standard's basic parser leaves it, every part serialised.
struct Url {
    std::string scheme; // lower case, without ":"
    std::string username;
    std::string password;
    UrlHostKind host_kind = UrlHostKind::None;
    std::string host; // domains lower case, IPv4 dotted, IPv6 compressed in brackets
    std::optional<std::uint16_t> port; // absent when not given or equal to the scheme's default
    std::string path; // "/a/b", or the opaque path of mailto:, tel:, ...
    bool has_opaque_path = false;
    std::optional<std::string> query; // without "?"
    std::optional<std::string> fragment; // without "#"
    std::string href;

    [[nodiscard]] bool is_special() const;
    [[nodiscard]] bool has_host() const { return host_kind != UrlHostKind::None; }
};

// http, https, ws, wss, ftp and file.
[[nodiscard]] bool is_special_scheme(std::string_view scheme);
[[nodiscard]] std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL (there is no base URL). Fails where the Standard fails: no scheme, a
// special URL without a host, a bad port, a forbidden host code point, a malformed IP address.
// Bytes that are not UTF-8 are read as U+FFFD, as a script's string would hold them.
// A domain goes to ASCII by UTS #46 (ICU's), with the Standard's options.
[[nodiscard]] Result<Url> parse_url(std::string_view input);

} // namespace kivo::support
