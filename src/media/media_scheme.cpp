#include "media/media_scheme.h"

namespace kivo::media {

void handle_workspace_media_request(window_shell::App&, window_shell::SchemeRequest request,
                                    std::unique_ptr<window_shell::SchemeResponder> responder)
{
    // FIXME: the proxy to the Workspace engine is not built yet; every request gets the failure
    // answer (404, no-store, empty body), and other webviews get a bare 404.
    if (request.webview_label != "main") {
        responder->respond({404, {}, {}});
        return;
    }
    responder->respond({404, {{"Cache-Control", "no-store"}}, {}});
}

}  // namespace kivo::media
