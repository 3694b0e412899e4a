/*
 * Validates a Workspace root before anything connects to it: the root and each folder in
 * kRootFolders must be canonical real folders, the root's identity file must hold exactly three
 * members with the expected values, and the discovery file must name a live process and hold
 * exactly seven members with the expected schema, capability and mode. Both JSON files go through
 * parse_object, which parses the text twice: once for the value with duplicate keys allowed, and
 * once as events to count the top-level keys as written. A passing discovery becomes a
 * WorkspaceConnection, which to_json turns into the page's object. ensure_private_workspace_dir
 * creates one missing folder with owner-only access.
 */
#include "engine/workspace_discovery.h"

#include "engine/discovery_reader.h"
#include "engine/engine_connection.h"
#include "platform/files.h"
#include "platform/home.h"
#include "support/strict_json.h"
#include "support/utf8.h"

#include <array>
#include <optional>

namespace kivo::engine {

namespace {

// The five folders, in the order they are checked.
constexpr std::array<std::string_view, 4> kRootFolders
    = { ".kivo", "home", "home/.kivo", "home/.kivo/workspace-runtime" };
constexpr std::size_t kInstanceIdLength = 36;

// Counts the members of the top-level object as written, so that a key written twice counts twice.
class TopLevelMemberCounter final : public support::StrictJsonHandler {
public:
    // Keys are counted only while depth is 1, the top-level object's own level. For
    // {"a":{"b":1},"a":2} the count is 2, while the parsed value keeps one member.
    [[nodiscard]] std::size_t members() const { return m_members; }

    // Scalars neither open nor close a level; returning true lets the event parse run to the end.
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(std::int64_t) override { return true; }
    bool number_unsigned(std::uint64_t) override { return true; }
    bool number_float(double, const std::string&) override { return true; }
    bool string(std::string&) override { return true; }
    bool start_object() override
    {
        ++m_depth;
        return true;
    }
    bool key(std::string&) override
    {
        if (m_depth == 1)
            ++m_members;
        return true;
    }
    bool end_object() override
    {
        --m_depth;
        return true;
    }
    // Arrays raise the depth too, so keys of objects inside a top-level array sit at depth 3 or
    // deeper and are not counted.
    bool start_array() override
    {
        ++m_depth;
        return true;
    }
    bool end_array() override
    {
        --m_depth;
        return true;
    }

private:
    std::size_t m_depth = 0;
    std::size_t m_members = 0;
};

// With a repeated key, members_as_written is larger than value.size(), because the value keeps
// only the last one.
struct ParsedObject {
    nlohmann::json value;
    std::size_t members_as_written = 0;
};

// The value with duplicates allowed (the last one kept) and the members counted as written.
std::optional<ParsedObject> parse_object(std::string_view text)
{
    // Both passes use these same options, so the depth limit of 128 and the duplicate rule apply
    // alike to the value and to the count.
    const support::StrictJsonOptions options { .max_depth = 128, .duplicate_keys = support::DuplicateKeys::Allow };
    auto value = support::parse_strict_json(text, options);
    if (!value)
        return std::nullopt;
    TopLevelMemberCounter counter;
    // The second pass goes over the same text as events; if it fails, the whole parse fails even
    // though the first pass produced a value.
    if (!support::parse_strict_json_events(text, counter, options))
        return std::nullopt;
    return ParsedObject { .value = std::move(*value), .members_as_written = counter.members() };
}

// A member that is absent reads as null, which fails every rule.
const nlohmann::json& member(const nlohmann::json& object, const char* name)
{
    // Kept static because it is returned by reference and must outlive the call.
    static const nlohmann::json null_value;
    // A top-level array or scalar yields null for every name, so every rule applied to it fails.
    if (!object.is_object())
        return null_value;
    const auto found = object.find(name);
    return found == object.end() ? null_value : *found;
}

bool is_integer_literal(const nlohmann::json& value, std::uint64_t expected)
{
    // Only a value held as an unsigned integer can match; a string such as "1" does not.
    return value.is_number_unsigned() && value.get<std::uint64_t>() == expected;
}

bool is_text(const nlohmann::json& value, std::string_view expected)
{
    return value.is_string() && value.get_ref<const std::string&>() == expected;
}

bool is_text_of_length(const nlohmann::json& value, std::size_t length)
{
    // The length is counted in bytes, not characters.
    return value.is_string() && value.get_ref<const std::string&>().size() == length;
}

[[nodiscard]] Status check_root_identity(const std::filesystem::path& root)
{
    KIVO_ASSIGN_OR_RETURN(const auto text, read_bounded_discovery_file(root / kRootIdentityPath));
    const auto identity = parse_object(text);
    // Text that does not parse is reported as an invalid identity; text that parses but has the
    // wrong shape is reported as not a formal root.
    if (!identity)
        return fail(std::string(kInvalidRootIdentity));
    const auto& value = identity->value;
    // All three required names must be present, so exactly three members written leaves no room
    // for an extra key or a repeated one:
    // {"schemaVersion":1,"kind":"kivo-workspace","instanceId":…,"kind":…} counts 4 and is refused.
    if (!value.is_object() || identity->members_as_written != 3
        || !is_integer_literal(member(value, "schemaVersion"), 1) || !is_text(member(value, "kind"), "kivo-workspace")
        || !is_text_of_length(member(value, "instanceId"), kInstanceIdLength))
        return fail(std::string(kNotFormalRoot));
    return {};
}

} // namespace

nlohmann::ordered_json to_json(const WorkspaceConnection& connection)
{
    // ordered_json keeps insertion order, so the page receives the keys in the order they are set
    // here.
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["port"] = connection.port;
    json["token"] = connection.token;
    json["instanceId"] = connection.instance_id;
    json["root"] = connection.root;
    json["syntheticOnly"] = connection.synthetic_only;
    json["executionMode"] = connection.execution_mode;
    return json;
}

std::filesystem::path workspace_discovery_file(const std::filesystem::path& root)
{
    return root / kDiscoveryPath;
}

Result<WorkspaceConnection> validate_workspace_discovery(const std::filesystem::path& root)
{
    // Every folder is proven before any file is read, so that no link can point a read elsewhere.
    KIVO_TRY(platform::verify_canonical_directory(root));
    // The folders are checked in array order, each relative to the root; the first one that fails
    // ends the validation before any file is read.
    for (const auto folder : kRootFolders) {
        KIVO_TRY(platform::verify_canonical_directory(root / folder));
    }
    KIVO_TRY(check_root_identity(root));

    KIVO_ASSIGN_OR_RETURN(auto discovery, read_serve_discovery(workspace_discovery_file(root)));
    // A stopped engine is told apart from every other fault, whatever else the file holds.
    if (!is_process_alive(discovery.record.pid))
        return fail(std::string(kEngineNotRunning));

    const auto parsed = parse_object(discovery.text);
    if (!parsed)
        return fail(std::string(kInvalidDiscovery));
    const auto& value = parsed->value;

    // Token, then port, then instance, then protocol: when several fields are wrong, this order
    // decides which message is returned.
    const auto& token = member(value, "token");
    if (!token.is_string() || !is_engine_token(token.get_ref<const std::string&>()))
        return fail(std::string(kInvalidAuthentication));
    const auto& port = member(value, "port");
    // The range excludes port 0 and anything above 65535, so the narrowing cast below cannot lose
    // bits.
    if (!port.is_number_unsigned() || port.get<std::uint64_t>() < 1 || port.get<std::uint64_t>() > 65535)
        return fail(std::string(kInvalidPort));
    const auto& instance = member(value, "instanceId");
    if (!is_text_of_length(instance, kInstanceIdLength))
        return fail(std::string(kInvalidInstance));
    // Exactly seven members must be written, of which these three and the three fields checked
    // above are required.
    if (!value.is_object() || parsed->members_as_written != 7 || !is_integer_literal(member(value, "schemaVersion"), 2)
        || !is_text(member(value, "capability"), "workspace.v1")
        || !is_text(member(value, "executionMode"), "workspace"))
        return fail(std::string(kUnsupportedProtocol));

    // The root comes from the path passed in, not from any member of the file; synthetic_only is
    // always false here.
    return WorkspaceConnection {
        .port = static_cast<std::uint16_t>(port.get<std::uint64_t>()),
        .token = token.get<std::string>(),
        .instance_id = instance.get<std::string>(),
        .root = support::to_lossy_utf8(root.native()),
        .synthetic_only = false,
        .execution_mode = "workspace",
    };
}

Status ensure_private_workspace_dir(const std::filesystem::path& path)
{
    // Links are not followed, so a link in the folder's place is examined as a link and then
    // judged by verify_canonical_directory.
    const auto info = platform::examine(path, platform::Links::DontFollow);
    if (info)
        return platform::verify_canonical_directory(path);
    // An error other than absence, such as a permission error, stops here without any attempt to
    // create the folder.
    if (!info.error().is_not_found())
        return fail(std::string(kCannotInspectDirectory));
    // Only this one folder is made: a missing parent is a failure, not something to create.
    const auto parent = platform::examine(path.parent_path(), platform::Links::Follow);
    if (!parent || !parent->is_directory())
        return fail(std::string(kCannotCreateDirectory));
    // The parent is already known to be a folder, so only the last component is made, with mode
    // 0700.
    if (auto made = platform::create_directories(path, 0700); !made)
        return fail(std::string(kCannotCreateDirectory));
    // A newly made folder goes through the same check as an existing one before success is
    // reported.
    return platform::verify_canonical_directory(path);
}

} // namespace kivo::engine
