#pragma once

#include "support/result.h"
#include "window_shell/invoke.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::window_shell {

// Binds one JSON argument of a front-end call by its key. Every failure is the full binding
// failure text: "invalid args `<key>` for command `<command>`: <cause>".
class ArgumentBinder {
public:
    ArgumentBinder(std::string_view command, const InvokeBody& body)
        : m_command(command)
        , m_body(body)
    {
    }

    [[nodiscard]] Result<std::string> text(std::string_view key) const;
    [[nodiscard]] Result<std::vector<std::string>> text_array(std::string_view key) const;
    [[nodiscard]] Result<std::uint32_t> unsigned32(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint16_t>> optional_unsigned16(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::int64_t>> optional_signed64(std::string_view key) const;
    [[nodiscard]] Result<std::int32_t> signed32(std::string_view key) const;
    [[nodiscard]] Result<std::optional<std::uint32_t>> optional_unsigned32(std::string_view key) const;
    [[nodiscard]] Result<std::optional<bool>> optional_boolean(std::string_view key) const;
    // The raw JSON value of a required member (decoded further by its owner).
    [[nodiscard]] Result<nlohmann::json> value(std::string_view key) const;
    // The same for an optional member: none when absent or null.
    [[nodiscard]] Result<std::optional<nlohmann::json>> optional_value(std::string_view key) const;
    // The binding failure text for a value that its owner could not decode.
    [[nodiscard]] std::string failure(std::string_view key, std::string_view cause) const;

private:
    enum class Presence { Required, Optional };
    // The member, none when absent (optional only); a failure for bytes or a missing required key.
    [[nodiscard]] Result<const nlohmann::json*> member(std::string_view key, Presence presence) const;

    std::string_view m_command;
    const InvokeBody& m_body;
};

// The cause of a binding failure for a value that holds a lone surrogate (the call decoder keeps
// them in strings and keys), naming the first string found; none for any other value.
[[nodiscard]] std::optional<std::string> lone_surrogate_cause(const nlohmann::json& value);

// The description of a decoding mismatch, e.g. "invalid type: string \"5\", expected u32".
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

} // namespace kivo::window_shell
