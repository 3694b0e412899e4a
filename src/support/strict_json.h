#pragma once

#include "support/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::support {

enum class DuplicateKeys { Refuse, Allow };
// Keep: an escaped lone surrogate in a string or a key stays one, in its three-byte form (see
// utf8.h), as a script's strings may hold one; Refuse: it is a syntax fault.
enum class LoneSurrogates { Refuse, Keep };

struct StrictJsonOptions {
    // Containers may nest this deep; one more is a fault.
    std::size_t max_depth = 128;
    DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
    LoneSurrogates lone_surrogates = LoneSurrogates::Refuse;
};

// Where the reader stands: the line (from 1) and the column (bytes into that line) of the last
// byte it has read.
struct JsonPosition {
    std::size_t line = 1;
    std::size_t column = 0;
};

// The events of one strict parse, for readers that decode a record while it is parsed. Each
// event answers whether to go on; a handler stops the parse with refuse(description), and the
// reader reports that description with the position where it stopped.
class StrictJsonHandler {
public:
    virtual ~StrictJsonHandler() = default;

    virtual bool null() = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool number_integer(std::int64_t value) = 0;
    virtual bool number_unsigned(std::uint64_t value) = 0;
    virtual bool number_float(double value, const std::string& literal) = 0;
    virtual bool string(std::string& value) = 0;
    virtual bool start_object() = 0;
    virtual bool key(std::string& name) = 0;
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;

protected:
    [[nodiscard]] JsonPosition position() const;
    bool refuse(std::string description);

private:
    friend class StrictJsonFrame;
    std::string_view m_text;
    const char* const* m_read_end = nullptr;
    std::optional<std::string> m_refusal;
    mutable std::size_t m_position_offset = 0;
    mutable JsonPosition m_position;
};

// Builds the value from the events, as nlohmann's DOM parser does; a reader that watches the
// events itself hands each one on to it.
class JsonValueBuilder final : public StrictJsonHandler {
public:
    nlohmann::json take() { return std::move(m_root); }

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(std::int64_t value) override { return add(value); }
    bool number_unsigned(std::uint64_t value) override { return add(value); }
    bool number_float(double value, const std::string&) override { return add(value); }
    bool string(std::string& value) override { return add(std::move(value)); }
    bool start_object() override { return open(nlohmann::json::value_t::object); }
    bool start_array() override { return open(nlohmann::json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(std::string& name) override;

private:
    template <class Value> nlohmann::json* place(Value&& value)
    {
        if (m_open.empty()) {
            m_root = nlohmann::json(std::forward<Value>(value));
            return &m_root;
        }
        nlohmann::json& container = *m_open.back();
        if (container.is_array()) {
            container.get_ref<nlohmann::json::array_t&>().emplace_back(std::forward<Value>(value));
            return &container.get_ref<nlohmann::json::array_t&>().back();
        }
        *m_member = nlohmann::json(std::forward<Value>(value));
        return m_member;
    }

    template <class Value> bool add(Value&& value)
    {
        place(std::forward<Value>(value));
        return true;
    }

    bool open(nlohmann::json::value_t kind);
    bool close();

    nlohmann::json m_root;
    std::vector<nlohmann::json*> m_open;
    nlohmann::json* m_member = nullptr;
};

// Parses `text` as exactly one JSON value and feeds its events to the handler. Refused, unlike
// nlohmann's own parser: a leading byte order mark, anything but blanks, tabs, line feeds and
// carriage returns after the value, containers nested deeper than the limit, and (unless allowed)
// a key that occurs twice in one object. Every fault description names its line and column.
[[nodiscard]] Status parse_strict_json_events(
    std::string_view text, StrictJsonHandler& handler, StrictJsonOptions options = {});

// The same checks, answering the value. Numbers keep how they were written: an integer literal
// is number_unsigned (number_integer when negative), one with a fraction or an exponent is
// number_float. With duplicates allowed, the last occurrence of a key is kept.
[[nodiscard]] Result<nlohmann::json> parse_strict_json(std::string_view text, StrictJsonOptions options = {});

// The position after the whole text, where a fault found once parsing ended is reported.
[[nodiscard]] JsonPosition end_position(std::string_view text);

// " at line L, column C", the way every fault description of the reader ends.
[[nodiscard]] std::string describe_position(JsonPosition position);

} // namespace kivo::support
