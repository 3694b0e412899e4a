/*
 * Holds the language registry built into the program as JSON text and checks a locale against it.
 * check_interface_language parses the registry on every call through registry_tags, which answers
 * nothing unless schemaVersion is exactly 1 and each entry of "languages" has its text members and
 * a "fallback" array of strings. Only a registry that passes is searched for the locale's tag.
 */
#include "engine/language_registry.h"

#include "support/strict_json.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace kivo::engine {

namespace {

// The font lists are CSS: the quotation marks inside them are part of the values.
constexpr std::string_view kRegistry = R"json({
  "schemaVersion": 1,
  "languages": [
    {"tag": "en", "nativeName": "English", "match": "en-Latn", "fallback": [], "status": "stable",
     "font": "system-ui, sans-serif", "dir": "ltr"},
    {"tag": "zh-Hans", "nativeName": "简体中文", "match": "zh-Hans", "fallback": ["en"], "status": "stable",
     "font": "\"PingFang SC\", \"Microsoft YaHei\", sans-serif", "dir": "ltr"},
    {"tag": "zh-Hant", "nativeName": "繁體中文", "match": "zh-Hant", "fallback": ["en"], "status": "beta",
     "font": "\"PingFang TC\", \"Microsoft JhengHei\", sans-serif", "dir": "ltr"},
    {"tag": "zh-HK", "nativeName": "繁體中文（香港）", "match": "zh-Hant", "fallback": ["zh-Hant", "en"], "status": "hidden",
     "font": "\"PingFang HK\", \"Microsoft JhengHei\", sans-serif", "dir": "ltr"},
    {"tag": "ja", "nativeName": "日本語", "match": "ja-Jpan", "fallback": ["en"], "status": "hidden",
     "font": "\"Hiragino Sans\", \"Yu Gothic\", sans-serif", "dir": "ltr"},
    {"tag": "ko", "nativeName": "한국어", "match": "ko-Kore", "fallback": ["en"], "status": "hidden",
     "font": "\"Apple SD Gothic Neo\", \"Malgun Gothic\", sans-serif", "dir": "ltr"}
  ]
}
)json";

// A missing member and one of another type are treated alike.
bool is_text_member(const nlohmann::json& entry, const char* name)
{
    const auto found = entry.find(name);
    return found != entry.end() && found->is_string();
}

// The tags of a registry whose every entry has all its members with their types.
std::optional<std::vector<std::string>> registry_tags(std::string_view registry)
{
    const auto parsed = support::parse_strict_json(registry);
    // A parse failure or a top level that is not an object makes the whole registry invalid.
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    const auto version = parsed->find("schemaVersion");
    // Only an unsigned JSON integer equal to 1 passes; 1.0, "1" or 2 fail.
    if (version == parsed->end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
        return std::nullopt;
    const auto languages = parsed->find("languages");
    if (languages == parsed->end() || !languages->is_array())
        return std::nullopt;
    std::vector<std::string> tags;
    // One bad entry rejects the whole registry, not just itself; members beyond the checked ones
    // are not looked at.
    for (const auto& entry : *languages) {
        if (!entry.is_object())
            return std::nullopt;
        for (const char* name : { "tag", "nativeName", "match", "status", "font", "dir" }) {
            if (!is_text_member(entry, name))
                return std::nullopt;
        }
        const auto fallback = entry.find("fallback");
        if (fallback == entry.end() || !fallback->is_array()
            || !std::ranges::all_of(*fallback, [](const nlohmann::json& tag) { return tag.is_string(); }))
            return std::nullopt;
        // The tag was checked to be a string above, so this lookup and conversion cannot fail.
        tags.push_back(entry.find("tag")->get<std::string>());
    }
    return tags;
}

} // namespace

std::string_view bundled_language_registry()
{
    return kRegistry;
}

Status check_interface_language(std::string_view locale, std::string_view registry)
{
    const auto tags = registry_tags(registry);
    // A broken registry is reported before the locale is looked at, whatever the locale.
    if (!tags)
        return fail(std::string(kInvalidLanguageRegistry));
    // The match is exact: "EN" or "en-US" does not match "en", and an empty languages array
    // rejects every locale.
    if (std::ranges::find(*tags, locale) == tags->end())
        return fail(std::string(kInvalidInterfaceLanguage));
    return {};
}

} // namespace kivo::engine
