#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::platform {

// One HTTP request, run whole on the process's transfer loop.
struct HttpRequest {
    std::string url;
    // "GET", "HEAD" (no body asked for) or "POST" (with `body`).
    std::string method = "GET";
    // Request headers as "Name: value" lines; "Name:" removes one libcurl would add.
    std::vector<std::string> headers = {};
    std::string body = {};
    // The schemes allowed, as libcurl's protocol list ("http", "https").
    std::string protocols = "http";
    // Never through a proxy, the environment's proxy variables included; else libcurl's defaults.
    bool direct = false;
    bool http_1_1 = false;
    // Redirects followed, to the schemes of `protocols` only; 0 follows none.
    long max_redirects = 0;
    // 0 leaves libcurl's own connect time-out.
    std::chrono::milliseconds connect_timeout { 0 };
    // The one deadline of the whole exchange, the body included.
    std::chrono::milliseconds total_timeout { 10000 };
    // A body announced or grown past this ends the transfer as soon as that is known.
    std::uint64_t body_limit = std::numeric_limits<std::uint64_t>::max();
    // Statuses whose body is read; any other status ends the transfer once its headers are in.
    long body_from = 100;
    long body_to = 999;
    std::optional<std::string> user_agent = {};
    // PEM certificates trusted in place of the system store; the checks stay on.
    std::optional<std::string> trusted_certificates = {};
};

// What came back. `status` is 0 until a final answer's status and headers have all arrived.
struct HttpExchange {
    long status = 0;
    // The final answer's headers in the order received, names as written.
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    // The transfer ended without error and the body is whole.
    bool complete = false;
    bool over_limit = false;
    // False when the request could not even be prepared (nothing was sent).
    bool prepared = true;
    // libcurl's text for a transfer that failed.
    std::string error = {};

    // The first value of a header, its name compared without regard to case.
    [[nodiscard]] std::optional<std::string> first_header(std::string_view name) const;
};

// Runs the request on the transfer loop, an event loop of its own thread, while the awaiting
// coroutine is suspended and holds no thread; it resumes on its own executor when the exchange
// has ended, at the latest at the deadline.
[[nodiscard]] asio::awaitable<HttpExchange> await_http_exchange(HttpRequest request);

} // namespace kivo::platform
