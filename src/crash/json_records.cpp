/*
 * Parses JSON strictly while noting where values end, then checks decoded records against a
 * declared shape, with errors that name the type, length or field and where it ended.
 * PositionedBuilder receives the strict reader's events and builds an nlohmann::json value in
 * place, keeping a stack of pointers to the open containers. For the outermost container it
 * records the end of each array element or object member. decode_record accepts a record either as
 * an object keyed by the shape's names or as an array in key order, calls the FieldReader per
 * index and adds the recorded position to any error.
 */
#include "crash/json_records.h"

#include <limits>

namespace kivo::crash::detail {

namespace {

using nlohmann::json;

// Builds the value from the strict reader's events and notes where each member of the outermost
// container ended.
class PositionedBuilder final : public support::StrictJsonHandler {
public:
    PositionedJson take() { return std::move(m_result); }

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(std::int64_t value) override { return add(value); }
    bool number_unsigned(std::uint64_t value) override { return add(value); }
    bool number_float(double value, const std::string&) override { return add(value); }
    bool string(std::string& value) override { return add(std::move(value)); }
    bool start_object() override { return open(json::value_t::object); }
    bool start_array() override { return open(json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Only outermost keys are remembered for member_ends. operator[] creates the member as null so
    // that m_member points at it until the value arrives. With a duplicate key the later value
    // overwrites the earlier one, but member_ends keeps the first position noted.
    bool key(std::string& name) override
    {
        if (m_open.size() == 1)
            m_outer_key = name;
        m_member = &(*m_open.back())[name];
        return true;
    }

private:
    // Places a value at the top level, appends it to an open array, or stores it in the member the
    // last key chose, and answers where it now lives.
    template <class Value> json* place(Value&& value)
    {
        if (m_open.empty()) {
            m_result.value = json(std::forward<Value>(value));
            return &m_result.value;
        }
        json& container = *m_open.back();
        if (container.is_array()) {
            auto& elements = container.get_ref<json::array_t&>();
            elements.emplace_back(std::forward<Value>(value));
            return &elements.back();
        }
        *m_member = json(std::forward<Value>(value));
        return m_member;
    }

    // A value of the outermost container is complete: note where it ended.
    void completed()
    {
        // Only values whose parent is the outermost container count. For [1,[2,3]], the ends of 1
        // and of the inner array are noted, but not the ends of 2 or 3, because the stack is two
        // deep while they are added.
        if (m_open.size() != 1)
            return;
        if (m_open.front()->is_array())
            m_result.element_ends.push_back(position());
        else
            m_result.member_ends.emplace(m_outer_key, position());
    }

    template <class Value> bool add(Value&& value)
    {
        place(std::forward<Value>(value));
        completed();
        // An empty stack after an add means the whole document was a scalar, so its end is the
        // document's end.
        if (m_open.empty())
            m_result.end = position();
        return true;
    }

    bool open(json::value_t kind)
    {
        // The parents of an open container are not touched until it closes, so the pointer stays good.
        m_open.push_back(place(kind));
        return true;
    }

    bool close()
    {
        // The pop happens before completed, so a closed container is judged by its parent's depth.
        m_open.pop_back();
        completed();
        if (m_open.empty())
            m_result.end = position();
        return true;
    }

    PositionedJson m_result;
    std::vector<json*> m_open;
    json* m_member = nullptr;
    std::string m_outer_key;
};

// Describes a value for the error texts. For example, integer 7 becomes "integer `7`", and a
// string is shown JSON-quoted with invalid UTF-8 replaced.
std::string describe(const json& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case json::value_t::string:
        return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::unexpected<std::string> mismatch(const json& value, std::string_view expected)
{
    return fail("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

// An integer where an integer of another range is expected: a value of the right type.
std::unexpected<std::string> out_of_range(const json& value, std::string_view expected)
{
    return fail("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

// For u8: "x" and 2.0 are type mismatches, -1 is out of range rather than a mismatch, and 300
// passes both checks but fails 300 > 255 as out of range.
template <class T> Result<T> read_unsigned(const json& value, std::string_view expected)
{
    if (!value.is_number_integer())
        return mismatch(value, expected);
    // A value built in memory keeps small non-negative numbers as signed ones.
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return out_of_range(value, expected);
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max())
        return out_of_range(value, expected);
    return static_cast<T>(number);
}

} // namespace

// A parse error is passed through unchanged; on success the builder's value and positions are
// moved out.
Result<PositionedJson> parse_positioned_json(std::string_view text)
{
    PositionedBuilder builder;
    KIVO_TRY(support::parse_strict_json_events(text, builder));
    return builder.take();
}

Result<std::uint8_t> read_u8(const json& value)
{
    return read_unsigned<std::uint8_t>(value, "u8");
}
Result<std::uint32_t> read_u32(const json& value)
{
    return read_unsigned<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> read_u64(const json& value)
{
    return read_unsigned<std::uint64_t>(value, "u64");
}

Result<std::string> read_text(const json& value)
{
    if (!value.is_string())
        return mismatch(value, "a string");
    return value.get<std::string>();
}

// The first non-string element fails the whole read with that element's mismatch text, which
// carries no position.
Result<std::vector<std::string>> read_texts(const json& value)
{
    if (!value.is_array())
        return mismatch(value, "a sequence");
    std::vector<std::string> texts;
    texts.reserve(value.size());
    for (const auto& element : value) {
        KIVO_ASSIGN_OR_RETURN(auto text, read_text(element));
        texts.push_back(std::move(text));
    }
    return texts;
}

Status decode_record(
    const json& value, const RecordShape& shape, const FieldReader& read, const PositionedJson* positions)
{
    // Without positions, errors get no location suffix.
    const auto at = [&](const support::JsonPosition* where) {
        return where ? support::describe_position(*where) : std::string();
    };
    const support::JsonPosition* end = positions ? &positions->end : nullptr;

    if (value.is_object()) {
        // Fields that are present are read in declared order, and the first failing one stops the
        // decode, located at the end of that member.
        for (std::size_t index = 0; index < shape.keys.size(); ++index) {
            const auto found = value.find(std::string(shape.keys[index]));
            if (found == value.end())
                continue;
            if (auto field = read(index, *found); !field) {
                const support::JsonPosition* where = nullptr;
                if (positions) {
                    if (auto ends = positions->member_ends.find(std::string(shape.keys[index]));
                        ends != positions->member_ends.end())
                        where = &ends->second;
                }
                return fail(field.error() + at(where));
            }
        }
        // Missing keys are named in declared order, after the fields that are there were read.
        for (const auto key : shape.keys) {
            if (!value.contains(std::string(key)))
                return fail("missing field `" + std::string(key) + "`" + at(end));
        }
        return {};
    }
    if (value.is_array()) {
        const std::size_t count = value.size();
        const std::string exact = std::string(shape.name) + " with " + std::to_string(shape.keys.size()) + " elements";
        // Example: a shape with 3 keys given [1,2] fails with "invalid length 2, expected NAME
        // with 3 elements"; for four elements the wording depends on long_array.
        if (count < shape.keys.size())
            return fail("invalid length " + std::to_string(count) + ", expected " + exact + at(end));
        if (count > shape.keys.size()) {
            const std::string expected
                = shape.long_array == LongArray::ExpectFewerElements ? "fewer elements in array" : exact;
            return fail("invalid length " + std::to_string(count) + ", expected " + expected + at(end));
        }
        for (std::size_t index = 0; index < count; ++index) {
            if (auto field = read(index, value[index]); !field) {
                // When no end was recorded for this index, the error is left without a location.
                const support::JsonPosition* where
                    = positions && index < positions->element_ends.size() ? &positions->element_ends[index] : nullptr;
                return fail(field.error() + at(where));
            }
        }
        return {};
    }
    // A value that is neither an object nor an array is a type mismatch against the shape's name,
    // located at the document's end.
    return fail("invalid type: " + describe(value) + ", expected " + std::string(shape.name) + at(end));
}

// Counts each byte that is not a UTF-8 continuation byte (0x80 to 0xBF), so "é", stored as two
// bytes, counts as one.
std::size_t count_code_points(std::string_view text)
{
    std::size_t count = 0;
    for (const char byte : text) {
        const auto unit = static_cast<unsigned char>(byte);
        if (unit < 0x80 || unit > 0xBF)
            ++count;
    }
    return count;
}

} // namespace kivo::crash::detail
