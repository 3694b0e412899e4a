// Feeds the command-line tool's receipt reader: the JSON decoding and the value rules.
#include "engine/command_line_tool.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto receipt = kivo::engine::decode_cli_receipt(text)) {
        if (kivo::engine::is_valid_cli_receipt(*receipt))
            (void)kivo::engine::serialize_cli_receipt(*receipt);
    }
    return 0;
}
