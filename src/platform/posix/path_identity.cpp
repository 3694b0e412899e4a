/*
 * Decides whether two paths name the same file, first by comparing normalised text and then by
 * comparing their canonical forms. comparable_path_text converts the path to UTF-8 and drops a
 * trailing deleted marker. Under Windows rules it also turns backslashes into slashes and
 * lowercases the text, while Posix rules keep case as it is.
 */
#include "platform/path_identity.h"

#include "platform/files.h"
#include "support/utf8.h"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace kivo::platform {

namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string unicode_lower_case(const std::string& text)
{
    // The text is well-formed UTF-8 here; GLib applies the special-casing rules (final sigma, İ).
    const std::unique_ptr<gchar, decltype(&g_free)> lowered(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    // If GLib returns null, the text is compared unchanged.
    return lowered ? std::string(lowered.get()) : text;
}

} // namespace

PathTextRules native_path_text_rules()
{
    return PathTextRules::Posix;
}

std::string comparable_path_text(const std::filesystem::path& path, PathTextRules rules)
{
    std::string text = support::to_lossy_utf8(path.native());
    if (text.ends_with(kDeletedSuffix))
        text.resize(text.size() - kDeletedSuffix.size());
    if (rules == PathTextRules::Windows) {
        std::replace(text.begin(), text.end(), '\\', '/');
        text = unicode_lower_case(text);
    }
    return text;
}

std::string comparable_path_text(const std::filesystem::path& path)
{
    return comparable_path_text(path, native_path_text_rules());
}

bool paths_refer_to_same_file(const std::filesystem::path& a, const std::filesystem::path& b, PathTextRules rules)
{
    // Equal text settles the question without touching the file system.
    if (comparable_path_text(a, rules) == comparable_path_text(b, rules))
        return true;
    const auto canonical_a = canonical_path(a);
    const auto canonical_b = canonical_path(b);
    // If either path cannot be canonicalised, the answer is false rather than an error.
    if (!canonical_a || !canonical_b)
        return false;
    return comparable_path_text(*canonical_a, rules) == comparable_path_text(*canonical_b, rules);
}

bool paths_refer_to_same_file(const std::filesystem::path& a, const std::filesystem::path& b)
{
    return paths_refer_to_same_file(a, b, native_path_text_rules());
}

} // namespace kivo::platform
