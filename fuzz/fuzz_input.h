#pragma once

// Splits one fuzzer input into the pieces a target needs: a piece is the text up to the next
// "\n--\n" (the rest of the input for the last one), so seed files stay readable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size)
        : m_rest(reinterpret_cast<const char*>(data), size)
    {
    }

    [[nodiscard]] std::string_view next()
    {
        const auto end = m_rest.find(kSeparator);
        if (end == std::string_view::npos) {
            const auto piece = m_rest;
            m_rest = {};
            return piece;
        }
        const auto piece = m_rest.substr(0, end);
        m_rest.remove_prefix(end + kSeparator.size());
        return piece;
    }
    [[nodiscard]] std::string_view rest() const { return m_rest; }

private:
    static constexpr std::string_view kSeparator = "\n--\n";
    std::string_view m_rest;
};

} // namespace kivo::fuzz
