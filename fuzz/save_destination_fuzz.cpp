// The save guard on arbitrary paths and extension lists: the first line is the path, each
// further line an allowed extension.
#include "media/save_destination.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    std::string path(input.substr(0, newline));
    std::vector<std::string_view> allowed;
    if (newline != std::string_view::npos) {
        std::string_view rest = input.substr(newline + 1);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            allowed.push_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    // Under a folder that does not exist: the examination finds nothing and touches nothing.
    if (!path.empty() && path.front() == '/')
        path.insert(0, "/nonexistent-kivo-fuzz");
    if (kivo::media::is_allowed_save_destination(path, allowed)) {
        // Whatever passes is absolute, holds no NUL and has a type from the list.
        if (path.front() != '/' || path.find('\0') != std::string::npos || allowed.empty())
            __builtin_trap();
    }
    (void)kivo::media::is_regular_file_no_link(path);
    return 0;
}
