#pragma once

#include "window_shell/app.h"
#include "window_shell/scheme.h"

#include <memory>
#include <string_view>

namespace kivo::media {

inline constexpr std::string_view kMediaScheme = "kivo-media";

// The kivo-media scheme: every request is answered exactly once.
void handle_workspace_media_request(window_shell::App& app, window_shell::SchemeRequest request,
                                    std::unique_ptr<window_shell::SchemeResponder> responder);

}  // namespace kivo::media
