/*
 * Decodes arbitrary text as a serve discovery record; only a crash counts as failure.
 */
#include "engine/discovery_reader.h"

#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)kivo::engine::decode_serve_discovery_record(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
