// Feeds the serve log's tail parser: the first byte picks whether the rest is the whole log or
// only its end, the rest is the log's bytes.

#include "engine/legacy_engine.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool whole = (data[0] & 1) != 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto tail = kivo::engine::serve_log_tail(bytes, whole);
    // The answer is never longer than its input and holds at most 40 lines (an empty last line
    // of the log is a line of its own, so the answer may end in the line feed before it).
    std::size_t separators = 0;
    for (const char c : tail)
        separators += c == '\n';
    if (tail.size() > bytes.size() || separators > 39)
        __builtin_trap();
    return 0;
}
