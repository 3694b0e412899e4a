#include "support/surrogate_json.h"

#include "support/utf8.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>
#include <vector>

namespace kivo::support {

namespace {

// The text with every string literal replaced by the literal of its index ("0", "1", ...) and the
// literals decoded in that order; nothing when a literal is unterminated or no JSON string.
struct IndexedText {
    std::string text;
    std::vector<std::string> literals;
};

std::optional<IndexedText> index_string_literals(std::string_view text)
{
    IndexedText indexed;
    indexed.text.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const auto quote = text.find('"', at);
        indexed.text.append(text.substr(at, quote == std::string_view::npos ? quote : quote - at));
        if (quote == std::string_view::npos)
            break;
        std::size_t end = quote + 1;
        while (end < text.size() && text[end] != '"')
            end += text[end] == '\\' ? 2 : 1;
        if (end >= text.size())
            return std::nullopt;
        auto decoded = read_json_string_keeping_surrogates(text.substr(quote, end + 1 - quote));
        if (!decoded)
            return std::nullopt;
        indexed.text += '"' + std::to_string(indexed.literals.size()) + '"';
        indexed.literals.push_back(std::move(*decoded));
        at = end + 1;
    }
    return indexed;
}

std::size_t index_of(const std::string& placeholder)
{
    std::size_t index = 0;
    std::from_chars(placeholder.data(), placeholder.data() + placeholder.size(), index);
    return index;
}

} // namespace

std::optional<nlohmann::json> parse_json_keeping_surrogates(std::string_view text)
{
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded())
        return value;
    // Only a refused text pays for the second reading. nlohmann reads the structure and the
    // numbers; every string is one of its own placeholders, put back as the decoder read it.
    auto indexed = index_string_literals(text);
    if (!indexed)
        return std::nullopt;
    auto& literals = indexed->literals;
    const nlohmann::json::parser_callback_t put_back
        = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
              if (event == nlohmann::json::parse_event_t::value && parsed.is_string()) {
                  parsed = std::move(literals[index_of(parsed.get_ref<const std::string&>())]);
              } else if (event == nlohmann::json::parse_event_t::object_end) {
                  // Keys in the order they were written, so that of a repeated key the last one counts.
                  std::vector<std::pair<std::size_t, nlohmann::json*>> members;
                  for (auto& [key, member] : parsed.items())
                      members.emplace_back(index_of(key), &member);
                  std::sort(members.begin(), members.end());
                  nlohmann::json object = nlohmann::json::object();
                  for (const auto& [index, member] : members)
                      object[literals[index]] = std::move(*member);
                  parsed = std::move(object);
              }
              return true;
          };
    value = nlohmann::json::parse(indexed->text, put_back, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

} // namespace kivo::support
