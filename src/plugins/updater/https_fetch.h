#pragma once

#include "platform/files.h"
#include "platform/http_exchange.h"
#include "support/result.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::window_shell::updater {

inline constexpr std::string_view kAddressNotHttps = "update address is not https";

// Redirects are followed up to this many times, to https only.
inline constexpr long kMaxRedirects = 5;

struct FetchOptions {
    // For the whole exchange, redirects included.
    std::chrono::milliseconds timeout { 20000 };
    // The body may not be longer; enforced on the bytes as they arrive, announced or not.
    std::uint64_t limit = 0;
    long max_redirects = kMaxRedirects;
    // Tests only: PEM certificates trusted in place of the system store; the checks stay on.
    std::optional<std::string> trusted_certificates = {};
    // Bytes received so far and the announced length, when there is one.
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress = {};
};

// One GET over HTTPS answered 2xx: the body. It runs on the process's transfer loop: the awaiting
// coroutine holds no thread while the exchange runs. The progress callback is not called.
[[nodiscard]] asio::awaitable<Result<std::string>> await_fetch_to_memory(std::string url, FetchOptions options);
// The same, the body written to an open file descriptor as it arrives, on the same loop (which
// also calls `progress`); the calling thread waits for the end.
[[nodiscard]] Status fetch_to_file(const std::string& url, const platform::File& file, const FetchOptions& options);

} // namespace kivo::window_shell::updater
