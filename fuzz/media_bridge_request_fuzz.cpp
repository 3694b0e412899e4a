#include "fuzz_input.h"
#include "window_shell/gtk/media_bridge.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <strings.h>

// A player's request to the bridge: method, Host (absent when the piece is "-"), path, query
// (absent when "-") and then header lines "Name: value", each piece ending at "\n--\n".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kivo::window_shell::gtk;
    constexpr std::string_view kBridgeHost = "127.0.0.1:40000";
    kivo::fuzz::FuzzInput input(data, size);
    const std::string method(input.next());
    const std::string host(input.next());
    const std::string path(input.next());
    const std::string query(input.next());
    kivo::window_shell::HeaderList headers;
    std::optional<std::string> first_range;
    while (!input.rest().empty()) {
        const std::string_view line = input.next();
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos)
            continue;
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
        if (!first_range && strcasecmp(headers.back().first.c_str(), "Range") == 0)
            first_range = headers.back().second;
    }
    const auto plan = plan_bridge_request(method, host == "-" ? nullptr : host.c_str(), kBridgeHost, path.c_str(),
        query == "-" ? nullptr : query.c_str(), headers);
    if (!plan)
        return 0;
    // The bridge reads Host as the C string it is handed, up to its first NUL.
    const std::string_view sent_host = host.c_str();
    if ((method != "GET" && method != "HEAD") || sent_host != kBridgeHost || plan->capability.size() != 64)
        __builtin_trap();
    if (!plan->request.uri.starts_with(plan->scheme + "://") || plan->scheme.find('/') != std::string::npos)
        __builtin_trap();
    std::size_t ranges = 0;
    for (const auto& [name, value] : plan->request.headers) {
        if (strcasecmp(name.c_str(), "Range") == 0 && (++ranges > 1 || value != first_range))
            __builtin_trap();
    }
    if (plan->asked_range != first_range.has_value())
        __builtin_trap();
    if (!plan->pieces) {
        // Judged by the handler as the player sent it.
        if (ranges != (first_range ? 1u : 0u))
            __builtin_trap();
        return 0;
    }
    if (method != "GET" || ranges != 0 || plan->span.first > kBridgeLastPieceStart)
        __builtin_trap();
    // Every piece asked for is a plain span of at most the longest answer, inside what was asked.
    const auto piece = byte_span(piece_range(plan->span.first, plan->span.last));
    if (!piece || !piece->last || piece->first != plan->span.first
        || *piece->last - piece->first + 1 > kBridgeLongestAnswer
        || (plan->span.last && *piece->last > *plan->span.last))
        __builtin_trap();
    return 0;
}
