#include "media/media_scheme.h"

#include "media/media_proxy.h"
#include "media/media_workers.h"

namespace kivo::media {

void handle_workspace_media_request(
    window_shell::App&, window_shell::SchemeRequest request, std::unique_ptr<window_shell::SchemeResponder> responder)
{
    // Only the page of window "main" reaches the engine; the label is compared byte for byte.
    if (request.webview_label != "main") {
        responder->respond({ 404, {}, {} });
        return;
    }
    // The work may take up to the engine's total time-out: it never runs on the calling thread.
    auto task
        = std::make_shared<std::pair<window_shell::SchemeRequest, std::unique_ptr<window_shell::SchemeResponder>>>(
            std::move(request), std::move(responder));
    run_on_media_worker([task] { serve_workspace_media(task->first, *task->second); });
}

} // namespace kivo::media
