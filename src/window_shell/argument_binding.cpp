/*
 * Binds named members of a front-end call's JSON arguments to typed values, and turns every
 * mismatch into the single failure text that ArgumentBinder::failure builds. Each typed getter
 * first goes through member. It refuses a bytes payload, reads an absent or null optional key as
 * none, fails on a missing required key, and rejects a member with a lone surrogate anywhere
 * inside it. Only after that does the getter check the type. The integer getters use
 * integer_in_range against the target type's limits. mismatch words the cause: a wrong-range
 * integer is an invalid value, and anything else is an invalid type. The binder keeps references
 * to the command name and body, so it must not outlive the call it reads.
 */
#include "window_shell/argument_binding.h"

#include "support/utf8.h"

#include <limits>
#include <vector>

namespace kivo::window_shell {

// Names the JSON kind and, for scalars, gives its text. Strings are dumped quoted with JSON
// escapes, and invalid UTF-8 is replaced instead of throwing, so describing the page's bytes
// cannot fail. Arrays and objects are named without their contents; for example, an unsigned 5
// gives "integer `5`".
std::string describe_json_value(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
        // dump prints the number the way JSON would, so 1.5 gives "floating point `1.5`".
        return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
        return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

namespace {

// For example, -1 against "u32" gives "invalid value: integer `-1`, expected u32", while the
// string "5" gives "invalid type: string \"5\", expected u32". Floats count as a type fault even
// when whole, such as 3.0.
std::string mismatch(const nlohmann::json& value, std::string_view expected)
{
    // Integers of the wrong range are values of the right type; everything else is a type fault.
    const bool is_integer = value.is_number_integer();
    return std::string(is_integer ? "invalid value: " : "invalid type: ") + describe_json_value(value) + ", expected "
        + std::string(expected);
}

// Signed and unsigned integers alike, as a checked 128-bit-free range test.
template <class T> std::optional<T> integer_in_range(const nlohmann::json& value)
{
    // A float such as 3.0 fails here too, because the JSON kind decides and the value does not.
    if (!value.is_number_integer())
        return std::nullopt;
    // An unsigned value needs only an upper bound; for example, 70000 against uint16_t is above
    // 65535 and gives none.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(v);
    }
    // The signed path needs both bounds. For uint32_t, -1 stops at the next check; for int32_t,
    // -2147483649 stops at the minimum test.
    const auto v = value.get<std::int64_t>();
    if (v < 0 && !std::numeric_limits<T>::is_signed)
        return std::nullopt;
    if constexpr (std::numeric_limits<T>::is_signed) {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
            return std::nullopt;
    }
    // The comparison runs through uint64_t so that a non-negative int64_t is never compared
    // against an unsigned maximum in mixed signedness.
    if (v >= 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(v);
}

} // namespace

// Walks depth-first with an explicit stack of pointers into value, which stays unchanged, so the
// pointers hold. An object's keys are all checked as it is opened, before any of its values is
// visited. The stack pops the member pushed last first, so when there are several bad strings,
// that order decides which one is named.
std::optional<std::string> lone_surrogate_cause(const nlohmann::json& value)
{
    const auto cause = [](std::string_view what, const std::string& text) -> std::optional<std::string> {
        if (!support::holds_surrogate_form(text))
            return std::nullopt;
        // The offending text is rendered through to_ascii_json_string and is not embedded raw in
        // the cause.
        return "invalid value: " + std::string(what) + " " + support::to_ascii_json_string(text)
            + ", expected text without a lone surrogate";
    };
    // Without recursion: a page can nest its arguments as deep as the parser lets it.
    std::vector<const nlohmann::json*> open { &value };
    while (!open.empty()) {
        const nlohmann::json& next = *open.back();
        open.pop_back();
        if (next.is_string()) {
            if (auto found = cause("string", next.get_ref<const std::string&>()))
                return found;
        } else if (next.is_object()) {
            for (auto it = next.begin(); it != next.end(); ++it) {
                if (auto found = cause("key", it.key()))
                    return found;
                open.push_back(&it.value());
            }
        } else if (next.is_array()) {
            for (const auto& element : next)
                open.push_back(&element);
        }
    }
    return std::nullopt;
}

// For example, key "rid", command "close" and cause C give "invalid args `rid` for command
// `close`: C".
std::string ArgumentBinder::failure(std::string_view key, std::string_view cause) const
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(m_command)
        + "`: " + std::string(cause);
}

// The bytes check comes first, so even an optional key fails on a bytes payload. A body that is
// not an object finds nothing: an optional key gives none and a required one fails as missing. A
// required null passes here and then fails in its typed getter as "invalid type: null". The
// surrogate scan covers the whole subtree, so members decoded later through value are checked as
// well.
Result<const nlohmann::json*> ArgumentBinder::member(std::string_view key, Presence presence) const
{
    if (std::holds_alternative<std::vector<std::uint8_t>>(m_body))
        return fail(failure(key,
            "command " + std::string(m_command) + " expected a value for key " + std::string(key)
                + " but the IPC call used a bytes payload"));
    const auto& arguments = std::get<nlohmann::json>(m_body);
    const nlohmann::json* found = nullptr;
    if (arguments.is_object()) {
        auto it = arguments.find(std::string(key));
        if (it != arguments.end())
            found = &*it;
    }
    // A success that holds a null pointer is how the optional getters learn the value is none.
    if (presence == Presence::Optional && (!found || found->is_null()))
        return nullptr;
    if (!found)
        return fail(failure(key, "command " + std::string(m_command) + " missing required key " + std::string(key)));
    // The page's strings may hold lone surrogates, which no text of this program can carry on.
    if (auto cause = lone_surrogate_cause(*found))
        return fail(failure(key, *cause));
    return found;
}

Result<std::string> ArgumentBinder::text(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(auto found, member(key, Presence::Required));
    if (!found->is_string())
        return fail(failure(key, mismatch(*found, "a string")));
    return found->get<std::string>();
}

// The first element that is not a string fails and is named; for example, ["a", 1] gives "invalid
// type: integer `1`, expected a string".
Result<std::vector<std::string>> ArgumentBinder::text_array(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(auto found, member(key, Presence::Required));
    const nlohmann::json& value = *found;
    if (!value.is_array())
        return fail(failure(key, mismatch(value, "a sequence")));
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_string())
            return fail(failure(key, mismatch(element, "a string")));
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// For example, 4294967296 is one past the uint32_t maximum and gives "invalid value: integer
// `4294967296`, expected u32".
Result<std::uint32_t> ArgumentBinder::unsigned32(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(auto found, member(key, Presence::Required));
    auto value = integer_in_range<std::uint32_t>(*found);
    if (!value)
        return fail(failure(key, mismatch(*found, "u32")));
    return *value;
}

// Absent and null both give none; any other non-string, such as 5, fails as an invalid type.
Result<std::optional<std::string>> ArgumentBinder::optional_text(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(auto found, member(key, Presence::Optional));
    if (!found)
        return std::optional<std::string> {};
    if (!found->is_string())
        return fail(failure(key, mismatch(*found, "a string")));
    return std::optional<std::string>(found->get<std::string>());
}

// For example, 70000 fails as an invalid value, expected u16.
Result<std::optional<std::uint16_t>> ArgumentBinder::optional_unsigned16(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(auto found, member(key, Presence::Optional));
    if (!found)
        return std::optional<std::uint16_t> {};
    auto value = integer_in_range<std::uint16_t>(*found);
    if (!value)
        return fail(failure(key, mismatch(*found, "u16")));
    return std::optional<std::uint16_t>(*value);
}

// An unsigned value above the int64_t maximum, such as 9223372036854775808, fails at the
// upper-bound test.
Result<std::optional<std::int64_t>> ArgumentBinder::optional_signed64(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(auto found, member(key, Presence::Optional));
    if (!found)
        return std::optional<std::int64_t> {};
    auto value = integer_in_range<std::int64_t>(*found);
    if (!value)
        return fail(failure(key, mismatch(*found, "i64")));
    return std::optional<std::int64_t>(*value);
}

// Accepts -2147483648 through 2147483647; a float such as 1.5 fails as an invalid type.
Result<std::int32_t> ArgumentBinder::signed32(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json* found, member(key, Presence::Required));
    auto value = integer_in_range<std::int32_t>(*found);
    if (!value)
        return fail(failure(key, mismatch(*found, "i32")));
    return *value;
}

Result<std::optional<std::uint32_t>> ArgumentBinder::optional_unsigned32(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json* found, member(key, Presence::Optional));
    if (!found)
        return std::optional<std::uint32_t> {};
    auto value = integer_in_range<std::uint32_t>(*found);
    if (!value)
        return fail(failure(key, mismatch(*found, "u32")));
    return std::optional<std::uint32_t>(*value);
}

Result<std::optional<bool>> ArgumentBinder::optional_boolean(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json* found, member(key, Presence::Optional));
    if (!found)
        return std::optional<bool> {};
    if (!found->is_boolean())
        return fail(failure(key, mismatch(*found, "a boolean")));
    return std::optional<bool>(found->get<bool>());
}

// Returns a copy of the whole member subtree; its owner decodes it and reports failures through
// failure.
Result<nlohmann::json> ArgumentBinder::value(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(auto found, member(key, Presence::Required));
    return *found;
}

// A null member and an absent one both give none, so the caller cannot tell them apart.
Result<std::optional<nlohmann::json>> ArgumentBinder::optional_value(std::string_view key) const
{
    KIVO_ASSIGN_OR_RETURN(const nlohmann::json* found, member(key, Presence::Optional));
    if (!found)
        return std::optional<nlohmann::json> {};
    return std::optional<nlohmann::json>(*found);
}

} // namespace kivo::window_shell
