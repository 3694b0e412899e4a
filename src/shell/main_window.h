#pragma once

#include "support/result.h"
#include "window_shell/app.h"

#include <memory>
#include <string_view>

namespace kivo::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kSoftwareRendererFolder = "webview2-software-renderer";
// The WebView2 text is carried as it stands; the Linux backends read its "--disable-gpu".
inline constexpr std::string_view kSoftwareRendererArguments
    = "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-gpu";

enum class RendererMode { Hardware, Software };

// Creates window "main" from its declaration; it is not shown, moved or focused here.
[[nodiscard]] Result<std::shared_ptr<window_shell::Window>> create_main_window(
    window_shell::App& app, RendererMode mode);

} // namespace kivo::shell
