#include "engine/discovery_reader.h"

#include "platform/files.h"
#include "platform/process.h"
#include "support/strict_json.h"
#include "support/utf8.h"

#include <limits>
#include <optional>

namespace kivo::engine {

namespace {

constexpr std::string_view kRecordName = "struct ServeDiscoveryRecord";
constexpr std::string_view kPidExpectation = "a process id from 0 to 4294967295";

// The path less its last component; none for "" and "/". "serve.json" has the empty parent,
// which then cannot be examined.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path)
{
    const std::string& text = path.native();
    std::size_t end = text.size();
    while (end > 0 && text[end - 1] == '/')
        --end;
    if (end == 0)
        return std::nullopt;
    const auto slash = text.rfind('/', end - 1);
    if (slash == std::string::npos)
        return std::filesystem::path();
    std::size_t parent_end = slash;
    while (parent_end > 0 && text[parent_end - 1] == '/')
        --parent_end;
    if (parent_end == 0)
        return std::filesystem::path("/");
    return std::filesystem::path(text.substr(0, parent_end));
}

std::string with_os_error(std::string_view step, const platform::OsError& error)
{
    return std::string(step) + ": " + error.text();
}

bool is_json_white_space_only(std::string_view text)
{
    return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

// Decodes ServeDiscoveryRecord while the text is parsed, so that its faults carry positions.
class ServeRecordDecoder final : public support::StrictJsonHandler {
public:
    [[nodiscard]] ServeDiscoveryRecord record() const { return { m_pid }; }

    bool null() override { return value("null"); }
    bool boolean(bool flag) override { return value(std::string("boolean `") + (flag ? "true" : "false") + "`"); }
    bool number_integer(std::int64_t number) override
    {
        if (!m_expecting_pid)
            return value("integer `" + std::to_string(number) + "`");
        if (number < 0)
            return refuse(
                "invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(kPidExpectation));
        return take_pid(static_cast<std::uint64_t>(number));
    }
    bool number_unsigned(std::uint64_t number) override
    {
        if (!m_expecting_pid)
            return value("integer `" + std::to_string(number) + "`");
        if (number > std::numeric_limits<std::uint32_t>::max())
            return refuse(
                "invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(kPidExpectation));
        return take_pid(number);
    }
    bool number_float(double, const std::string& literal) override { return value("floating point `" + literal + "`"); }
    bool string(std::string& text) override { return value("string " + nlohmann::json(text).dump()); }
    bool start_object() override
    {
        if (!value("map"))
            return false;
        ++m_depth;
        return true;
    }
    bool start_array() override
    {
        if (!value("sequence"))
            return false;
        ++m_depth;
        return true;
    }
    bool key(std::string& name) override
    {
        if (m_depth == 1 && name == "pid") {
            if (m_seen_pid)
                return refuse("duplicate field `pid`");
            m_expecting_pid = true;
        }
        return true;
    }
    bool end_object() override
    {
        if (--m_depth == 0 && !m_seen_pid)
            return refuse("missing field `pid`");
        return true;
    }
    bool end_array() override
    {
        --m_depth;
        return true;
    }

private:
    // Every value passes here first: the document must be an object, and a pid must be a number.
    bool value(const std::string& kind)
    {
        if (m_depth == 0 && kind != "map")
            return refuse("invalid type: " + kind + ", expected " + std::string(kRecordName));
        if (m_expecting_pid)
            return refuse("invalid type: " + kind + ", expected " + std::string(kPidExpectation));
        return true;
    }

    bool take_pid(std::uint64_t number)
    {
        m_pid = static_cast<std::uint32_t>(number);
        m_seen_pid = true;
        m_expecting_pid = false;
        return true;
    }

    std::size_t m_depth = 0;
    bool m_expecting_pid = false;
    bool m_seen_pid = false;
    std::uint32_t m_pid = 0;
};

support::JsonPosition end_position(std::string_view text)
{
    support::JsonPosition position;
    for (const char c : text) {
        if (c == '\n') {
            ++position.line;
            position.column = 0;
        } else {
            ++position.column;
        }
    }
    return position;
}

} // namespace

Result<std::string> read_bounded_discovery_file(const std::filesystem::path& path)
{
    return read_bounded_discovery_file(path, DiscoveryReadSeams {});
}

Result<std::string> read_bounded_discovery_file(const std::filesystem::path& path, const DiscoveryReadSeams& seams)
{
    const auto parent = parent_of(path);
    if (!parent)
        return fail(std::string(kNoParentDirectory));
    const auto folder = platform::examine(*parent, platform::Links::DontFollow);
    if (!folder)
        return fail(with_os_error("inspect Kivo data directory", folder.error()));
    if (!folder->is_directory())
        return fail(std::string(kParentNotRealDirectory));

    const auto before = platform::examine(path, platform::Links::DontFollow);
    if (!before)
        return fail(with_os_error("inspect serve discovery", before.error()));
    if (!before->is_regular())
        return fail(std::string(kNotRegularFile));
    if (before->size > kDiscoveryFileLimit)
        return fail(std::string(kTooLarge));

    if (seams.before_open)
        seams.before_open();
    std::string text;
    {
        // Not following a link and not blocking: a FIFO swapped in now opens at once and is refused below.
        const auto file = platform::open_for_reading(path);
        if (!file)
            return fail(with_os_error("open serve discovery", file.error()));
        const auto opened = file->info();
        if (!opened)
            return fail(with_os_error("inspect opened serve discovery", opened.error()));
        if (!opened->is_regular() || opened->size > kDiscoveryFileLimit)
            return fail(std::string(kOpenedNotBounded));
        auto bytes = file->read_up_to(kDiscoveryFileLimit + 1);
        if (!bytes)
            return fail(with_os_error("read serve discovery", bytes.error()));
        if (!support::is_valid_utf8(*bytes))
            return fail(std::string(kNotUtf8));
        if (bytes->size() > kDiscoveryFileLimit)
            return fail(std::string(kTooLarge));
        text = std::move(*bytes);
    }
    if (seams.after_read)
        seams.after_read();

    const auto after = platform::examine(path, platform::Links::DontFollow);
    if (!after)
        return fail(with_os_error("recheck serve discovery", after.error()));
    if (!after->is_regular())
        return fail(std::string(kChangedWhileReading));
    return text;
}

Result<ServeDiscoveryRecord> decode_serve_discovery_record(std::string_view text)
{
    if (is_json_white_space_only(text))
        return fail("unexpected end of input; expected " + std::string(kRecordName)
            + support::describe_position(end_position(text)));
    ServeRecordDecoder decoder;
    // Only the record's own members must be unique; the rest need only be well-formed.
    const support::StrictJsonOptions options { .max_depth = 128, .duplicate_keys = support::DuplicateKeys::Allow };
    if (auto parsed = support::parse_strict_json_events(text, decoder, options); !parsed)
        return fail(parsed.error());
    return decoder.record();
}

Result<ServeDiscovery> read_serve_discovery(const std::filesystem::path& path)
{
    auto text = read_bounded_discovery_file(path);
    if (!text)
        return fail(text.error());
    const auto record = decode_serve_discovery_record(*text);
    if (!record)
        return fail("parse serve discovery: " + record.error());
    if (record->pid < 2)
        return fail(std::string(kInvalidPid));
    return ServeDiscovery { .text = std::move(*text), .record = *record };
}

bool is_process_alive(std::uint32_t pid)
{
    return platform::is_process_alive(pid);
}

Status replace_file_atomically(
    const std::filesystem::path& staged, const std::filesystem::path& target, std::string_view label)
{
    const auto failure = [&](const platform::OsError& error) { return fail(std::string(label) + ": " + error.text()); };
    // The content must be on disk before the name points at it, or a crash can leave an empty target.
    if (const auto file = platform::open_for_reading(staged)) {
        if (const auto info = file->info(); info && info->is_regular()) {
            if (auto synced = file->sync(); !synced)
                return failure(synced.error());
        }
    }
    if (auto moved = platform::rename_replacing(staged, target); !moved)
        return failure(moved.error());
    const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    if (auto synced = platform::sync_directory(folder); !synced)
        return failure(synced.error());
    return {};
}

} // namespace kivo::engine
