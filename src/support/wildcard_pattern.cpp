/*
 * Compiles a shell-style wildcard text into a list of elements once, then matches whole texts
 * against that list byte by byte. compile turns each run of stars, each '?', each escaped or plain
 * byte and each bracket set into one Element. matches walks the text and the elements together,
 * keeping the most recent star as the point to retry from, and asks element_matches about every
 * element except a star.
 */
#include "support/wildcard_pattern.h"

#include <algorithm>

namespace kivo::support {

Result<WildcardPattern> WildcardPattern::compile(std::string_view text)
{
    WildcardPattern pattern;
    pattern.m_text = std::string(text);
    std::size_t at = 0;
    auto malformed = [&](std::string_view why) {
        return fail("malformed wildcard pattern `" + std::string(text) + "`: " + std::string(why));
    };
    while (at < text.size()) {
        const auto c = static_cast<unsigned char>(text[at]);
        Element element;
        if (c == '*') {
            ++at;
            // A run of stars matches what one star matches.
            if (!pattern.m_elements.empty() && pattern.m_elements.back().kind == Element::Kind::AnyRun)
                continue;
            element.kind = Element::Kind::AnyRun;
        } else if (c == '?') {
            ++at;
            element.kind = Element::Kind::AnyOne;
        } else if (c == '\\') {
            if (at + 1 >= text.size())
                return malformed("it ends in an escape");
            element.byte = static_cast<unsigned char>(text[at + 1]);
            at += 2;
        } else if (c == '[') {
            element.kind = Element::Kind::Set;
            std::size_t i = at + 1;
            if (i < text.size() && (text[i] == '!' || text[i] == '^')) {
                element.negated = true;
                ++i;
            }
            // first lets a ']' right after '[' or after the negation mark be a member instead of
            // the end, so "[]a]" is the set of ']' and 'a'.
            bool first = true;
            bool closed = false;
            while (i < text.size()) {
                auto low = static_cast<unsigned char>(text[i]);
                if (low == ']' && !first) {
                    closed = true;
                    ++i;
                    break;
                }
                first = false;
                if (low == '\\') {
                    if (i + 1 >= text.size())
                        return malformed("it ends in an escape");
                    low = static_cast<unsigned char>(text[++i]);
                }
                ++i;
                unsigned char high = low;
                // A '-' followed by ']' does not start a range: in "[a-]" the '-' becomes a member
                // on the next pass, so the set holds 'a' and '-'.
                if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
                    high = static_cast<unsigned char>(text[i + 1]);
                    i += 2;
                    if (high == '\\') {
                        if (i >= text.size())
                            return malformed("it ends in an escape");
                        high = static_cast<unsigned char>(text[i++]);
                    }
                    if (high < low)
                        return malformed("a range runs backwards");
                }
                element.ranges.emplace_back(low, high);
            }
            if (!closed)
                return malformed("a set is not closed");
            at = i;
        } else {
            element.byte = c;
            ++at;
        }
        pattern.m_elements.push_back(std::move(element));
    }
    return pattern;
}

// matches handles AnyRun itself before calling this, so that case answers false.
bool WildcardPattern::element_matches(const Element& element, unsigned char byte)
{
    switch (element.kind) {
    case Element::Kind::Literal:
        return element.byte == byte;
    case Element::Kind::AnyOne:
        return true;
    case Element::Kind::Set: {
        const bool inside = std::any_of(element.ranges.begin(), element.ranges.end(),
            [&](const auto& range) { return range.first <= byte && byte <= range.second; });
        return inside != element.negated;
    }
    case Element::Kind::AnyRun:
        break;
    }
    return false;
}

bool WildcardPattern::matches(std::string_view text) const
{
    // Greedy with one backtrack point per star: linear in practice, never exponential.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    // For "a*b" against "axb": 'a' matches, and the star records resume 1. Then 'x' fails against
    // 'b', so p goes back past the star and t to 2, where 'b' matches. Each retry moves resume one
    // byte further, and a failure with no star recorded ends the match.
    while (t < text.size()) {
        if (p < m_elements.size() && m_elements[p].kind == Element::Kind::AnyRun) {
            star = p++;
            resume = t;
            continue;
        }
        if (p < m_elements.size() && element_matches(m_elements[p], static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
            continue;
        }
        if (star == std::string::npos)
            return false;
        p = star + 1;
        t = ++resume;
    }
    // Stars left at the end of the pattern match the empty rest of the text.
    while (p < m_elements.size() && m_elements[p].kind == Element::Kind::AnyRun)
        ++p;
    return p == m_elements.size();
}

} // namespace kivo::support
