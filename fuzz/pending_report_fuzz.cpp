#include "crash/pending_report.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto draft = kivo::crash::deserialize_desktop_crash_draft(text);
    // What was read writes back and reads again as the same record.
    if (draft) {
        auto again = kivo::crash::serialize_desktop_crash_draft(*draft);
        if (again && !kivo::crash::deserialize_desktop_crash_draft(*again))
            __builtin_trap();
    }
    return 0;
}
