#pragma once

#include "engine/engine_connection.h"
#include "media/media_proxy.h"
#include "window_shell/app.h"
#include "window_shell/scheme.h"

#include <memory>
#include <string_view>

namespace kivo::media {

inline constexpr std::string_view kMediaScheme = "kivo-media";

// The kivo-media scheme handler, called on the thread that delivers scheme requests; it never
// blocks it. A webview other than "main" gets a bare 404 at once and never reaches the engine;
// every other request is proxied to the Workspace engine of the process's EngineConnection on the
// transfer loop. Every request is answered exactly once.
void handle_workspace_media_request(window_shell::App& app, window_shell::SchemeRequest request,
    std::unique_ptr<window_shell::SchemeResponder> responder);

// The same handler with client settings and an engine connection of the caller's; the connection
// must outlive the handler.
[[nodiscard]] window_shell::AsyncSchemeHandler make_workspace_media_handler(
    EngineClientSettings settings, const engine::EngineConnection& connection);

} // namespace kivo::media
