/*
 * Reads a small discovery file under strict checks and decodes the engine's process id from it.
 * read_bounded_discovery_file hands fixed limits to platform::read_bounded_regular_file and turns
 * each platform::ReadFault into a fixed text, adding the system's error text for steps that failed
 * in the system. decode_serve_discovery_record feeds parse events to ServeRecordDecoder, which
 * refuses the document as soon as an event breaks the record's shape. read_serve_discovery chains
 * the two and then refuses pids 0 and 1.
 */
#include "engine/discovery_reader.h"

#include "platform/durable_file.h"
#include "platform/process.h"
#include "support/strict_json.h"

#include <iterator>
#include <limits>

namespace kivo::engine {

namespace {

// Both texts follow "expected" in the type and value errors, so each error names what was wanted.
constexpr std::string_view kRecordName = "struct ServeDiscoveryRecord";
constexpr std::string_view kPidExpectation = "a process id from 0 to 4294967295";

std::string with_os_error(std::string_view step, const platform::OsError& error)
{
    return std::string(step) + ": " + error.text();
}

// Only the four JSON white-space characters count, and empty text qualifies too, so it gets the
// end-of-input error rather than a parser error.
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
    // Outside the pid member any integer is just a value; as the pid, a negative one is refused
    // with the pid's range, e.g. -1 gives "invalid value: integer `-1`, expected a process id from
    // 0 to 4294967295".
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
        // 4294967296 and above are refused here, so the narrowing in take_pid cannot change an
        // unsigned value.
        if (number > std::numeric_limits<std::uint32_t>::max())
            return refuse(
                "invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(kPidExpectation));
        return take_pid(number);
    }
    bool number_float(double, const std::string& literal) override { return value("floating point `" + literal + "`"); }
    // The string is encoded again as JSON, so the message quotes it with its escapes.
    bool string(std::string& text) override { return value("string " + nlohmann::json(text).dump()); }
    // An object or array first counts as one value of its parent, then raises the depth; the
    // top-level object sits at depth 1, so its keys are the record's members.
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
        // Only keys of the top-level object matter, so a "pid" nested deeper is ignored; a second
        // top-level pid is refused at its key, before its value is read.
        if (m_depth == 1 && name == "pid") {
            if (m_seen_pid)
                return refuse("duplicate field `pid`");
            m_expecting_pid = true;
        }
        return true;
    }
    bool end_object() override
    {
        // Closing the top-level object brings the depth back to 0; a record without the member
        // fails there, e.g. {} gives "missing field `pid`".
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
        // At depth 0 only an object passes, so [] fails with "invalid type: sequence, expected
        // struct ServeDiscoveryRecord"; while a pid is awaited any non-integer, e.g. "7", fails
        // with the pid's expectation.
        if (m_depth == 0 && kind != "map")
            return refuse("invalid type: " + kind + ", expected " + std::string(kRecordName));
        if (m_expecting_pid)
            return refuse("invalid type: " + kind + ", expected " + std::string(kPidExpectation));
        return true;
    }

    // Clearing the expectation lets the values of later members pass again.
    bool take_pid(std::uint64_t number)
    {
        m_pid = static_cast<std::uint32_t>(number);
        m_seen_pid = true;
        m_expecting_pid = false;
        return true;
    }

    // Levels of objects and arrays currently open; 0 outside the document.
    std::size_t m_depth = 0;
    // True only between the top-level "pid" key and its value.
    bool m_expecting_pid = false;
    bool m_seen_pid = false;
    std::uint32_t m_pid = 0;
};

} // namespace

Result<std::string> read_bounded_discovery_file(const std::filesystem::path& path)
{
    return read_bounded_discovery_file(path, DiscoveryReadSeams {});
}

Result<std::string> read_bounded_discovery_file(const std::filesystem::path& path, const DiscoveryReadSeams& seams)
{
    // The folder check, the UTF-8 check and the second examination after reading are all on; the
    // seams run between those steps.
    auto text = platform::read_bounded_regular_file(path,
        platform::BoundedRead { .limit = kDiscoveryFileLimit,
            .check_folder = true,
            .require_utf8 = true,
            .recheck = true,
            .before_open = seams.before_open,
            .after_read = seams.after_read });
    if (text)
        return std::move(*text);
    // Each fault's text, in the order of platform::ReadFault; the steps that failed in the
    // system carry its error text after theirs.
    struct FaultText {
        std::string_view text;
        bool with_os_error;
    };
    // Indexed by the fault's numeric value, so the entries must stay in the enum's order; the
    // static_assert checks only that the count matches.
    static constexpr FaultText kFaultTexts[] = {
        { kNoParentDirectory, false },
        { "inspect Kivo data directory", true },
        { kParentNotRealDirectory, false },
        { "inspect serve discovery", true },
        { kNotRegularFile, false },
        { kTooLarge, false },
        { "open serve discovery", true },
        { "inspect opened serve discovery", true },
        { kOpenedNotBounded, false },
        { "read serve discovery", true },
        { kNotUtf8, false },
        { "recheck serve discovery", true },
        { kChangedWhileReading, false },
    };
    static_assert(std::size(kFaultTexts) == static_cast<std::size_t>(platform::ReadFault::ChangedWhileReading) + 1);
    const auto& error = text.error();
    const auto& fault = kFaultTexts[static_cast<std::size_t>(error.fault)];
    // A system step gets "step: text", e.g. "open serve discovery: " followed by the system's
    // text; when no system error was recorded the step's text stands alone.
    if (fault.with_os_error && error.error)
        return fail(with_os_error(fault.text, *error.error));
    return fail(fault.text);
}

Result<ServeDiscoveryRecord> decode_serve_discovery_record(std::string_view text)
{
    if (is_json_white_space_only(text))
        return fail("unexpected end of input; expected " + std::string(kRecordName)
            + support::describe_position(support::end_position(text)));
    ServeRecordDecoder decoder;
    // Only the record's own members must be unique; the rest need only be well-formed.
    const support::StrictJsonOptions options { .max_depth = 128, .duplicate_keys = support::DuplicateKeys::Allow };
    KIVO_TRY(support::parse_strict_json_events(text, decoder, options));
    return decoder.record();
}

Result<ServeDiscovery> read_serve_discovery(const std::filesystem::path& path)
{
    // A read failure passes on as it is, while a decode failure gets the prefix "parse serve
    // discovery: ".
    KIVO_ASSIGN_OR_RETURN(auto text, read_bounded_discovery_file(path));
    const auto record = decode_serve_discovery_record(text);
    if (!record)
        return fail("parse serve discovery: " + record.error());
    // 0 and 1 decode fine but are refused here.
    if (record->pid < 2)
        return fail(std::string(kInvalidPid));
    return ServeDiscovery { .text = std::move(text), .record = *record };
}

bool is_process_alive(std::uint32_t pid)
{
    return platform::is_process_alive(pid);
}

} // namespace kivo::engine
