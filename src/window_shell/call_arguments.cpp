#include "window_shell/call_arguments.h"

#include "support/strict_json.h"

#include <optional>
#include <string>

namespace kivo::window_shell {

namespace {

constexpr std::string_view kOverflow = "number overflow parsing ";

// Hands every event on to the value builder and keeps the key of the arguments' member that the
// reader is inside, so that a fault can name its argument.
class ArgumentsReader final : public support::StrictJsonHandler {
public:
    nlohmann::json take() { return m_builder.take(); }
    [[nodiscard]] const std::optional<std::string>& member() const { return m_member; }

    bool null() override { return scalar(m_builder.null()); }
    bool boolean(bool value) override { return scalar(m_builder.boolean(value)); }
    bool number_integer(std::int64_t value) override { return scalar(m_builder.number_integer(value)); }
    bool number_unsigned(std::uint64_t value) override { return scalar(m_builder.number_unsigned(value)); }
    bool number_float(double value, const std::string& literal) override
    {
        return scalar(m_builder.number_float(value, literal));
    }
    bool string(std::string& value) override { return scalar(m_builder.string(value)); }
    bool key(std::string& name) override
    {
        if (m_depth == 1 && m_root_is_object)
            m_member = name;
        return m_builder.key(name);
    }
    bool start_object() override
    {
        if (m_depth == 0)
            m_root_is_object = true;
        ++m_depth;
        return m_builder.start_object();
    }
    bool start_array() override
    {
        ++m_depth;
        return m_builder.start_array();
    }
    bool end_object() override { return closed(m_builder.end_object()); }
    bool end_array() override { return closed(m_builder.end_array()); }

private:
    // A member's value that is done: what follows is in no argument until the next key.
    bool scalar(bool go_on)
    {
        if (m_depth == 1)
            m_member.reset();
        return go_on;
    }
    bool closed(bool go_on)
    {
        --m_depth;
        return scalar(go_on);
    }

    support::JsonValueBuilder m_builder;
    std::size_t m_depth = 0;
    bool m_root_is_object = false;
    std::optional<std::string> m_member;
};

} // namespace

Result<nlohmann::json> decode_call_arguments(std::string_view command, std::string_view text)
{
    ArgumentsReader reader;
    const auto parsed = support::parse_strict_json_events(text, reader,
        { .max_depth = kCallArgumentsMaxDepth,
            .duplicate_keys = support::DuplicateKeys::Refuse,
            .lone_surrogates = support::LoneSurrogates::Keep });
    if (parsed)
        return reader.take();
    std::string cause = parsed.error();
    // Valid JSON all the same: a number that no double holds.
    if (cause.starts_with(kOverflow))
        cause = "number out of range: " + cause.substr(kOverflow.size());
    if (const auto& member = reader.member())
        return fail("invalid args `" + *member + "` for command `" + std::string(command) + "`: " + cause);
    return fail(std::string(kArgumentsNotJson) + ": " + cause);
}

} // namespace kivo::window_shell
