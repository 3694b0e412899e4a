/*
 * Resolves a request path to an entry of the embedded asset table and gives it a content type.
 * serve_app_asset percent-decodes the path and tries up to four keys normalised by table_key. It
 * returns the first key found, with its bytes. content_type decides the type from the name, then
 * the leading bytes through kSniffs, then the extension.
 */
#include "window_shell/app_assets.h"

#include "support/utf8.h"

#include <algorithm>
#include <array>
#include <span>

namespace kivo::window_shell {
namespace {

constexpr std::string_view kIndexPage = "index.html";

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "%XY" becomes the byte XY; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must be present, so a "%4" at the end stays literal. Decoding runs
        // before table_key, so "%2F" separates components as '/' does.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// "/" followed by the components, where "\" separates them as "/" does.
// "/" and every component of the path, "/" and "\\" both separating; empty and "." components
// name nothing and are left out, so "/assets//index.js" and "/assets/./index.js" find the script.
std::string table_key(std::string_view path)
{
    std::string key;
    key.reserve(path.size() + 1);
    std::size_t start = 0;
    // The loop also runs when start equals the size, so the component after the last separator is
    // seen. For "assets\./app.js" the key is "/assets/app.js", and a path of nothing but
    // separators gives "/".
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".") {
            key += '/';
            key += component;
        }
        start = end + 1;
    }
    return key.empty() ? std::string("/") : key;
}

struct Signature {
    std::size_t offset;
    std::string_view bytes;
};

struct Sniff {
    std::string_view content_type;
    std::array<Signature, 2> signatures; // all must match; an empty one matches anything
};

using namespace std::string_view_literals;

// Magic numbers of the kinds a front end ships; text has none and falls to the extension.
constexpr std::array kSniffs = {
    Sniff { "image/png", { { { 0, "\x89PNG\r\n\x1A\n"sv }, {} } } },
    Sniff { "image/jpeg", { { { 0, "\xFF\xD8\xFF"sv }, {} } } },
    Sniff { "image/gif", { { { 0, "GIF87a"sv }, {} } } },
    Sniff { "image/gif", { { { 0, "GIF89a"sv }, {} } } },
    Sniff { "image/webp", { { { 0, "RIFF"sv }, { 8, "WEBP"sv } } } },
    Sniff { "audio/wav", { { { 0, "RIFF"sv }, { 8, "WAVE"sv } } } },
    Sniff { "image/avif", { { { 4, "ftypavif"sv }, {} } } },
    Sniff { "video/mp4", { { { 4, "ftyp"sv }, {} } } },
    Sniff { "image/bmp", { { { 0, "BM"sv }, { 6, "\0\0\0\0"sv } } } },
    Sniff { "image/x-icon", { { { 0, "\0\0\1\0"sv }, {} } } },
    Sniff { "application/pdf", { { { 0, "%PDF-"sv }, {} } } },
    Sniff { "font/woff", { { { 0, "wOFF"sv }, {} } } },
    Sniff { "font/woff2", { { { 0, "wOF2"sv }, {} } } },
    Sniff { "font/otf", { { { 0, "OTTO"sv }, {} } } },
    Sniff { "font/ttf", { { { 0, "\0\1\0\0\0"sv }, {} } } },
    Sniff { "application/zip", { { { 0, "PK\3\4"sv }, {} } } },
    Sniff { "application/gzip", { { { 0, "\x1F\x8B"sv }, {} } } },
    Sniff { "application/wasm", { { { 0, "\0asm"sv }, {} } } },
    Sniff { "video/webm", { { { 0, "\x1A\x45\xDF\xA3"sv }, {} } } },
    Sniff { "audio/mpeg", { { { 0, "ID3"sv }, {} } } },
    Sniff { "audio/ogg", { { { 0, "OggS"sv }, {} } } },
    Sniff { "audio/flac", { { { 0, "fLaC"sv }, {} } } },
};

bool matches(std::span<const std::uint8_t> bytes, const Signature& signature)
{
    if (signature.bytes.empty())
        return true;
    // A file too short to hold the signature at its offset does not match.
    if (bytes.size() < signature.offset + signature.bytes.size())
        return false;
    for (std::size_t i = 0; i < signature.bytes.size(); ++i) {
        if (bytes[signature.offset + i] != static_cast<unsigned char>(signature.bytes[i]))
            return false;
    }
    return true;
}

std::optional<std::string_view> sniff(std::span<const std::uint8_t> bytes)
{
    // The first entry whose signatures all match wins, so the avif entry has to precede the mp4
    // entry, which its bytes would also match. RIFF files are told apart by the second signature,
    // at offset 8.
    for (const Sniff& sniff : kSniffs) {
        if (std::ranges::all_of(sniff.signatures, [&](const Signature& s) { return matches(bytes, s); }))
            return sniff.content_type;
    }
    return std::nullopt;
}

std::string content_type(std::string_view key, std::span<const std::uint8_t> bytes)
{
    // SVG has no signature in kSniffs, so its name decides before any sniffing.
    if (key.ends_with(".svg"))
        return "image/svg+xml";
    if (const auto sniffed = sniff(bytes))
        return std::string(*sniffed);

    // Keys always begin with '/', so name is the last component.
    std::string_view name = key.substr(key.rfind('/') + 1);
    const std::size_t dot = name.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == std::string_view::npos || dot == 0)
        return "application/octet-stream";
    const std::string_view extension = name.substr(dot + 1);
    if (extension == "js")
        return "text/javascript";
    if (extension == "css")
        return "text/css";
    if (extension == "html")
        return "text/html";
    if (extension == "json")
        return "application/json";
    return "text/html";
}

} // namespace

std::optional<ServedAsset> serve_app_asset(const context::EmbeddedAssetTable& table, std::string_view request_path)
{
    // Only one trailing '/' is removed: "/docs/" becomes "docs" and is tried as "/docs",
    // "/docs.html", "/docs/index.html", then "/index.html".
    if (request_path.ends_with('/'))
        request_path.remove_suffix(1);
    // Escapes that decode to ill-formed UTF-8 look up a key holding U+FFFD instead.
    std::string path = support::to_lossy_utf8(percent_decode(request_path));
    if (path.empty())
        path = kIndexPage;
    else if (path.starts_with('/'))
        path.erase(0, 1);

    // The last candidate makes any path that names no asset fall back to the index page. Nothing
    // is returned only when the table lacks that page too.
    const std::array candidates
        = { table_key(path), table_key(path + ".html"), table_key(path + "/index.html"), table_key(kIndexPage) };
    for (const std::string& key : candidates) {
        auto bytes = table.get(key);
        if (!bytes)
            continue;
        std::string type = content_type(key, *bytes);
        return ServedAsset { .bytes = std::move(*bytes), .content_type = std::move(type), .key = key };
    }
    return std::nullopt;
}

} // namespace kivo::window_shell
