#include "shell/flavours.h"

#include "engine/discovery_reader.h"
#include "shell/home.h"
#include "support/strict_json.h"
#include "support/utf8.h"

namespace kivo::shell {

namespace {

IsolatedCandidateFlag& process_flag()
{
    static IsolatedCandidateFlag flag;
    return flag;
}

bool marker_holds_required_values(const nlohmann::json& marker)
{
    if (!marker.is_object())
        return false;
    const auto version = marker.find("schemaVersion");
    // Only the literal 1: 1.0, -1 and "1" do not count.
    if (version == marker.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1)
        return false;
    const auto kind = marker.find("kind");
    return kind != marker.end() && kind->is_string() && kind->get_ref<const std::string&>() == "synthetic-source";
}

} // namespace

BuildFlavour build_flavour(std::string_view identifier)
{
    if (identifier == kRedesignCandidateIdentifier)
        return BuildFlavour::RedesignCandidate;
    if (identifier == kWorkspaceV1CandidateIdentifier)
        return BuildFlavour::WorkspaceV1Candidate;
    if (identifier == kWorkspaceLabIdentifier)
        return BuildFlavour::WorkspaceLab;
    return BuildFlavour::Release;
}

bool is_isolated_candidate(std::string_view identifier, const platform::Environment& env)
{
    const auto flavour = build_flavour(identifier);
    const bool candidate = flavour == BuildFlavour::RedesignCandidate || flavour == BuildFlavour::WorkspaceV1Candidate;
    return candidate && env.contains(std::string(kWorkspaceRootVariable));
}

bool store_isolated_candidate_flag(bool value)
{
    return process_flag().exchange(value);
}

bool isolated_candidate_flag()
{
    return process_flag().load();
}

Result<std::filesystem::path> verify_candidate_legacy_fixture(const std::filesystem::path& user_home,
    const std::optional<std::filesystem::path>& source, LegacyFixture required, const platform::Environment& env)
{
    if (required == LegacyFixture::NotRequired)
        return user_home;
    if (!source)
        return fail(std::string(kFixtureSourceRequired));
    if (auto verified = verify_canonical_directory(*source); !verified)
        return fail(verified.error());
    const auto temp = canonical_temp_dir(env);
    if (!temp)
        return fail(std::string(kFixtureRootUnverifiable));
    const auto rules = native_path_rules();
    if (same_canonical_path(*source, user_home, rules) || !lies_under(*source, *temp, rules))
        return fail(std::string(kFixtureNotPrivate));
    const auto text = engine::read_bounded_discovery_file(*source / kLegacyFixtureMarkerPath);
    if (!text)
        return fail(text.error());
    const auto marker = support::parse_strict_json(*text);
    if (!marker)
        return fail(std::string(kFixtureMarkerInvalid));
    if (!marker_holds_required_values(*marker))
        return fail(std::string(kFixtureMarkerRequired));
    return *source;
}

Result<std::string> workspace_entry_mode(std::string_view identifier, const platform::Environment& env)
{
    if (build_flavour(identifier) == BuildFlavour::WorkspaceLab)
        return "lab";
    const auto value = env.get(std::string(kLegacyEntryVariable));
    if (!value || !support::is_valid_utf8(*value))
        return "workspace";
    if (*value == "0")
        return "workspace";
    if (*value == "1")
        return "legacy";
    return fail(std::string(kInvalidLegacyEntrySwitch));
}

Status workspace_dev_connection()
{
    return fail(std::string(kWorkspaceDevUnavailable));
}

} // namespace kivo::shell
