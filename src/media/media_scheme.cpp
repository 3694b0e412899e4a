/*
 * Builds the kivo-media scheme handler: requests from pages other than window "main" get a bare
 * 404 at once, and every other request, with its responder, goes to start_workspace_media.
 */
#include "media/media_scheme.h"

namespace kivo::media {

window_shell::AsyncSchemeHandler make_workspace_media_handler(
    EngineClientSettings settings, const engine::EngineConnection& connection)
{
    // Settings are copied into the closure; the connection is held by reference only.
    return [settings, &connection](window_shell::App&, window_shell::SchemeRequest request,
               std::unique_ptr<window_shell::SchemeResponder> responder) {
        // Only the page of window "main" reaches the engine; the label is compared byte for byte.
        if (request.webview_label != "main") {
            responder->respond({ 404, {}, {} });
            return;
        }
        start_workspace_media(std::move(request), std::move(responder), settings, connection);
    };
}

void handle_workspace_media_request(window_shell::App& app, window_shell::SchemeRequest request,
    std::unique_ptr<window_shell::SchemeResponder> responder)
{
    // Built on the first call and reused by every later one, with default client settings.
    static const auto handler = make_workspace_media_handler({}, engine::engine_connection());
    handler(app, std::move(request), std::move(responder));
}

} // namespace kivo::media
