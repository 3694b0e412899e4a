#pragma once

#include "support/result.h"
#include "window_shell/scheme.h"
#include "window_shell/window_builder.h"

#include <memory>
#include <string>
#include <string_view>

struct _WebKitWebContext;
struct _WebKitWebView;
struct _WebKitUserContentManager;
struct _SoupMessageHeaders;

namespace kivo::window_shell::gtk {

class GtkApp;
class NativeWindow;

// The web context a window's webview runs in: the shared default one, or, when the builder names a
// data folder, one of its own whose website data and cache live there (created when missing). The
// app's scheme and the registered schemes are registered on it once.
[[nodiscard]] Result<_WebKitWebContext*> web_context_for(GtkApp& app, const WindowBuilder& builder);

// Ties a webview to its window, so that scheme requests find their app; the link is weak.
void attach_window(_WebKitWebView* webview, const std::shared_ptr<NativeWindow>& window);

// Every header of a request, in order; none when there are no headers.
[[nodiscard]] HeaderList header_list(_SoupMessageHeaders* headers);

// Puts `value` in the place of the first `placeholder` of an injected script's text.
inline void replace_placeholder(std::string& script, std::string_view placeholder, std::string_view value)
{
    if (const auto at = script.find(placeholder); at != std::string::npos)
        script.replace(at, placeholder.size(), value);
}

// The front-end call channel: the injected script (top frame only) and the message handler.
void install_call_channel(NativeWindow& window, _WebKitUserContentManager* manager);

// The engine's media player reads no custom scheme: media of the registered schemes reach their
// elements through the app's loopback media bridge (injected script, top frame only).
void install_media_playback(NativeWindow& window, _WebKitUserContentManager* manager);

// Files dropped onto the webview from other programs go to the page as the shell event "drop"
// with their local paths, instead of through the engine (whose File objects carry no path).
void install_drop_target(NativeWindow& window, _WebKitWebView* webview);

// Keeps the window on its own pages; navigations elsewhere go to the plug-ins' hooks.
void install_navigation_guard(NativeWindow& window, _WebKitWebView* webview);

} // namespace kivo::window_shell::gtk
