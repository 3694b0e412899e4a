/*
 * Turns path text into lists of components under Windows or POSIX rules and compares those lists.
 * The equality, containment and same-parent tests therefore ignore repeated separators, inner "."
 * parts and, under Windows rules, "/" versus "\" and the case of drive letters. components() reads
 * an optional Windows prefix (verbatim, device, UNC or drive), then at most one root, then names,
 * and each public comparison calls it on both paths. normalize_home_directory picks HOME or the
 * profile directory and, under Windows rules, rewrites shell-style HOME text into drive or UNC
 * form.
 */
#include "platform/home.h"

#include "support/utf8.h"

#include <algorithm>
#include <vector>

// Both rule sets are plain text rules, so the Windows ones are built and tested everywhere.
namespace kivo::platform {

namespace {

// ASCII only: no byte of a multi-byte UTF-8 character counts as a letter here.
bool is_ascii_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char ascii_upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Gives a rewritten Windows tail one kind of separator, e.g. "Users/me" becomes "Users\me".
std::string with_backslashes(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c == '/')
            c = '\\';
    }
    return out;
}

// The slash-separated drive and server forms that shells on Windows put in HOME.
std::string rewrite_windows_home(std::string_view t)
{
    // "/c/Users/me" becomes "C:\Users\me" and "/c" or "/c/" becomes "C:\"; "/cd" does not match
    // and is kept as it stands.
    if (t.size() >= 2 && t[0] == '/' && is_ascii_letter(t[1]) && (t.size() == 2 || t[2] == '/'))
        return std::string(1, ascii_upper(t[1])) + ":\\" + with_backslashes(t.size() > 3 ? t.substr(3) : "");
    // "//server/share" becomes "\\server\share"; three leading slashes do not match.
    if (t.size() > 2 && t[0] == '/' && t[1] == '/' && t[2] != '/')
        return "\\\\" + with_backslashes(t.substr(2));
    // "c:/x" becomes "C:\x": substr(1) is ":/x", which turns into ":\x" after the upper-cased
    // letter. A bare "c:" is too short and is kept as is.
    if (t.size() > 2 && is_ascii_letter(t[0]) && t[1] == ':' && (t[2] == '\\' || t[2] == '/'))
        return std::string(1, ascii_upper(t[0])) + with_backslashes(t.substr(1));
    return std::string(t);
}

// Disk holds a drive letter and Unc a server and share. OtherPrefix holds a verbatim or device
// prefix as opaque text, and Root is the separator after any prefix. CurrentDir is kept only for a
// leading ".".
enum class ComponentKind { Disk, Unc, OtherPrefix, Root, CurrentDir, Name };

struct Component {
    ComponentKind kind = ComponentKind::Name;
    std::string first; // drive letter (upper case), UNC server, other prefix, or the name
    std::string second; // UNC share

    // The defaulted equality compares the kind and both strings exactly, so the case of names
    // matters and only drive letters are folded, when they are read.
    bool operator==(const Component&) const = default;
};

// Under POSIX only "/" separates. After a "\\?\" prefix only "\" separates, so a "/" there is part
// of a name.
bool is_separator(char c, PathRules rules, bool verbatim)
{
    if (rules == PathRules::Posix || verbatim)
        return c == (rules == PathRules::Posix ? '/' : '\\');
    return c == '/' || c == '\\';
}

// Reads the text up to the next separator, moving past the separator.
std::string_view next_part(std::string_view text, std::size_t& at, PathRules rules, bool verbatim)
{
    const std::size_t start = at;
    while (at < text.size() && !is_separator(text[at], rules, verbatim))
        ++at;
    const auto part = text.substr(start, at - start);
    // Steps over one separator only; components() skips any further ones.
    if (at < text.size())
        ++at;
    return part;
}

// Reads a Windows prefix; `at` ends where the root separator, if any, stands.
std::optional<Component> windows_prefix(std::string_view text, std::size_t& at, bool& verbatim)
{
    const auto sep = [](char c) { return c == '/' || c == '\\'; };
    verbatim = false;
    // A verbatim path: from here on only "\" separates.
    if (text.starts_with("\\\\?\\")) {
        verbatim = true;
        std::size_t position = 4;
        const std::string_view rest = text.substr(4);
        // For "\\?\UNC\srv\sh\x" the server ends at the next "\" and the share at the one after
        // that. `at` stops on the root separator, and an empty server or share is still accepted.
        if (rest.starts_with("UNC\\")) {
            position += 4;
            const auto server = next_part(text, position, PathRules::Windows, true);
            std::size_t share_end = position;
            while (share_end < text.size() && text[share_end] != '\\')
                ++share_end;
            at = share_end;
            return Component { ComponentKind::Unc, std::string(server),
                std::string(text.substr(position, share_end - position)) };
        }
        // "\\?\C:\x" gives Disk "C" with `at` = 6, on the "\". It then reads as Root and Name "x",
        // exactly as "C:\x" does, so the two compare equal.
        if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
            at = 6;
            return Component { ComponentKind::Disk, std::string(1, ascii_upper(rest[0])), "" };
        }
        // Any other verbatim form keeps its first part, behind the "\\?\" marker, as one opaque
        // prefix.
        std::size_t end = position;
        while (end < text.size() && text[end] != '\\')
            ++end;
        at = end;
        return Component { ComponentKind::OtherPrefix, "\\\\?\\" + std::string(text.substr(position, end - position)),
            "" };
    }
    // Device paths take either separator, and the prefix is rebuilt with "\", so "//./x" and
    // "\\.\x" match.
    if (text.size() >= 4 && sep(text[0]) && sep(text[1]) && text[2] == '.' && sep(text[3])) {
        std::size_t end = 4;
        while (end < text.size() && !sep(text[end]))
            ++end;
        at = end;
        return Component { ComponentKind::OtherPrefix, "\\\\.\\" + std::string(text.substr(4, end - 4)), "" };
    }
    if (text.size() >= 2 && sep(text[0]) && sep(text[1])) {
        std::size_t position = 2;
        const auto server = next_part(text, position, PathRules::Windows, false);
        std::size_t share_end = position;
        while (share_end < text.size() && !sep(text[share_end]))
            ++share_end;
        const auto share = text.substr(position, share_end - position);
        // Without both a server and a share, as in "//srv", `at` stays 0 and the leading separator
        // is then read as a Root, followed by Name "srv".
        if (!server.empty() && !share.empty()) {
            at = share_end;
            return Component { ComponentKind::Unc, std::string(server), std::string(share) };
        }
        return std::nullopt;
    }
    // A drive with no separator after it is still a prefix: "c:x" gives Disk C and Name x with no
    // Root, so it differs from "C:\x".
    if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
        at = 2;
        return Component { ComponentKind::Disk, std::string(1, ascii_upper(text[0])), "" };
    }
    return std::nullopt;
}

std::vector<Component> components(std::string_view text, PathRules rules)
{
    std::vector<Component> out;
    std::size_t at = 0;
    bool verbatim = false;
    bool has_prefix = false;
    // Only Windows rules look for a prefix; under POSIX "//x" is a Root and a Name.
    if (rules == PathRules::Windows) {
        if (auto prefix = windows_prefix(text, at, verbatim)) {
            out.push_back(std::move(*prefix));
            has_prefix = true;
        }
    }
    bool has_root = false;
    // One Root at most; the loop below skips further separators, so "a//b/" gives just the names a
    // and b.
    if (at < text.size() && is_separator(text[at], rules, verbatim)) {
        out.push_back(Component { ComponentKind::Root, "", "" });
        has_root = true;
    }
    bool first_name = true;
    while (at < text.size()) {
        if (is_separator(text[at], rules, verbatim)) {
            ++at;
            continue;
        }
        const auto name = next_part(text, at, rules, verbatim);
        if (name == ".") {
            // "./a" keeps its leading "." (it says "relative to here"); "a/./b" is "a/b".
            if (first_name && !has_root && !has_prefix)
                out.push_back(Component { ComponentKind::CurrentDir, "", "" });
        } else {
            // ".." stays a Name and is never resolved, so "a/../b" is not equal to "b".
            out.push_back(Component { ComponentKind::Name, std::string(name), "" });
        }
        // A leading "." also counts as the first name, so "././a" keeps a single CurrentDir.
        first_name = false;
    }
    return out;
}

std::optional<std::vector<Component>> parent_components(std::vector<Component> parts)
{
    // An empty path, or one ending in a prefix or root such as "/" or "C:\", has no parent. Any
    // two such paths then compare equal in same_canonical_parent.
    if (parts.empty())
        return std::nullopt;
    const ComponentKind last = parts.back().kind;
    if (last != ComponentKind::Name && last != ComponentKind::CurrentDir)
        return std::nullopt;
    parts.pop_back();
    return parts;
}

} // namespace

Result<std::filesystem::path> normalize_home_directory(
    const std::optional<std::string>& home, const std::optional<std::string>& user_profile, PathRules rules)
{
    // An empty HOME falls through to the profile, as does one that trims or rewrites to nothing.
    if (home && !home->empty()) {
        // Ill-formed UTF-8 is used byte for byte, neither trimmed nor rewritten.
        if (!support::is_valid_utf8(*home))
            return std::filesystem::path(*home);
        const std::string_view trimmed = support::trim_unicode_white_space(*home);
        std::string answer = rules == PathRules::Windows ? rewrite_windows_home(trimmed) : std::string(trimmed);
        if (!answer.empty())
            return std::filesystem::path(std::move(answer));
    }
    if (!user_profile || user_profile->empty())
        return fail(std::string(kNoUserHomeDirectory));
    // The profile value is used as given, untrimmed and not rewritten.
    return std::filesystem::path(*user_profile);
}

bool same_canonical_path(const std::filesystem::path& a, const std::filesystem::path& b, PathRules rules)
{
    // A pure text comparison with no filesystem access. Under Windows rules "C:/x/" equals "c:\x",
    // while "x" and "./x" differ.
    return components(a.native(), rules) == components(b.native(), rules);
}

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base, PathRules rules)
{
    const auto parts = components(path.native(), rules);
    const auto base_parts = components(base.native(), rules);
    // A component-wise prefix test: "/ab" is not under "/a", a path lies under itself, and every
    // path lies under a base with no components.
    if (base_parts.size() > parts.size())
        return false;
    return std::equal(base_parts.begin(), base_parts.end(), parts.begin());
}

bool same_canonical_parent(const std::filesystem::path& a, const std::filesystem::path& b, PathRules rules)
{
    return parent_components(components(a.native(), rules)) == parent_components(components(b.native(), rules));
}

} // namespace kivo::platform
