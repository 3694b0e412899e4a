#pragma once

#include "support/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace kivo::support {

// A shell-style wildcard pattern: "*" any run of bytes (also "/"), "?" one byte, "[...]" one byte
// of a set ("[!...]" or "[^...]" outside it, "a-z" ranges, a "]" first is literal), "\" makes the
// next byte literal. Matching is byte for byte, case-sensitive, and covers the whole text.
class WildcardPattern {
public:
    // Fails for a malformed pattern: an unterminated set, a reversed range or a trailing "\".
    [[nodiscard]] static Result<WildcardPattern> compile(std::string_view text);

    [[nodiscard]] bool matches(std::string_view text) const;
    [[nodiscard]] const std::string& text() const { return m_text; }

private:
    struct Element {
        enum class Kind { Literal, AnyOne, AnyRun, Set } kind = Kind::Literal;
        unsigned char byte = 0;
        bool negated = false;
        // Inclusive byte ranges of a set.
        std::vector<std::pair<unsigned char, unsigned char>> ranges;
    };

    [[nodiscard]] static bool element_matches(const Element& element, unsigned char byte);

    std::string m_text;
    std::vector<Element> m_elements;
};

} // namespace kivo::support
