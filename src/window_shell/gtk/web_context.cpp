#include "platform/files.h"
#include "window_shell/app_assets.h"
#include "window_shell/gtk/body_stream.h"
#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/native_window.h"
#include "window_shell/gtk/web_content.h"
#include "window_shell/invoke_routing.h"

#include <webkit2/webkit2.h>

#include <atomic>
#include <charconv>
#include <exception>
#include <iostream>
#include <map>
#include <set>
#include <strings.h>

namespace kivo::window_shell::gtk {

namespace {

constexpr const char* kWindowKey = "kivo-window";
constexpr const char* kSchemesKey = "kivo-schemes";
// The web storage and cache of the ordinary renderer, under the app's local data folder.
constexpr const char* kDefaultWebviewDataFolder = "webview";

std::shared_ptr<NativeWindow> window_of(WebKitWebView* webview)
{
    if (!webview)
        return nullptr;
    auto* link = static_cast<std::weak_ptr<NativeWindow>*>(g_object_get_data(G_OBJECT(webview), kWindowKey));
    auto window = link ? link->lock() : nullptr;
    if (!window || !window->alive())
        return nullptr;
    return window;
}

void finish_with_error(WebKitURISchemeRequest* request, const std::string& text)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

GInputStream* body_stream(const std::vector<std::uint8_t>& body)
{
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return stream;
}

// One scheme request waiting for its answer. It holds a reference on the request and is created,
// finished and released on the main thread only.
class PendingSchemeRequest {
public:
    PendingSchemeRequest(WebKitURISchemeRequest* request, std::weak_ptr<NativeWindow> window)
        : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)))
        , m_window(std::move(window))
    {
    }
    ~PendingSchemeRequest() { g_object_unref(m_request); }
    PendingSchemeRequest(const PendingSchemeRequest&) = delete;
    PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;

    void finish(const SchemeResponse& answer)
    {
        // A page that is gone has nobody left to read the answer.
        if (!page_alive())
            return;
        GInputStream* stream = body_stream(answer.body);
        finish_with(answer, stream, static_cast<gint64>(answer.body.size()));
        g_object_unref(stream);
    }

    // The status and headers now; WebKit reads the body on the main loop as it arrives.
    void finish_streaming(const SchemeResponse& head, const std::shared_ptr<SchemeBody>& body)
    {
        auto window = m_window.lock();
        if (!window || !window->alive()) {
            body->abandon();
            return;
        }
        gint64 length = -1;
        for (const auto& [name, value] : head.headers) {
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                gint64 announced = 0;
                const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
                if (error == std::errc() && end == value.data() + value.size() && announced >= 0)
                    length = announced;
                break;
            }
        }
        GInputStream* stream = scheme_body_stream(body, window->webview());
        finish_with(head, stream, length);
        g_object_unref(stream);
    }

private:
    [[nodiscard]] bool page_alive() const
    {
        auto window = m_window.lock();
        return window && window->alive();
    }

    void finish_with(const SchemeResponse& answer, GInputStream* stream, gint64 length)
    {
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : answer.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
            if (strcasecmp(name.c_str(), "Content-Type") == 0)
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(m_request, response);
        g_object_unref(response);
    }

    WebKitURISchemeRequest* m_request;
    std::weak_ptr<NativeWindow> m_window;
};

// Answers once from any thread; the answer hops to the main thread. Dropped unanswered, it answers
// 500 with an empty body, so that no request of the page hangs.
class GtkSchemeResponder final : public SchemeResponder {
public:
    GtkSchemeResponder(std::shared_ptr<MainQueue> queue, std::shared_ptr<PendingSchemeRequest> pending)
        : m_queue(std::move(queue))
        , m_pending(std::move(pending))
    {
    }

    ~GtkSchemeResponder() override
    {
        if (!m_answered.exchange(true))
            deliver(SchemeResponse { 500, {}, {} });
    }

    void respond(SchemeResponse response) override
    {
        if (m_answered.exchange(true))
            return;
        deliver(std::move(response));
    }

    [[nodiscard]] bool can_stream() const override { return true; }

    void respond_streaming(SchemeResponse head, std::shared_ptr<SchemeBody> body) override
    {
        if (m_answered.exchange(true)) {
            body->abandon();
            return;
        }
        m_queue->post([pending = std::exchange(m_pending, nullptr), head = std::move(head), body = std::move(body)] {
            pending->finish_streaming(head, body);
        });
    }

private:
    void deliver(SchemeResponse response)
    {
        // The request travels with the work: it must be released on the main thread, not here.
        m_queue->post([pending = std::exchange(m_pending, nullptr), response = std::move(response)] {
            pending->finish(response);
        });
    }

    std::shared_ptr<MainQueue> m_queue;
    std::shared_ptr<PendingSchemeRequest> m_pending;
    std::atomic<bool> m_answered { false };
};

HeaderList request_headers(WebKitURISchemeRequest* request)
{
    return header_list(webkit_uri_scheme_request_get_http_headers(request));
}

void serve_app_page(GtkApp& app, WebKitURISchemeRequest* request)
{
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (!parsed) {
        finish_with_error(request, "not found");
        return;
    }
    const char* host = g_uri_get_host(parsed);
    const std::string path = g_uri_get_path(parsed);
    const bool own_host = host && std::string_view(host) == "localhost";
    g_uri_unref(parsed);
    if (!own_host) {
        finish_with_error(request, "not found");
        return;
    }
    auto asset = serve_app_asset(app.context().assets, path);
    if (!asset) {
        finish_with_error(request, "not found: " + path);
        return;
    }
    GInputStream* stream = body_stream(asset->bytes);
    webkit_uri_scheme_request_finish(
        request, stream, static_cast<gint64>(asset->bytes.size()), asset->content_type.c_str());
    g_object_unref(stream);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer)
{
    WebKitWebView* webview = webkit_uri_scheme_request_get_web_view(request);
    auto window = window_of(webview);
    if (!window) {
        finish_with_error(request, "the page of this request is gone");
        return;
    }
    GtkApp& app = window->app();
    const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    if (scheme == kAppScheme) {
        serve_app_page(app, request);
        return;
    }
    const AsyncSchemeHandler* handler = app.scheme_handler(scheme);
    if (!handler || !*handler) {
        finish_with_error(request, "no handler for " + scheme);
        return;
    }
    SchemeRequest incoming;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    incoming.method = method ? method : "GET";
    incoming.uri = webkit_uri_scheme_request_get_uri(request);
    incoming.headers = request_headers(request);
    incoming.webview_label = window->label();
    auto responder = std::make_unique<GtkSchemeResponder>(
        app.queue(), std::make_shared<PendingSchemeRequest>(request, std::weak_ptr<NativeWindow>(window)));
    try {
        (*handler)(app, std::move(incoming), std::move(responder));
    } catch (const std::exception& error) {
        // The responder went with the call and, dropped, answers 500.
        std::cerr << "kivo: the " << scheme << " handler failed: " << error.what() << '\n';
    }
}

// Secure, so that the pages are a secure context; CORS-enabled, so that ES modules and fetch work.
// Not "local": the engine gives a local scheme's pages an opaque origin, and then even the page's
// own module scripts fail their CORS check.
void register_scheme(WebKitWebContext* context, std::set<std::string>& registered, const std::string& name)
{
    if (!registered.insert(name).second)
        return;
    webkit_web_context_register_uri_scheme(context, name.c_str(), on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

// <video> and <audio> cannot play from a registered scheme (the engine's GStreamer player takes
// only http(s), blob and data URLs); media_playback.js hands them addresses of the media bridge.
// Schemes stay registered on a context for the life of the process; requests find their app
// through the webview, so a later app in the same process reuses the registration.
void register_schemes(WebKitWebContext* context, const std::vector<std::string>& names)
{
    auto* registered = static_cast<std::set<std::string>*>(g_object_get_data(G_OBJECT(context), kSchemesKey));
    if (!registered) {
        registered = new std::set<std::string>();
        g_object_set_data_full(G_OBJECT(context), kSchemesKey, registered,
            [](gpointer data) { delete static_cast<std::set<std::string>*>(data); });
    }
    register_scheme(context, *registered, std::string(kAppScheme));
    for (const auto& name : names)
        register_scheme(context, *registered, name);
}

// One context per data folder for the life of the process: two contexts on one folder would
// fight over its files.
[[nodiscard]] Result<WebKitWebContext*> context_for_folder(const std::filesystem::path& folder)
{
    static auto* contexts = new std::map<std::filesystem::path, WebKitWebContext*>();
    if (auto found = contexts->find(folder); found != contexts->end())
        return found->second;
    if (auto created = platform::create_directories(folder); !created)
        return fail("create the webview data folder " + folder.string() + ": " + created.error().text());
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", folder.c_str(), "base-cache-directory", folder.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    guard_engine_signal();
    contexts->emplace(folder, context);
    return context;
}

} // namespace

Result<WebKitWebContext*> web_context_for(GtkApp& app, const WindowBuilder& builder)
{
    // The web storage of a flavour lives under its identifier's local data folder, never in the
    // engine's default folder named after the executable, which every flavour would share.
    std::filesystem::path folder;
    if (builder.data_directory) {
        folder = *builder.data_directory;
    } else {
        KIVO_ASSIGN_OR_RETURN(const auto local, app.app_local_data_dir());
        folder = local / kDefaultWebviewDataFolder;
    }
    KIVO_ASSIGN_OR_RETURN(WebKitWebContext * context, context_for_folder(folder));
    register_schemes(context, app.scheme_names());
    return context;
}

HeaderList header_list(SoupMessageHeaders* headers)
{
    HeaderList list;
    if (!headers)
        return list;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
        list.emplace_back(name, value);
    return list;
}

void attach_window(WebKitWebView* webview, const std::shared_ptr<NativeWindow>& window)
{
    g_object_set_data_full(G_OBJECT(webview), kWindowKey, new std::weak_ptr<NativeWindow>(window),
        [](gpointer data) { delete static_cast<std::weak_ptr<NativeWindow>*>(data); });
}

} // namespace kivo::window_shell::gtk
