#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/native_window.h"

#include "support/utf8.h"

#include <webkit2/webkit2.h>

// The text of shell_event.js, compiled in by the build.
extern const char kivo_gtk_shell_event_script[];

namespace kivo::window_shell::gtk {

Status NativeWindow::emit_shell_event_impl(std::string_view name, const nlohmann::json& payload)
{
    // Only the app's own pages hear the shell; a page elsewhere gets nothing.
    const char* uri = webkit_web_view_get_uri(m_webview);
    if (!uri || !m_app->is_local(uri))
        return {};
    // GVariant strings must be UTF-8; the replacing dump makes the payload so.
    const std::string event_name = support::to_lossy_utf8(name);
    const std::string payload_text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "name", g_variant_new_string(event_name.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload", g_variant_new_string(payload_text.c_str()));
    webkit_web_view_call_async_javascript_function(m_webview, kivo_gtk_shell_event_script, -1,
        g_variant_builder_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
}

} // namespace kivo::window_shell::gtk
