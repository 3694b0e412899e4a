/*
 * Builds a scheme request from fuzz input and passes it to the workspace media request parser; any
 * identifier it accepts must be exactly 64 characters.
 */
#include "fuzz_input.h"
#include "media/media_proxy.h"

// Three pieces: the method, the raw URI, then header lines "Name: value".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    kivo::fuzz::FuzzInput input(data, size);
    kivo::window_shell::SchemeRequest request;
    request.method = std::string(input.next());
    request.uri = std::string(input.next());
    // Everything after the URI is header text split at each line feed; a "--" line has no colon
    // and is skipped.
    std::string_view headers = input.rest();
    while (!headers.empty()) {
        const auto end = headers.find('\n');
        const auto line = headers.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        headers = end == std::string_view::npos ? std::string_view {} : headers.substr(end + 1);
    }
    const auto id = kivo::media::parse_workspace_media_request(request);
    if (id && id->size() != 64)
        __builtin_trap();
    return 0;
}
