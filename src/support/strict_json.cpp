#include "support/strict_json.h"

#include <iterator>
#include <set>
#include <vector>

namespace kivo::support {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// An iterator over the text that records how far the parser has read, so that faults found in
// the events (which carry no position) can still name their line and column.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** read_end)
        : m_at(at)
        , m_read_end(read_end)
    {
    }

    reference operator*() const { return *m_at; }
    TrackingIterator& operator++()
    {
        ++m_at;
        if (m_at > *m_read_end)
            *m_read_end = m_at;
        return *this;
    }
    TrackingIterator operator++(int)
    {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return m_at == other.m_at; }
    bool operator!=(const TrackingIterator& other) const { return m_at != other.m_at; }

private:
    const char* m_at;
    const char** m_read_end;
};

// The position after `read` bytes, counted on from an earlier position `from` bytes in.
JsonPosition position_after(std::string_view text, std::size_t read, std::size_t from = 0, JsonPosition position = {})
{
    for (std::size_t index = from; index < read && index < text.size(); ++index) {
        if (text[index] == '\n') {
            ++position.line;
            position.column = 0;
        } else {
            ++position.column;
        }
    }
    return position;
}

std::string json_quoted(const std::string& text)
{
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann's description without its "[json.exception.parse_error.N] " prefix.
std::string without_exception_prefix(std::string_view what)
{
    if (!what.empty() && what.front() == '[') {
        if (const auto end = what.find("] "); end != std::string_view::npos)
            what.remove_prefix(end + 2);
    }
    return std::string(what);
}

// Builds the value, as nlohmann's DOM parser does, from the events.
class DomBuilder final : public StrictJsonHandler {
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
    bool key(std::string& name) override
    {
        // A repeated key (when allowed) overwrites: the last occurrence is kept.
        m_member = &(*m_open.back())[name];
        return true;
    }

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

    bool open(nlohmann::json::value_t kind)
    {
        // The parents of an open container are not touched until it closes, so the pointer stays good.
        m_open.push_back(place(kind));
        return true;
    }

    bool close()
    {
        m_open.pop_back();
        return true;
    }

    nlohmann::json m_root;
    std::vector<nlohmann::json*> m_open;
    nlohmann::json* m_member = nullptr;
};

} // namespace

// Stands between nlohmann's parser and a handler: counts depth, watches keys, and turns every
// stop into one description with its position.
class StrictJsonFrame final : public nlohmann::json_sax<nlohmann::json> {
public:
    StrictJsonFrame(std::string_view text, StrictJsonHandler& handler, StrictJsonOptions options)
        : m_text(text)
        , m_handler(handler)
        , m_options(options)
        , m_read_end(text.data())
    {
        m_handler.m_text = text;
        m_handler.m_read_end = &m_read_end;
        m_handler.m_refusal.reset();
        m_handler.m_position_offset = 0;
        m_handler.m_position = {};
    }

    [[nodiscard]] Status run()
    {
        TrackingIterator first(m_text.data(), &m_read_end);
        TrackingIterator last(m_text.data() + m_text.size(), &m_read_end);
        bool parsed = false;
        try {
            parsed = nlohmann::json::sax_parse(first, last, this, nlohmann::json::input_format_t::json, true, false);
        } catch (const nlohmann::json::exception& error) {
            return fail(with_position(without_exception_prefix(error.what())));
        }
        if (parsed) {
            // nlohmann takes a NUL byte for the end of the input; whatever follows the value must still be white space.
            if (const auto nul = m_text.find('\0'); nul != std::string_view::npos)
                return fail("unexpected NUL byte after the value" + describe_position(position_after(m_text, nul + 1)));
            return {};
        }
        if (m_fault)
            return fail(*m_fault);
        if (m_handler.m_refusal)
            return fail(*m_handler.m_refusal + describe_position(here()));
        return fail("the reader stopped" + describe_position(here()));
    }

    bool null() override { return m_handler.null(); }
    bool boolean(bool value) override { return m_handler.boolean(value); }
    bool number_integer(number_integer_t value) override { return m_handler.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) override { return m_handler.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& literal) override
    {
        return m_handler.number_float(value, literal);
    }
    bool string(string_t& value) override { return m_handler.string(value); }
    bool binary(binary_t&) override { return stop("unexpected binary value"); }

    bool start_object(std::size_t) override { return enter() && m_handler.start_object(); }
    bool key(string_t& name) override
    {
        if (m_options.duplicate_keys == DuplicateKeys::Refuse) {
            auto& keys = m_levels.back().keys;
            if (!keys.insert(name).second)
                return stop("duplicate key " + json_quoted(name));
        }
        return m_handler.key(name);
    }
    bool end_object() override
    {
        m_levels.pop_back();
        return m_handler.end_object();
    }
    bool start_array(std::size_t) override { return enter() && m_handler.start_array(); }
    bool end_array() override
    {
        m_levels.pop_back();
        return m_handler.end_array();
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
    {
        m_fault = with_position(without_exception_prefix(error.what()));
        return false;
    }

private:
    // The keys seen so far in each open container (arrays have none).
    struct Level {
        std::set<std::string> keys;
    };

    [[nodiscard]] JsonPosition here() const { return m_handler.position(); }

    bool enter()
    {
        if (m_levels.size() >= m_options.max_depth)
            return stop("nesting deeper than " + std::to_string(m_options.max_depth) + " levels");
        m_levels.emplace_back();
        return true;
    }

    // nlohmann's syntax errors name their line and column; its other faults (a number that
    // overflows) do not, and get the position where the reader stands.
    [[nodiscard]] std::string with_position(std::string description) const
    {
        if (description.find(" at line ") != std::string::npos)
            return description;
        return description + describe_position(here());
    }

    bool stop(std::string description)
    {
        m_fault = std::move(description) + describe_position(here());
        return false;
    }

    std::string_view m_text;
    StrictJsonHandler& m_handler;
    StrictJsonOptions m_options;
    const char* m_read_end;
    std::vector<Level> m_levels;
    std::optional<std::string> m_fault;
};

JsonPosition StrictJsonHandler::position() const
{
    if (!m_read_end)
        return {};
    // Counted on from the last answer: the reader only moves forward, and a reader that asks
    // after every element must stay linear in the length of the text.
    const auto read = static_cast<std::size_t>(*m_read_end - m_text.data());
    if (read < m_position_offset) {
        m_position_offset = 0;
        m_position = {};
    }
    m_position = position_after(m_text, read, m_position_offset, m_position);
    m_position_offset = read;
    return m_position;
}

bool StrictJsonHandler::refuse(std::string description)
{
    m_refusal = std::move(description);
    return false;
}

JsonPosition end_position(std::string_view text)
{
    return position_after(text, text.size());
}

std::string describe_position(JsonPosition position)
{
    return " at line " + std::to_string(position.line) + ", column " + std::to_string(position.column);
}

Status parse_strict_json_events(std::string_view text, StrictJsonHandler& handler, StrictJsonOptions options)
{
    // nlohmann skips a leading byte order mark silently; files of other programs must not carry one.
    if (text.starts_with(kByteOrderMark))
        return fail("unexpected byte order mark" + describe_position({ 1, 1 }));
    StrictJsonFrame frame(text, handler, options);
    return frame.run();
}

Result<nlohmann::json> parse_strict_json(std::string_view text, StrictJsonOptions options)
{
    DomBuilder builder;
    KIVO_TRY(parse_strict_json_events(text, builder, options));
    return builder.take();
}

} // namespace kivo::support
