/*
 * Runs arbitrary text through the positioned JSON parser; only a crash counts as failure.
 */
#include "crash/json_records.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)kivo::crash::detail::parse_positioned_json(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
