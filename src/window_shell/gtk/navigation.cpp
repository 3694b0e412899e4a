#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/native_window.h"
#include "window_shell/gtk/web_content.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>
#include <string>
#include <string_view>

// The engine does not say which frame a navigation is for. So: a navigation to a local page
// passes; one to a URL that no frame can show (mailto:, tel:, file:, ...) is refused and reported
// at once; one to a URL a frame can show (http, https, ...) passes, because it may be a subframe,
// and a top-frame load of it is stopped when its main resource starts, before anything of it is
// shown; one that fails first leaves no error page in its place. Clicked links of the top frame never get that far: the
// injected script hands them over.

namespace kivo::window_shell::gtk {

namespace {

constexpr std::array kFrameSchemes { "about", "blob", "data", "http", "https" };

std::string_view scheme_of(std::string_view url)
{
    const auto colon = url.find(':');
    return colon == std::string_view::npos ? std::string_view {} : url.substr(0, colon);
}

bool frame_can_show(const GtkApp& app, std::string_view url)
{
    std::string scheme(scheme_of(url));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (std::find(kFrameSchemes.begin(), kFrameSchemes.end(), scheme) != kFrameSchemes.end())
        return true;
    const auto& names = app.scheme_names();
    return std::find(names.begin(), names.end(), scheme) != names.end();
}

std::string request_uri(WebKitURIRequest* request)
{
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    auto& window = *static_cast<NativeWindow*>(data);
    if (!window.alive())
        return FALSE;
    GtkApp& app = window.app();
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const std::string uri = request_uri(webkit_navigation_action_get_request(action));
        if (app.is_local(uri) || frame_can_show(app, uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        app.report_external_navigation(window, uri);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // The page opens no windows of its own; another site goes to the hooks.
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const std::string uri = request_uri(webkit_navigation_action_get_request(action));
        webkit_policy_decision_ignore(decision);
        if (!app.is_local(uri))
            app.report_external_navigation(window, uri);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        // Last line before a foreign page would replace the window's own.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_main_frame_main_resource(response)
            && !app.is_local(request_uri(webkit_response_policy_decision_get_request(response)))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

void on_resource_load_started(
    WebKitWebView* webview, WebKitWebResource* resource, WebKitURIRequest* request, gpointer data)
{
    auto& window = *static_cast<NativeWindow*>(data);
    if (!window.alive() || resource != webkit_web_view_get_main_resource(webview))
        return;
    const std::string uri = request_uri(request);
    if (window.app().is_local(uri))
        return;
    webkit_web_view_stop_loading(webview);
    window.app().report_external_navigation(window, uri);
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data)
{
    auto& window = *static_cast<NativeWindow*>(data);
    if (!window.alive() || event != WEBKIT_LOAD_COMMITTED)
        return;
    const char* uri = webkit_web_view_get_uri(webview);
    if (uri && window.app().is_local(uri))
        return;
    // Every guard above failed to hold (about:blank shows without a resource load): go home.
    std::cerr << "kivo: window " << window.label() << " left its pages for " << (uri ? uri : "(none)") << "; loading "
              << window.page_url() << " again\n";
    webkit_web_view_load_uri(webview, window.page_url().c_str());
}

// A foreign top-frame load can fail (an unreachable host, a refused port) before the stop above
// reaches it; the engine's default answer would load an error page in place of the window's own.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer data)
{
    auto& window = *static_cast<NativeWindow*>(data);
    return window.alive() && failing_uri && !window.app().is_local(failing_uri);
}

// The engine ends a web process it was asked to end only through the API; a window being
// destroyed has let go of its signals before its view goes.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto& window = *static_cast<NativeWindow*>(data);
    if (!window.alive())
        return;
    WebProcessEnd end = WebProcessEnd::Crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT)
        end = WebProcessEnd::ExceededMemoryLimit;
    else if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        end = WebProcessEnd::TerminatedByApi;
    window.app().report_web_process_ended(window, end);
}

} // namespace

void install_navigation_guard(NativeWindow& window, WebKitWebView* webview)
{
    g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
    g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), &window);
    g_signal_connect(webview, "resource-load-started", G_CALLBACK(on_resource_load_started), &window);
    g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), &window);
    g_signal_connect(webview, "load-failed", G_CALLBACK(on_load_failed), &window);
}

} // namespace kivo::window_shell::gtk
