// Feeds the shell-style wildcard compiler: the first line is the pattern, the rest the text it is
// matched against. Neither may crash, hang or read out of bounds.

#include "support/wildcard_pattern.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const auto pattern_text = input.substr(0, newline);
    const auto text = newline == std::string_view::npos ? std::string_view {} : input.substr(newline + 1);
    auto pattern = kivo::support::WildcardPattern::compile(pattern_text);
    if (pattern) {
        (void)pattern->matches(text);
        (void)pattern->matches(pattern_text);
    }
    return 0;
}
