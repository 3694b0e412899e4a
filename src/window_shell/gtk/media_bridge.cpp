#include "window_shell/gtk/media_bridge.h"

#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/native_window.h"

#include <libsoup/soup.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <random>
#include <strings.h>

namespace kivo::window_shell::gtk {

namespace {

constexpr std::size_t kCapabilityLength = 64;

std::string random_capability()
{
    std::random_device device;
    std::string capability;
    for (std::size_t i = 0; i < kCapabilityLength / 8; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        capability += part;
    }
    return capability;
}

// Takes as long for every offered text of the right length, wherever it differs.
bool same_secret(std::string_view offered, std::string_view expected)
{
    if (offered.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < offered.size(); ++i)
        difference |= static_cast<unsigned char>(offered[i] ^ expected[i]);
    return difference == 0;
}

void answer_not_found(SoupServerMessage* message)
{
    soup_server_message_set_status(message, 404, nullptr);
    soup_message_headers_append(soup_server_message_get_response_headers(message), "Cache-Control", "no-store");
}

std::optional<std::uint64_t> number(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// One bridged request waiting for its scheme's answer; created, finished and released on the main
// thread. The message stays paused until then.
class PendingBridgeRequest {
public:
    PendingBridgeRequest(SoupServer* server, SoupServerMessage* message)
        : m_server(SOUP_SERVER(g_object_ref(server))), m_message(SOUP_SERVER_MESSAGE(g_object_ref(message)))
    {
        soup_server_message_pause(m_message);
        m_finished_handler = g_signal_connect(m_message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                                                  *static_cast<bool*>(data) = true;
                                              }),
                                              m_gone.get());
    }
    ~PendingBridgeRequest()
    {
        g_signal_handler_disconnect(m_message, m_finished_handler);
        g_object_unref(m_message);
        g_object_unref(m_server);
    }
    PendingBridgeRequest(const PendingBridgeRequest&) = delete;
    PendingBridgeRequest& operator=(const PendingBridgeRequest&) = delete;

    void finish(SchemeResponse answer)
    {
        // The player went away (a seek, say): nobody is left to read the answer.
        if (*m_gone)
            return;
        soup_server_message_set_status(m_message, static_cast<guint>(answer.status), nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(m_message);
        for (const auto& [name, value] : answer.headers) {
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                // The server writes the length itself; for HEAD it is the item's, for GET the body's.
                if (const auto length = number(value))
                    soup_message_headers_set_content_length(headers, static_cast<goffset>(*length));
                continue;
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        if (!answer.body.empty()) {
            auto* kept = new std::vector<std::uint8_t>(std::move(answer.body));
            GBytes* bytes = g_bytes_new_with_free_func(kept->data(), kept->size(),
                                                       [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
                                                       kept);
            soup_message_body_append_bytes(soup_server_message_get_response_body(m_message), bytes);
            g_bytes_unref(bytes);
        }
        soup_server_message_unpause(m_message);
    }

private:
    SoupServer* m_server;
    SoupServerMessage* m_message;
    std::unique_ptr<bool> m_gone = std::make_unique<bool>(false);
    gulong m_finished_handler = 0;
};

// Answers once from any thread; the answer hops to the main thread. Dropped unanswered, it answers
// 404, so that no request of the player hangs.
class BridgeResponder final : public SchemeResponder {
public:
    BridgeResponder(std::shared_ptr<MainQueue> queue, std::shared_ptr<PendingBridgeRequest> pending)
        : m_queue(std::move(queue)), m_pending(std::move(pending))
    {
    }
    ~BridgeResponder() override
    {
        if (!m_answered.exchange(true))
            deliver(SchemeResponse{404, {{"Cache-Control", "no-store"}}, {}});
    }
    void respond(SchemeResponse response) override
    {
        if (m_answered.exchange(true))
            return;
        deliver(std::move(response));
    }

private:
    void deliver(SchemeResponse response)
    {
        m_queue->post([pending = std::exchange(m_pending, nullptr), response = std::move(response)]() mutable {
            pending->finish(std::move(response));
        });
    }

    std::shared_ptr<MainQueue> m_queue;
    std::shared_ptr<PendingBridgeRequest> m_pending;
    std::atomic<bool> m_answered{false};
};

}  // namespace

std::string narrowed_range(std::string_view range, std::uint64_t longest)
{
    const std::string original(range);
    constexpr std::string_view kUnit = "bytes=";
    if (!range.starts_with(kUnit) || longest == 0)
        return original;
    const std::string_view spec = range.substr(kUnit.size());
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos)
        return original;
    const auto first = number(spec.substr(0, dash));
    if (!first)
        return original;  // a suffix range ("bytes=-N") or something else: as it stands
    const std::string_view last_text = spec.substr(dash + 1);
    const std::uint64_t widest = *first + (longest - 1);
    if (!last_text.empty()) {
        const auto last = number(last_text);
        if (!last || *last < *first || *last <= widest)
            return original;
    }
    return std::string(kUnit) + std::to_string(*first) + "-" + std::to_string(widest);
}

MediaBridge::MediaBridge(GtkApp& app) : m_app(app) {}

MediaBridge::~MediaBridge()
{
    close();
}

Status MediaBridge::open()
{
    if (m_server)
        return {};
    SoupServer* server = soup_server_new(nullptr, nullptr);
    if (!server)
        return fail("the media bridge cannot be made");
    GError* error = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
    const gboolean listening = soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    if (!listening) {
        std::string text = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        g_object_unref(server);
        return fail("the media bridge cannot listen on 127.0.0.1: " + text);
    }
    GSList* uris = soup_server_get_uris(server);
    const int port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (port <= 0 || port > 65535) {
        g_object_unref(server);
        return fail("the media bridge has no port");
    }
    soup_server_add_handler(server, nullptr, &MediaBridge::on_request, this,
                            nullptr);
    m_server = server;
    m_port = static_cast<std::uint16_t>(port);
    m_host = "127.0.0.1:" + std::to_string(port);
    return {};
}

void MediaBridge::close()
{
    m_closed = true;
    m_grants.clear();
    if (!m_server)
        return;
    soup_server_remove_handler(m_server, nullptr);
    soup_server_disconnect(m_server);
    g_object_unref(m_server);
    m_server = nullptr;
}

Result<std::string> MediaBridge::address_for(const std::shared_ptr<NativeWindow>& window)
{
    if (m_closed)
        return fail("the media bridge is closed");
    KIVO_TRY(open());
    std::erase_if(m_grants, [](const Grant& grant) { return grant.window.expired(); });
    for (const auto& grant : m_grants)
        if (grant.window.lock() == window)
            return "http://" + m_host + "/" + grant.capability + "/";
    m_grants.push_back({random_capability(), window});
    return "http://" + m_host + "/" + m_grants.back().capability + "/";
}

std::shared_ptr<NativeWindow> MediaBridge::window_for(std::string_view capability)
{
    std::shared_ptr<NativeWindow> found;
    // Every grant is compared, so the time taken says nothing about which one came close.
    for (const auto& grant : m_grants) {
        const bool same = same_secret(capability, grant.capability);
        if (same && !found)
            found = grant.window.lock();
    }
    if (found && !found->alive())
        return nullptr;
    return found;
}

void MediaBridge::on_request(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, void* data)
{
    auto& bridge = *static_cast<MediaBridge*>(data);
    try {
        bridge.handle(message, path);
    } catch (const std::exception& error) {
        std::cerr << "kivo: the media bridge failed: " << error.what() << '\n';
        answer_not_found(message);
    }
}

void MediaBridge::handle(SoupServerMessage* message, const char* path)
{
    const std::string method = soup_server_message_get_method(message);
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(message);
    const char* host = soup_message_headers_get_one(request_headers, "Host");
    // Only the exact address answers: a page of another name that resolves here (DNS rebinding)
    // sends another Host.
    if ((method != "GET" && method != "HEAD") || !host || m_host != host || !path) {
        answer_not_found(message);
        return;
    }
    std::string_view rest(path);
    if (!rest.starts_with('/') || rest.size() < 1 + kCapabilityLength + 1 || rest[1 + kCapabilityLength] != '/') {
        answer_not_found(message);
        return;
    }
    auto window = window_for(rest.substr(1, kCapabilityLength));
    rest.remove_prefix(1 + kCapabilityLength + 1);
    const auto slash = rest.find('/');
    if (!window || slash == std::string_view::npos) {
        answer_not_found(message);
        return;
    }
    const std::string scheme(rest.substr(0, slash));
    const AsyncSchemeHandler* handler = m_app.scheme_handler(scheme);
    if (!handler || !*handler) {
        answer_not_found(message);
        return;
    }
    SchemeRequest incoming;
    incoming.method = method;
    incoming.uri = scheme + "://" + std::string(rest.substr(slash + 1));
    // A query stays part of what is judged, as it would be on the scheme itself.
    if (GUri* uri = soup_server_message_get_uri(message); uri && g_uri_get_query(uri))
        incoming.uri += std::string("?") + g_uri_get_query(uri);
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, request_headers);
    const char* name = nullptr;
    const char* value = nullptr;
    bool range_seen = false;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        if (strcasecmp(name, "Range") == 0 && !range_seen) {
            range_seen = true;
            incoming.headers.emplace_back(name, narrowed_range(value));
            continue;
        }
        incoming.headers.emplace_back(name, value);
    }
    incoming.webview_label = window->label();
    auto responder = std::make_unique<BridgeResponder>(m_app.queue(),
                                                       std::make_shared<PendingBridgeRequest>(m_server, message));
    (*handler)(m_app, std::move(incoming), std::move(responder));
}

}  // namespace kivo::window_shell::gtk
