/*
 * Decides which legacy source home an isolated candidate may read. With no requirement the user
 * home comes back unchecked. Otherwise the given source must pass a chain of directory and
 * location checks, each failing with its own message. Only then is the marker file inside it read
 * through the bounded discovery reader, parsed as strict JSON and matched against two required
 * fields.
 */
#include "engine/legacy_fixture.h"

#include "engine/discovery_reader.h"
#include "platform/home.h"
#include "support/strict_json.h"

namespace kivo::engine {

namespace {

// A marker that parses but is not an object fails with the "required" message, not the "invalid"
// one.
bool marker_holds_required_values(const nlohmann::json& marker)
{
    if (!marker.is_object())
        return false;
    const auto version = marker.find("schemaVersion");
    // Only the literal 1: 1.0, -1 and "1" do not count.
    if (version == marker.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
        return false;
    const auto kind = marker.find("kind");
    // A missing, non-string or different "kind" fails the same way as a wrong version.
    return kind != marker.end() && kind->is_string() && kind->get_ref<const std::string&>() == "synthetic-source";
}

} // namespace

Result<std::filesystem::path> verify_candidate_legacy_fixture(const std::filesystem::path& user_home,
    const std::optional<std::filesystem::path>& source, LegacyFixture required, const platform::Environment& env)
{
    if (required == LegacyFixture::NotRequired)
        return user_home;
    if (!source)
        return fail(std::string(kFixtureSourceRequired));
    KIVO_TRY(platform::verify_canonical_directory(*source));
    const auto temp = platform::canonical_temp_dir(env);
    if (!temp)
        return fail(std::string(kFixtureRootUnverifiable));
    const auto rules = platform::native_path_rules();
    if (platform::same_canonical_path(*source, user_home, rules) || !platform::lies_under(*source, *temp, rules))
        return fail(std::string(kFixtureNotPrivate));
    KIVO_ASSIGN_OR_RETURN(const auto text, read_bounded_discovery_file(*source / kLegacyFixtureMarkerPath));
    const auto marker = support::parse_strict_json(text);
    if (!marker)
        return fail(std::string(kFixtureMarkerInvalid));
    if (!marker_holds_required_values(*marker))
        return fail(std::string(kFixtureMarkerRequired));
    return *source;
}

} // namespace kivo::engine
