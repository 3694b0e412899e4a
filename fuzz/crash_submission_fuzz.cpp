#include "crash/submission.h"
#include "support/strict_json.h"

#include <string_view>

// The page's argument, as JSON text, through the decoder, the checks and the serializer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto value = kivo::support::parse_strict_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value)
        return 0;
    const auto submission = kivo::crash::decode_crash_submission_argument(*value);
    if (submission && kivo::crash::validate_crash_submission(*submission))
        (void)kivo::crash::serialize_desktop_crash_submission(*submission);
    return 0;
}
