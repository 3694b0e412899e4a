#pragma once

#include "engine/engine_connection.h"
#include "window_shell/scheme.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::media {

inline constexpr std::size_t kProxyBodyLimit = 8388608;
inline constexpr std::size_t kLongestRange = 100;
inline constexpr std::chrono::milliseconds kEngineConnectTimeout { 2000 };
inline constexpr std::chrono::milliseconds kEngineTotalTimeout { 10000 };
inline constexpr std::array<std::string_view, 7> kAcceptedMediaTypes
    = { "image/jpeg", "image/webp", "video/webm", "image/png", "image/gif", "video/mp4", "video/quicktime" };

// One request to the engine's media endpoint.
struct WorkspaceMediaRequest {
    std::string id = {}; // 64 lower-case hexadecimal digits
    std::string path_suffix = {}; // "" for the item, "/path" for its local-path record
    std::string method = "GET"; // "GET" or "HEAD"
    std::optional<std::string> range = {};
};

struct EngineClientSettings {
    std::chrono::milliseconds connect_timeout = kEngineConnectTimeout;
    // From the start of connecting until the body has been read.
    std::chrono::milliseconds total_timeout = kEngineTotalTimeout;
};

// The engine's answer: status and headers read, the body not yet. Dropped unread, it ends its
// transfer.
class EngineAnswer {
public:
    struct Transfer;
    explicit EngineAnswer(std::shared_ptr<Transfer> transfer);
    EngineAnswer(EngineAnswer&&) noexcept;
    EngineAnswer& operator=(EngineAnswer&&) noexcept;
    ~EngineAnswer();

    [[nodiscard]] int status() const;
    // In the order received, names as the engine wrote them.
    [[nodiscard]] const window_shell::HeaderList& headers() const;
    // The first value of a header, its name compared without regard to case.
    [[nodiscard]] std::optional<std::string> first_header(std::string_view name) const;

private:
    friend std::optional<std::vector<std::uint8_t>> collect_body_capped(EngineAnswer& answer, std::size_t limit);
    void release();
    std::shared_ptr<Transfer> m_transfer;
};

// Sends one request on the process's transfer loop and waits for the status and headers: never through a proxy, no
// redirect followed, the bearer token of the engine connection, the Range when given (at most 100 bytes), and nothing
// else. Every status is handed back. A failure (bad identifier or Range, no connection yet, the
// engine unreachable, a time-out) carries no detail.
[[nodiscard]] std::optional<EngineAnswer> send_workspace_media_request(const WorkspaceMediaRequest& request,
    const EngineClientSettings& settings = {},
    const engine::EngineConnection& connection = engine::engine_connection());

// The whole body, at most `limit` bytes; an announced length over the limit fails before any
// byte is read, and a body that grows past it fails as soon as it does.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> collect_body_capped(EngineAnswer& answer, std::size_t limit);

// The identifier of a request the proxy accepts: GET or HEAD, no query, "kivo-media://localhost"
// or "http(s)://kivo-media.localhost" compared on the raw text, and a path of "/" and 64
// lower-case hexadecimal digits.
[[nodiscard]] std::optional<std::string> parse_workspace_media_request(const window_shell::SchemeRequest& request);

// 404, "Cache-Control: no-store", no body.
[[nodiscard]] window_shell::SchemeResponse workspace_media_not_found();

// Proxies one request on the transfer loop and returns at once; the responder is answered exactly
// once, from the loop's thread, at the latest when the total time-out from this call has passed.
void start_workspace_media(window_shell::SchemeRequest request,
    std::unique_ptr<window_shell::SchemeResponder> responder, const EngineClientSettings& settings = {},
    const engine::EngineConnection& connection = engine::engine_connection());

// The same, waiting for the answer: the responder is answered exactly once before it returns.
void serve_workspace_media(const window_shell::SchemeRequest& request, window_shell::SchemeResponder& responder,
    const EngineClientSettings& settings = {},
    const engine::EngineConnection& connection = engine::engine_connection());

} // namespace kivo::media
