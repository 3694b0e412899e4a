#include "window_shell/gtk/media_bridge.h"

#include "support/secret.h"

#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/native_window.h"
#include "window_shell/gtk/web_content.h"

#include <libsoup/soup.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <strings.h>

namespace kivo::window_shell::gtk {

namespace {

constexpr std::size_t kCapabilityLength = 64;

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

} // namespace

std::optional<ByteSpan> byte_span(std::string_view range)
{
    constexpr std::string_view kUnit = "bytes=";
    if (!range.starts_with(kUnit))
        return std::nullopt;
    const std::string_view spec = range.substr(kUnit.size());
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos)
        return std::nullopt;
    const auto first = number(spec.substr(0, dash));
    if (!first)
        return std::nullopt;
    ByteSpan span { *first, std::nullopt };
    if (dash + 1 < spec.size()) {
        span.last = number(spec.substr(dash + 1));
        if (!span.last || *span.last < *first)
            return std::nullopt;
    }
    return span;
}

std::optional<ContentRange> parse_content_range(std::string_view text)
{
    if (!text.starts_with("bytes "))
        return std::nullopt;
    text.remove_prefix(6);
    const auto dash = text.find('-');
    const auto slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
        return std::nullopt;
    const auto first = number(text.substr(0, dash));
    const auto last = number(text.substr(dash + 1, slash - dash - 1));
    const auto total = number(text.substr(slash + 1));
    if (!first || !last || !total || *last < *first || *last >= *total)
        return std::nullopt;
    return ContentRange { *first, *last, *total };
}

std::string piece_range(std::uint64_t first, std::optional<std::uint64_t> last)
{
    const std::uint64_t widest = first + (kBridgeLongestAnswer - 1);
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last ? std::min(*last, widest) : widest);
}

std::optional<BridgePlan> plan_bridge_request(std::string_view method, const char* host, std::string_view bridge_host,
    const char* path, const char* query, const HeaderList& headers)
{
    // Only the exact address answers: a page of another name that resolves here (DNS rebinding)
    // sends another Host.
    if ((method != "GET" && method != "HEAD") || !host || bridge_host != host || !path)
        return std::nullopt;
    std::string_view rest(path);
    if (!rest.starts_with('/') || rest.size() < 1 + kCapabilityLength + 1 || rest[1 + kCapabilityLength] != '/')
        return std::nullopt;
    BridgePlan plan;
    plan.capability = std::string(rest.substr(1, kCapabilityLength));
    rest.remove_prefix(1 + kCapabilityLength + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    plan.scheme = std::string(rest.substr(0, slash));
    plan.request.method = std::string(method);
    plan.request.uri = plan.scheme + "://" + std::string(rest.substr(slash + 1));
    // A query stays part of what is judged, as it would be on the scheme itself.
    if (query)
        plan.request.uri += std::string("?") + query;
    std::optional<std::string> range;
    for (const auto& [name, value] : headers) {
        // The bridge asks for the Range itself, piece by piece.
        if (strcasecmp(name.c_str(), "Range") == 0) {
            if (!range)
                range = value;
            continue;
        }
        plan.request.headers.emplace_back(name, value);
    }
    const auto span = range ? byte_span(*range) : std::optional<ByteSpan>(ByteSpan {});
    plan.pieces = method == "GET" && span && span->first <= kBridgeLastPieceStart;
    plan.asked_range = range.has_value();
    if (plan.pieces)
        plan.span = *span;
    else if (range)
        plan.request.headers.emplace_back("Range", *range);
    return plan;
}

namespace {

// The first "Content-Range" of an answer, read.
std::optional<ContentRange> content_range(const HeaderList& headers)
{
    for (const auto& [name, value] : headers) {
        if (strcasecmp(name.c_str(), "Content-Range") == 0)
            return parse_content_range(value);
    }
    return std::nullopt;
}

GBytes* owned_bytes(std::vector<std::uint8_t> body)
{
    auto* kept = new std::vector<std::uint8_t>(std::move(body));
    return g_bytes_new_with_free_func(
        kept->data(), kept->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, kept);
}

// One player request on the bridge, answered from one or more requests to the scheme's handler:
// the answer to a Range longer than the handler gives at once is streamed piece by piece, each
// piece asked for when the one before has been written, so no more than one piece is held.
// Created, advanced and released on the main thread; the message stays paused while it waits.
class BridgeStream : public std::enable_shared_from_this<BridgeStream> {
public:
    BridgeStream(GtkApp& app, const AsyncSchemeHandler& handler, SoupServer* server, SoupServerMessage* message,
        SchemeRequest request, ByteSpan span, bool asked_range, bool pieces)
        : m_app(app)
        , m_handler(handler)
        , m_server(SOUP_SERVER(g_object_ref(server)))
        , m_message(SOUP_SERVER_MESSAGE(g_object_ref(message)))
        , m_request(std::move(request))
        , m_span(span)
        , m_asked_range(asked_range)
        , m_pieces(pieces)
    {
    }
    ~BridgeStream()
    {
        for (const gulong handler : m_signals)
            g_signal_handler_disconnect(m_message, handler);
        g_object_unref(m_message);
        g_object_unref(m_server);
    }
    BridgeStream(const BridgeStream&) = delete;
    BridgeStream& operator=(const BridgeStream&) = delete;

    void start()
    {
        soup_server_message_pause(m_message);
        // The stream keeps itself alive until the message is done with.
        m_self = shared_from_this();
        m_signals.push_back(g_signal_connect(m_message, "finished",
            G_CALLBACK(+[](SoupServerMessage*, gpointer data) { static_cast<BridgeStream*>(data)->on_finished(); }),
            this));
        ask(m_span.first, m_span.last ? std::optional<std::uint64_t>(*m_span.last) : std::nullopt);
    }

    void piece_answered(SchemeResponse answer)
    {
        if (m_done)
            return;
        if (!m_streaming)
            first_piece(std::move(answer));
        else
            next_piece(std::move(answer));
    }

private:
    // Asks the handler for the bytes from `first`, at most one piece of them.
    void ask(std::uint64_t first, std::optional<std::uint64_t> last)
    {
        SchemeRequest piece = m_request;
        if (m_pieces)
            piece.headers.emplace_back("Range", piece_range(first, last));
        m_asked = first;
        class PieceResponder final : public SchemeResponder {
        public:
            PieceResponder(std::shared_ptr<MainQueue> queue, std::weak_ptr<BridgeStream> stream)
                : m_queue(std::move(queue))
                , m_stream(std::move(stream))
            {
            }
            ~PieceResponder() override
            {
                if (!m_answered.exchange(true))
                    deliver(SchemeResponse { 404, { { "Cache-Control", "no-store" } }, {} });
            }
            void respond(SchemeResponse response) override
            {
                if (!m_answered.exchange(true))
                    deliver(std::move(response));
            }

        private:
            void deliver(SchemeResponse response)
            {
                m_queue->post([stream = m_stream, response = std::move(response)]() mutable {
                    if (auto alive = stream.lock())
                        alive->piece_answered(std::move(response));
                });
            }
            std::shared_ptr<MainQueue> m_queue;
            std::weak_ptr<BridgeStream> m_stream;
            std::atomic<bool> m_answered { false };
        };
        m_handler(m_app, std::move(piece), std::make_unique<PieceResponder>(m_app.queue(), weak_from_this()));
    }

    void first_piece(SchemeResponse answer)
    {
        const auto range = content_range(answer.headers);
        const bool partial = answer.status == 206 && range && range->first == m_span.first
            && range->last - range->first + 1 == answer.body.size();
        const std::uint64_t end = partial ? std::min(m_span.last.value_or(range->total - 1), range->total - 1) : 0;
        if (!m_pieces || !partial || (range->last == end && m_asked_range)) {
            // Whole in one piece, or refused: handed on as it stands.
            respond_whole(std::move(answer));
            return;
        }
        if (range->last == end && range->first == 0 && end + 1 == range->total) {
            // The player asked for the whole item, and it came in one piece: an ordinary 200.
            std::erase_if(answer.headers,
                [](const auto& header) { return strcasecmp(header.first.c_str(), "Content-Range") == 0; });
            answer.status = 200;
            respond_whole(std::move(answer));
            return;
        }
        m_streaming = true;
        m_end = end;
        m_next = range->last + 1;
        soup_server_message_set_status(m_message, m_asked_range ? 206 : 200, nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(m_message);
        for (const auto& [name, value] : answer.headers) {
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                soup_message_headers_set_content_length(headers, static_cast<goffset>(m_end - m_span.first + 1));
                continue;
            }
            if (strcasecmp(name.c_str(), "Content-Range") == 0) {
                if (m_asked_range)
                    soup_message_headers_append(headers, "Content-Range",
                        ("bytes " + std::to_string(m_span.first) + "-" + std::to_string(m_end) + "/"
                            + std::to_string(range->total))
                            .c_str());
                continue;
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        SoupMessageBody* body = soup_server_message_get_response_body(m_message);
        // Written pieces are let go at once.
        soup_message_body_set_accumulate(body, FALSE);
        m_signals.push_back(g_signal_connect(m_message, "wrote-chunk",
            G_CALLBACK(+[](SoupServerMessage*, gpointer data) { static_cast<BridgeStream*>(data)->on_wrote_chunk(); }),
            this));
        append(std::move(answer.body));
    }

    void next_piece(SchemeResponse answer)
    {
        const auto range = content_range(answer.headers);
        if (answer.status != 206 || !range || range->first != m_asked || range->last > m_end
            || range->last - range->first + 1 != answer.body.size() || answer.body.empty()) {
            // The status is out already: the player learns of the failure from a cut-off answer.
            abort();
            return;
        }
        m_next = range->last + 1;
        append(std::move(answer.body));
    }

    void append(std::vector<std::uint8_t> piece)
    {
        SoupMessageBody* body = soup_server_message_get_response_body(m_message);
        GBytes* bytes = owned_bytes(std::move(piece));
        soup_message_body_append_bytes(body, bytes);
        g_bytes_unref(bytes);
        if (m_next > m_end)
            soup_message_body_complete(body);
        soup_server_message_unpause(m_message);
    }

    void on_wrote_chunk()
    {
        if (m_done || m_next > m_end)
            return;
        soup_server_message_pause(m_message);
        ask(m_next, m_end);
    }

    void respond_whole(SchemeResponse answer)
    {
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
            GBytes* bytes = owned_bytes(std::move(answer.body));
            soup_message_body_append_bytes(soup_server_message_get_response_body(m_message), bytes);
            g_bytes_unref(bytes);
        }
        m_next = 1;
        m_end = 0;
        soup_server_message_unpause(m_message);
    }

    void abort()
    {
        m_done = true;
        if (GIOStream* connection = soup_server_message_steal_connection(m_message)) {
            g_io_stream_close(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        release_soon();
    }

    void on_finished()
    {
        m_done = true;
        release_soon();
    }

    // Not from inside a signal of the message it holds.
    void release_soon()
    {
        if (auto self = std::exchange(m_self, nullptr))
            m_app.queue()->post([self] {});
    }

    GtkApp& m_app;
    const AsyncSchemeHandler& m_handler;
    SoupServer* m_server;
    SoupServerMessage* m_message;
    SchemeRequest m_request;
    ByteSpan m_span;
    bool m_asked_range;
    bool m_pieces;
    bool m_streaming = false;
    bool m_done = false;
    std::uint64_t m_asked = 0;
    std::uint64_t m_next = 0;
    std::uint64_t m_end = 0;
    std::vector<gulong> m_signals;
    std::shared_ptr<BridgeStream> m_self;
};

} // namespace

MediaBridge::MediaBridge(GtkApp& app)
    : m_app(app)
{
}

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
    soup_server_add_handler(server, nullptr, &MediaBridge::on_request, this, nullptr);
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
    m_grants.push_back({ support::random_hex_secret(kCapabilityLength), window });
    return "http://" + m_host + "/" + m_grants.back().capability + "/";
}

std::shared_ptr<NativeWindow> MediaBridge::window_for(std::string_view capability)
{
    std::shared_ptr<NativeWindow> found;
    // Every grant is compared, so the time taken says nothing about which one came close.
    for (const auto& grant : m_grants) {
        const bool same = support::secrets_equal(capability, grant.capability);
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
    SoupMessageHeaders* request_headers = soup_server_message_get_request_headers(message);
    const HeaderList headers = header_list(request_headers);
    GUri* uri = soup_server_message_get_uri(message);
    auto plan = plan_bridge_request(soup_server_message_get_method(message),
        soup_message_headers_get_one(request_headers, "Host"), m_host, path, uri ? g_uri_get_query(uri) : nullptr,
        headers);
    if (!plan) {
        answer_not_found(message);
        return;
    }
    auto window = window_for(plan->capability);
    const AsyncSchemeHandler* handler = window ? m_app.scheme_handler(plan->scheme) : nullptr;
    if (!handler || !*handler) {
        answer_not_found(message);
        return;
    }
    plan->request.webview_label = window->label();
    auto stream = std::make_shared<BridgeStream>(
        m_app, *handler, m_server, message, std::move(plan->request), plan->span, plan->asked_range, plan->pieces);
    stream->start();
}

} // namespace kivo::window_shell::gtk
