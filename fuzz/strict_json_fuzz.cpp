#include "fuzz_input.h"
#include "support/strict_json.h"

// The first byte picks the options; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    kivo::support::StrictJsonOptions options;
    options.max_depth = 1 + data[0] % 130;
    options.duplicate_keys
        = (data[0] & 0x80) ? kivo::support::DuplicateKeys::Allow : kivo::support::DuplicateKeys::Refuse;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto value = kivo::support::parse_strict_json(text, options);
    if (!value && value.error().find(" at line ") == std::string::npos)
        __builtin_trap(); // every fault names its place
    return 0;
}
