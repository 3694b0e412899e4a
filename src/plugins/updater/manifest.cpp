/*
 * Parses and checks update manifests, ranks semantic versions, and rewrites RFC 3339 times into
 * one fixed textual form. parse_update_manifest reads strict JSON, requires a version that passes
 * both is_path_safe_version and parse_semantic_version, and calls format_publication_date on
 * pub_date only to validate it, keeping the date text as received. compare_semantic_versions ranks
 * the numeric triple and then the dot-separated pre-release identifiers. The remaining helpers are
 * digit tests and calendar arithmetic that the date formatter uses for range checks and for the
 * carry from rounding fractions.
 */
#include "plugins/updater/manifest.h"

#include "support/strict_json.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace kivo::window_shell::updater {

namespace {

constexpr std::string_view kBadManifest = "update manifest is malformed";
constexpr std::string_view kBadDate = "update manifest date is not an RFC 3339 time";

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool all_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (!is_digit(c))
            return false;
    return true;
}

// Callers pass only text already checked to be digits and at most four characters long, so
// from_chars' result is not inspected; value stays 0 if nothing parses.
int number(std::string_view digits)
{
    int value = 0;
    (void)std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return value;
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool is_leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1 to 12; every caller range-checks it first.
int days_in(int year, int month)
{
    static constexpr int kDays[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Adds one to a string of decimal digits; true when it overflowed (all nines became zeros).
bool round_up(std::string& digits)
{
    for (auto at = digits.rbegin(); at != digits.rend(); ++at) {
        if (*at != '9') {
            ++*at;
            return false;
        }
        *at = '0';
    }
    return true;
}

// Each field carries into the next: 2024-12-31 23:59:59 becomes 2025-01-01 00:00:00, and
// 2024-02-28 23:59:59 becomes 2024-02-29 00:00:00.
void add_one_second(int& year, int& month, int& day, int& hour, int& minute, int& second)
{
    if (++second < 60)
        return;
    second = 0;
    if (++minute < 60)
        return;
    minute = 0;
    if (++hour < 24)
        return;
    hour = 0;
    if (++day <= days_in(year, month))
        return;
    day = 1;
    if (++month <= 12)
        return;
    month = 1;
    ++year;
}

// 7 gives "07" and 12 gives "12".
std::string two(int value)
{
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// There is always at least one part: "rc.1" gives {"rc", "1"}, "a..b" gives an empty middle part,
// and "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// A missing key and a JSON null both mean no value; any other non-string value rejects the whole
// manifest.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::string> {};
    if (!found->is_string())
        return fail(kBadManifest);
    return std::optional<std::string>(found->get<std::string>());
}

} // namespace

bool is_path_safe_version(std::string_view version)
{
    // Requiring a leading digit keeps names such as "." or ".." and names starting with "-" out of
    // paths.
    if (version.empty() || !is_digit(version.front()))
        return false;
    for (const char c : version) {
        const bool ok
            = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

int compare_semantic_versions(const context::SemanticVersion& a, const context::SemanticVersion& b)
{
    // Major, minor and patch are compared as numbers first; the pre-release matters only when all
    // three are equal.
    for (const auto& [x, y] :
        { std::pair { a.major, b.major }, std::pair { a.minor, b.minor }, std::pair { a.patch, b.patch } })
        if (x != y)
            return x < y ? -1 : 1;
    // A pre-release comes before its release.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() == b.pre_release.empty() ? 0 : (a.pre_release.empty() ? 1 : -1);
    // "alpha.1" against "alpha.beta": "alpha" ties, then "1" is numeric and "beta" is not, so the
    // first ranks lower and the result is -1.
    const auto left = split_dots(a.pre_release);
    const auto right = split_dots(b.pre_release);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        const bool left_number = all_digits(left[i]);
        const bool right_number = all_digits(right[i]);
        if (left_number && right_number) {
            // Comparing length first and then text ranks digit strings of any length as numbers
            // without converting them: "9" is below "10" because it is shorter.
            if (left[i].size() != right[i].size())
                return left[i].size() < right[i].size() ? -1 : 1;
            if (const int order = left[i].compare(right[i]); order != 0)
                return order < 0 ? -1 : 1;
            continue;
        }
        // Numeric identifiers come before alphanumeric ones.
        if (left_number != right_number)
            return left_number ? -1 : 1;
        // Alphanumeric identifiers compare byte by byte in ASCII order, so "RC" is below "beta".
        if (const int order = left[i].compare(right[i]); order != 0)
            return order < 0 ? -1 : 1;
    }
    // When one list is a prefix of the other, the longer ranks higher: "alpha" is below "alpha.1".
    if (left.size() == right.size())
        return 0;
    return left.size() < right.size() ? -1 : 1;
}

// "2025-01-31T09:05:07.25Z" becomes "2025-01-31 9:05:07.25 +00:00:00". The fixed positions of the
// separators are checked first, and a 20-character minimum covers the shortest form, seconds
// followed by "Z".
Result<std::string> format_publication_date(std::string_view text)
{
    // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':'
        || text[16] != ':')
        return fail(kBadDate);
    // Each field is sliced at its fixed position and must be digits only, so signs and spaces are
    // refused.
    const auto year_digits = text.substr(0, 4), month_digits = text.substr(5, 2), day_digits = text.substr(8, 2);
    const auto hour_digits = text.substr(11, 2), minute_digits = text.substr(14, 2), second_digits = text.substr(17, 2);
    for (const auto part : { year_digits, month_digits, day_digits, hour_digits, minute_digits, second_digits })
        if (!all_digits(part))
            return fail(kBadDate);
    int year = number(year_digits), month = number(month_digits), day = number(day_digits);
    int hour = number(hour_digits), minute = number(minute_digits), second = number(second_digits);
    // A leap second is read as the second before it.
    if (month < 1 || month > 12 || day < 1 || day > days_in(year, month) || hour > 23 || minute > 59 || second > 60)
        return fail(kBadDate);
    second = std::min(second, 59);

    std::string_view rest = text.substr(19);
    // Without a written fraction the output still shows one digit, ".0".
    std::string fraction = "0";
    if (!rest.empty() && rest.front() == '.') {
        // digits counts the dot as well as the digits after it, so remove_prefix below drops both.
        std::size_t digits = 1;
        while (digits < rest.size() && is_digit(rest[digits]))
            ++digits;
        const auto written = rest.substr(1, digits - 1);
        if (written.empty())
            return fail(kBadDate);
        // Past nine digits the fraction is truncated and then rounded on the tenth digit:
        // ".1234567895" becomes "123456790"; ".9999999995" overflows to zeros and adds one second.
        fraction = std::string(written.substr(0, 9));
        // Past the nanosecond the fraction is rounded, half up; a carry may reach the year.
        if (written.size() > 9 && written[9] >= '5' && round_up(fraction)) {
            fraction = "0";
            add_one_second(year, month, day, hour, minute, second);
        }
        // Trailing zeros go but one digit always stays: "123456790" becomes "12345679", and "000"
        // becomes "0".
        while (fraction.size() > 1 && fraction.back() == '0')
            fraction.pop_back();
        rest.remove_prefix(digits);
    }
    std::string offset;
    if (rest == "Z" || rest == "z") {
        offset = "+00:00:00";
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' && all_digits(rest.substr(1, 2))
        && all_digits(rest.substr(4, 2))) {
        // The offset's hours and minutes are range-checked, with at most 23 hours and 59 minutes.
        const int offset_hours = number(rest.substr(1, 2)), offset_minutes = number(rest.substr(4, 2));
        if (offset_hours > 23 || offset_minutes > 59)
            return fail(kBadDate);
        // "-00:00" means an unknown offset; it is still no offset west of UTC.
        const bool west = rest[0] == '-' && (offset_hours != 0 || offset_minutes != 0);
        // "+05:30" becomes "+05:30:00", and "-00:00" becomes "+00:00:00".
        offset = std::string(west ? "-" : "+") + two(offset_hours) + ":" + two(offset_minutes) + ":00";
    } else {
        return fail(kBadDate);
    }
    const std::string year_text = std::to_string(year);
    // The year is zero-padded to four digits; a carry out of 9999 prints all five digits of 10000,
    // since no padding is added then.
    return std::string(4 - std::min<std::size_t>(4, year_text.size()), '0') + year_text + "-" + two(month) + "-"
        + two(day) + " " + std::to_string(hour) + ":" + two(minute) + ":" + two(second) + "." + fraction + " " + offset;
}

Result<UpdateManifest> parse_update_manifest(std::string_view body)
{
    // The size is checked before parsing, so an oversized body is never handed to the JSON parser.
    if (body.size() > kManifestLimit)
        return fail(kBadManifest);
    auto parsed = support::parse_strict_json(body);
    if (!parsed || !parsed->is_object())
        return fail(kBadManifest);
    UpdateManifest manifest;
    const nlohmann::json& object = *parsed;

    auto version = object.find("version");
    if (version == object.end() || !version->is_string())
        return fail(kBadManifest);
    manifest.version_text = version->get<std::string>();
    // The version names folders and files later: it must be harmless as a path component.
    auto semantic = context::parse_semantic_version(manifest.version_text);
    // Both tests must pass: the path grammar alone would accept "1.2", and the semantic parse
    // alone would not rule out characters unsafe in names.
    if (!is_path_safe_version(manifest.version_text) || !semantic)
        return fail("update manifest version is not a valid version");
    manifest.version = *semantic;

    KIVO_ASSIGN_OR_RETURN(manifest.notes, optional_text(object, "notes"));
    KIVO_ASSIGN_OR_RETURN(manifest.pub_date, optional_text(object, "pub_date"));
    // The date is only validated; pub_date keeps the text exactly as the manifest wrote it.
    if (manifest.pub_date)
        KIVO_TRY(format_publication_date(*manifest.pub_date));

    auto platforms = object.find("platforms");
    if (platforms == object.end() || !platforms->is_object())
        return fail(kBadManifest);
    // Every platform entry must be an object with string url and signature; one bad entry rejects
    // the whole manifest instead of being skipped, and extra members are ignored.
    for (const auto& [target, entry] : platforms->items()) {
        if (!entry.is_object())
            return fail(kBadManifest);
        auto url = entry.find("url");
        auto signature = entry.find("signature");
        if (url == entry.end() || !url->is_string() || signature == entry.end() || !signature->is_string())
            return fail(kBadManifest);
        manifest.platforms[target] = { url->get<std::string>(), signature->get<std::string>() };
    }
    // The parsed document is moved into raw only after every check, so a refused manifest returns
    // no partial document.
    manifest.raw = std::move(*parsed);
    return manifest;
}

std::string expected_trusted_comment(std::string_view version, std::string_view target)
{
    // Version "1.2.0" with target "linux-x86_64" gives "kivo-update 1.2.0 linux-x86_64".
    return "kivo-update " + std::string(version) + " " + std::string(target);
}

std::string package_file_name(std::string_view version, std::string_view target)
{
    // Version "1.2.0" with target "linux-x86_64" gives "Kivo-1.2.0-linux-x86_64.zip".
    return "Kivo-" + std::string(version) + "-" + std::string(target) + ".zip";
}

} // namespace kivo::window_shell::updater
