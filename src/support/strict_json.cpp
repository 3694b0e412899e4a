#include "support/strict_json.h"

#include "support/utf8.h"

#include <algorithm>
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

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The surrogate of a \u escape at `at`, none for any other escape or text.
std::optional<unsigned> surrogate_escape_at(std::string_view text, std::size_t at)
{
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    for (std::size_t index = at + 2; index < at + 6; ++index) {
        if (!is_hex_digit(text[index]))
            return std::nullopt;
        const char c = text[index];
        unit = unit * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (unit < 0xD800 || unit > 0xDFFF)
        return std::nullopt;
    return unit;
}

// The text nlohmann reads when lone surrogates are kept: every escaped lone surrogate becomes
// "\uFFFD", of the same length, so that positions stay those of the text; `kept` holds where each
// string literal that had one ends and begins, to be decoded again from the text itself.
struct SurrogateMasked {
    std::string text;
    std::vector<std::pair<std::size_t, std::size_t>>
        kept; // (offset after the closing quote, offset of the opening quote)
};

std::optional<SurrogateMasked> mask_lone_surrogates(std::string_view text)
{
    std::optional<SurrogateMasked> masked;
    std::size_t at = 0;
    while ((at = text.find('"', at)) != std::string_view::npos) {
        const std::size_t open = at++;
        bool changed = false;
        while (at < text.size() && text[at] != '"') {
            if (text[at] != '\\') {
                ++at;
                continue;
            }
            const auto unit = surrogate_escape_at(text, at);
            if (!unit) {
                at += 2;
                continue;
            }
            const auto next = surrogate_escape_at(text, at + 6);
            if (*unit <= 0xDBFF && next && *next >= 0xDC00) {
                at += 12;
                continue;
            }
            if (!masked)
                masked = SurrogateMasked { std::string(text), {} };
            masked->text.replace(at, 6, "\\uFFFD");
            changed = true;
            at += 6;
        }
        if (at >= text.size())
            break;
        ++at;
        if (changed)
            masked->kept.emplace_back(at, open);
    }
    return masked;
}

} // namespace

// Stands between nlohmann's parser and a handler: counts depth, watches keys, and turns every
// stop into one description with its position.
class StrictJsonFrame final : public nlohmann::json_sax<nlohmann::json> {
public:
    StrictJsonFrame(std::string_view text, StrictJsonHandler& handler, StrictJsonOptions options)
        : m_original(text)
        , m_masked(options.lone_surrogates == LoneSurrogates::Keep ? mask_lone_surrogates(text) : std::nullopt)
        , m_text(m_masked ? std::string_view(m_masked->text) : text)
        , m_handler(handler)
        , m_options(options)
        , m_read_end(m_text.data())
    {
        m_handler.m_text = m_text;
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
    bool string(string_t& value) override
    {
        keep_surrogates(value);
        return m_handler.string(value);
    }
    bool binary(binary_t&) override { return stop("unexpected binary value"); }

    bool start_object(std::size_t) override { return enter() && m_handler.start_object(); }
    bool key(string_t& name) override
    {
        keep_surrogates(name);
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

    // A literal that had a lone surrogate was read masked; it is decoded again from the text as
    // it was. The reader has just read its closing quote.
    void keep_surrogates(string_t& value)
    {
        if (!m_masked || m_next_kept >= m_masked->kept.size())
            return;
        const auto [end, open] = m_masked->kept[m_next_kept];
        if (static_cast<std::size_t>(m_read_end - m_text.data()) != end)
            return;
        ++m_next_kept;
        if (auto decoded = read_json_string_keeping_surrogates(m_original.substr(open, end - open)))
            value = std::move(*decoded);
    }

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

    std::string_view m_original;
    std::optional<SurrogateMasked> m_masked;
    std::string_view m_text;
    std::size_t m_next_kept = 0;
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

bool JsonValueBuilder::key(std::string& name)
{
    // A repeated key (when allowed) overwrites: the last occurrence is kept.
    m_member = &(*m_open.back())[name];
    return true;
}

bool JsonValueBuilder::open(nlohmann::json::value_t kind)
{
    // The parents of an open container are not touched until it closes, so the pointer stays good.
    m_open.push_back(place(kind));
    return true;
}

bool JsonValueBuilder::close()
{
    m_open.pop_back();
    return true;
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
    JsonValueBuilder builder;
    KIVO_TRY(parse_strict_json_events(text, builder, options));
    return builder.take();
}

} // namespace kivo::support
