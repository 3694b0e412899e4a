#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/native_window.h"
#include "window_shell/gtk/web_content.h"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <string_view>

// The text of media_playback.js, compiled in by the build.
extern const char kivo_gtk_media_playback_script[];

namespace kivo::window_shell::gtk {

void install_media_playback(NativeWindow& window, WebKitUserContentManager* manager)
{
    // The app's own scheme serves the pages, not media; the registered schemes do.
    nlohmann::json schemes = nlohmann::json::array();
    for (const auto& name : window.app().scheme_names())
        schemes.push_back(name + ":");
    std::string source = kivo_gtk_media_playback_script;
    constexpr std::string_view placeholder = "@KIVO_MEDIA_SCHEMES@";
    if (const auto at = source.find(placeholder); at != std::string::npos)
        source.replace(at, placeholder.size(), schemes.dump());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

}  // namespace kivo::window_shell::gtk
