// The judging of the engine's answers to the file and media commands: the local-path record,
// and a HEAD answer's Content-Range, Content-Length and Content-Type. The input is split at the
// first two NUL bytes into Content-Range, Content-Length and the rest, which is also read whole
// as a local-path record.
#include "media/workspace_files.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kivo::media;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto path = parse_item_path_record(std::span(data, size))) {
        if (!path->is_absolute() || path->native().find('\0') != std::string::npos)
            __builtin_trap();
    }

    const auto first = input.find('\0');
    const std::string range(input.substr(0, first));
    const std::string_view after = first == std::string_view::npos ? std::string_view() : input.substr(first + 1);
    const auto second = after.find('\0');
    const std::string length(after.substr(0, second));
    const std::string type(second == std::string_view::npos ? std::string_view() : after.substr(second + 1));

    if (auto total = download_total(range, length)) {
        if (*total < 1 || *total > kLargestDownload)
            __builtin_trap();
    }
    (void)download_total(range, std::nullopt);
    (void)download_total(std::nullopt, length);
    (void)parse_u64_decimal(content_range_total_text(range));
    (void)header_value_to_str(type);
    (void)download_extensions(type);
    return 0;
}
