// The yardstick for Kivo Desktop's start-up and command round trip: the least a WebKitGTK program
// must do to show the same page from a custom scheme and answer its script messages.

#include "context/generated_assets.h"
#include "window_shell/app_assets.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

// The injected invoke sends JSON of the command and its arguments and parses the reply as JSON, so
// every reply string must itself be valid JSON.
constexpr const char* kScript = R"js(
window.kivo = { invoke(command, args = {}) {
  return window.webkit.messageHandlers.kivo.postMessage(JSON.stringify({ command, args })).then((a) => JSON.parse(a));
} };
)js";

// One fixed answer, the quoted HOME value, returned to every message whatever command it names.
std::string g_answer;

void serve(WebKitURISchemeRequest* request, gpointer)
{
    // The static local builds the asset table once, on the first request.
    static const auto table = kivo::generated::embedded_asset_table();
    auto served = kivo::window_shell::serve_app_asset(table, webkit_uri_scheme_request_get_path(request));
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the bytes, so the stream does not depend on `served` once this function
    // returns; the request keeps its own reference to the stream after finishing.
    GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(
        request, stream, static_cast<gint64>(served->bytes.size()), served->content_type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Ignores the message content and returns the same string; TRUE tells WebKit the message was
// handled and answered.
gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer)
{
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), g_answer.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    const char* home = std::getenv("HOME");
    g_answer = "\"" + std::string(home ? home : "") + "\"";

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "kivo", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "kivo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(context), "kivo");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "kivo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::kivo", G_CALLBACK(on_message), nullptr);
    // Injected into the top frame at document start, so window.kivo exists before any page script
    // runs.
    WebKitUserScript* script = webkit_user_script_new(
        kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1100, 760);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Closing the window ends gtk_main, so main returns.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kivo://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
