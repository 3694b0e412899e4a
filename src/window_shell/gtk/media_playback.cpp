#include "support/secret.h"
#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/media_bridge.h"
#include "window_shell/gtk/native_window.h"
#include "window_shell/gtk/web_content.h"

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <string_view>

// The text of media_playback.js, compiled in by the build.
extern const char kivo_gtk_media_playback_script[];

namespace kivo::window_shell::gtk {

namespace {

constexpr const char* kBridgeChannel = "kivoMediaBridge";

// The page's script asks for the bridge's address of its window when a media element first needs it.
gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& window = *static_cast<NativeWindow*>(data);
    char* offered = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    // Only the top frame's injected script knows the window's token.
    const bool from_top_frame = offered && support::secrets_equal(offered, window.call_token());
    g_free(offered);
    if (!window.alive() || !from_top_frame) {
        webkit_script_message_reply_return_error_message(reply, "refused");
        return TRUE;
    }
    auto address = window.app().media_bridge().address_for(window.shared_from_this());
    if (!address) {
        webkit_script_message_reply_return_error_message(reply, address.error().c_str());
        return TRUE;
    }
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), address->c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

} // namespace

void install_media_playback(NativeWindow& window, WebKitUserContentManager* manager)
{
    // The app's own scheme serves the pages, not media; the registered schemes do.
    nlohmann::json schemes = nlohmann::json::array();
    for (const auto& name : window.app().scheme_names())
        schemes.push_back(name + ":");
    std::string source = kivo_gtk_media_playback_script;
    replace_placeholder(source, "@KIVO_MEDIA_SCHEMES@", schemes.dump());
    replace_placeholder(source, "@KIVO_CALL_TOKEN@", window.call_token());
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_signal_connect(
        manager, "script-message-with-reply-received::kivoMediaBridge", G_CALLBACK(on_bridge_message), &window);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kBridgeChannel, nullptr);
}

} // namespace kivo::window_shell::gtk
