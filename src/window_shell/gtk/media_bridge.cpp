#include "window_shell/gtk/media_bridge.h"

#include "support/secret.h"

#include "window_shell/gtk/gtk_app.h"
#include "window_shell/gtk/native_window.h"
#include "window_shell/gtk/web_content.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <strings.h>

namespace kivo::window_shell::gtk {

namespace {

constexpr std::size_t kCapabilityLength = 64;
// The largest length the server can announce (a goffset).
constexpr std::uint64_t kLargestLength = INT64_MAX;

// An answer that is done lets its connection go: nothing the player left behind holds it.
void close_when_done(SoupServerMessage* message)
{
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Connection", "close");
}

void answer_not_found(SoupServerMessage* message)
{
    soup_server_message_set_status(message, 404, nullptr);
    soup_message_headers_append(soup_server_message_get_response_headers(message), "Cache-Control", "no-store");
    close_when_done(message);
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
    const auto first = support::parse_decimal(spec.substr(0, dash));
    if (!first)
        return std::nullopt;
    ByteSpan span { *first, std::nullopt };
    if (dash + 1 < spec.size()) {
        span.last = support::parse_decimal(spec.substr(dash + 1));
        if (!span.last || *span.last < *first)
            return std::nullopt;
    }
    return span;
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
    if (plan.pieces) {
        plan.span = *span;
        // The handler still judges the player's own Range, before any piece of it is asked for.
        plan.request.whole_range = range;
    } else if (range) {
        plan.request.headers.emplace_back("Range", *range);
    }
    return plan;
}

namespace {

// The most one read takes from a piece that arrives: the largest chunk handed to the server.
constexpr std::size_t kBridgeChunk = 256 * 1024;

SchemeResponse piece_not_found()
{
    return SchemeResponse { 404, { { "Cache-Control", "no-store" } }, {} };
}

// The first "Content-Range" of an answer, read.
std::optional<ContentRange> content_range(const HeaderList& headers)
{
    for (const auto& [name, value] : headers) {
        if (strcasecmp(name.c_str(), "Content-Range") == 0)
            return parse_content_range(value);
    }
    return std::nullopt;
}

bool has_content_range(const HeaderList& headers)
{
    return std::ranges::any_of(
        headers, [](const auto& header) { return strcasecmp(header.first.c_str(), "Content-Range") == 0; });
}

// The body length an answer announces: its last readable "Content-Length", as the server would send it.
std::optional<std::uint64_t> announced_length(const HeaderList& headers)
{
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            if (const auto read = support::parse_decimal(value))
                length = read;
        }
    }
    return length;
}

GBytes* owned_bytes(std::vector<std::uint8_t> body)
{
    auto* kept = new std::vector<std::uint8_t>(std::move(body));
    return g_bytes_new_with_free_func(
        kept->data(), kept->size(), [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, kept);
}

class BridgeStream;

// Hands the handler's answer for one piece to its stream on the main thread, once: whole, or as its
// bytes arrive when `streams` says so.
class PieceResponder final : public SchemeResponder {
public:
    enum class Streams { Yes, No };
    PieceResponder(std::shared_ptr<MainQueue> queue, std::weak_ptr<BridgeStream> stream, Streams streams)
        : m_queue(std::move(queue))
        , m_stream(std::move(stream))
        , m_streams(streams)
    {
    }
    ~PieceResponder() override
    {
        if (!m_answered.exchange(true))
            deliver(piece_not_found());
    }
    void respond(SchemeResponse response) override
    {
        if (!m_answered.exchange(true))
            deliver(std::move(response));
    }
    [[nodiscard]] bool can_stream() const override { return m_streams == Streams::Yes; }
    void respond_streaming(SchemeResponse head, std::shared_ptr<SchemeBody> body) override;

private:
    void deliver(SchemeResponse response);
    std::shared_ptr<MainQueue> m_queue;
    std::weak_ptr<BridgeStream> m_stream;
    Streams m_streams;
    std::atomic<bool> m_answered { false };
};

// One player request on the bridge, answered from one or more requests to the scheme's handler:
// the answer to a Range longer than the handler gives at once is streamed piece by piece, each
// piece asked for once the one before has arrived whole and been written. A piece of announced
// length is read as fast as it arrives and handed to the server chunk by chunk, so its transfer
// never waits for the player: what the player has not taken yet waits in the server's unwritten
// chunks, at most one piece. Any other piece is collected whole first. Created, advanced and
// released on the main thread; the message stays paused while it waits.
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
        drop_body();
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
        m_signals.push_back(g_signal_connect(m_message, "wrote-chunk",
            G_CALLBACK(+[](SoupServerMessage*, gpointer data) { static_cast<BridgeStream*>(data)->on_wrote_chunk(); }),
            this));
        ask(m_span.first, m_span.last ? std::optional<std::uint64_t>(*m_span.last) : std::nullopt);
    }

    void piece_answered(SchemeResponse answer)
    {
        if (m_done)
            return;
        if (!m_head_out)
            first_piece(std::move(answer));
        else
            next_piece(std::move(answer));
    }

    void piece_streaming(SchemeResponse head, std::shared_ptr<SchemeBody> body)
    {
        if (m_done) {
            body->abandon();
            return;
        }
        const auto length = announced_length(head.headers);
        // Without a length nothing can be judged before the end; a 200 to a Range the server cuts
        // from the whole body itself.
        if (m_request.method != "GET" || !length || (head.status == 200 && m_asked_range)) {
            answer_streaming(
                std::make_unique<PieceResponder>(m_app.queue(), weak_from_this(), PieceResponder::Streams::No),
                std::move(head), std::move(body), piece_not_found());
            return;
        }
        if (m_head_out) {
            const auto range = content_range(head.headers);
            if (!continues(head, range, *length)) {
                body->abandon();
                abort();
                return;
            }
            m_piece_last = range->last;
        } else {
            // Held until the first byte: a piece that fails before it is answered as a whole one would be.
            m_first = judge_first(head, *length);
            if (m_first.answer == FirstAnswer::Refused) {
                body->abandon();
                first_piece(piece_not_found());
                return;
            }
            if (m_first.answer == FirstAnswer::AsItStands && !as_it_stands_fits(head, *length)) {
                // Framed once its bytes are all there.
                answer_streaming(
                    std::make_unique<PieceResponder>(m_app.queue(), weak_from_this(), PieceResponder::Streams::No),
                    std::move(head), std::move(body), piece_not_found());
                return;
            }
            m_held_head = std::move(head);
        }
        m_body = std::move(body);
        if (m_scratch.empty())
            m_scratch.resize(kBridgeChunk);
        m_expected = *length;
        m_arrived = 0;
        pump();
    }

private:
    enum class FirstAnswer {
        AsItStands, // whole in one piece, or refused by the handler
        Refused, // a piece whose span cannot be read (a total past the largest length, say)
        Ordinary, // the whole item, asked for without a Range: a 200
        Pieces,
    };
    struct FirstJudgement {
        FirstAnswer answer = FirstAnswer::AsItStands;
        ContentRange range;
        std::uint64_t end = 0;
    };

    // Asks the handler for the bytes from `first`, at most one piece of them.
    void ask(std::uint64_t first, std::optional<std::uint64_t> last)
    {
        SchemeRequest piece = m_request;
        if (m_pieces)
            piece.headers.emplace_back("Range", piece_range(first, last));
        m_asked = first;
        m_handler(m_app, std::move(piece),
            std::make_unique<PieceResponder>(m_app.queue(), weak_from_this(), PieceResponder::Streams::Yes));
    }

    // What the first piece's answer makes of the player's answer, for a body of `size` bytes.
    [[nodiscard]] FirstJudgement judge_first(const SchemeResponse& answer, std::uint64_t size) const
    {
        const auto range = content_range(answer.headers);
        if (m_pieces && answer.status == 206 && !range && has_content_range(answer.headers))
            return { FirstAnswer::Refused, {}, 0 };
        const bool partial
            = answer.status == 206 && range && range->first == m_span.first && range->last - range->first + 1 == size;
        if (!m_pieces || !partial)
            return {};
        const std::uint64_t end = std::min(m_span.last.value_or(range->total - 1), range->total - 1);
        if (range->last == end && m_asked_range)
            return {};
        if (range->last == end && range->first == 0 && end + 1 == range->total)
            return { FirstAnswer::Ordinary, *range, end };
        return { FirstAnswer::Pieces, *range, end };
    }

    // Whether an answer handed on as it stands is what the player asked for: the whole item to a
    // request without a Range, or a handler's 206 of exactly the span asked, of `size` bytes.
    [[nodiscard]] bool as_it_stands_fits(const SchemeResponse& answer, std::uint64_t size) const
    {
        if (answer.status == 200)
            return !m_asked_range || !m_pieces;
        if (answer.status != 206)
            return true;
        const auto range = content_range(answer.headers);
        return m_pieces && m_asked_range && range && range->first == m_span.first
            && range->last - range->first + 1 == size
            && range->last == std::min(m_span.last.value_or(range->total - 1), range->total - 1);
    }

    // A whole answer framed by what was asked: a 200 to a span is cut to it, a 206 of another span
    // is cut to the one asked when it holds it; anything else is refused.
    [[nodiscard]] SchemeResponse framed_whole(SchemeResponse answer) const
    {
        if (m_request.method != "GET" || as_it_stands_fits(answer, answer.body.size()))
            return answer;
        const auto total = static_cast<std::uint64_t>(answer.body.size());
        ContentRange held { 0, total == 0 ? 0 : total - 1, total };
        if (answer.status == 206) {
            const auto range = content_range(answer.headers);
            if (!range || range->last - range->first + 1 != total)
                return piece_not_found();
            held = *range;
        }
        if (!m_pieces || total == 0)
            return piece_not_found();
        if (!m_asked_range) {
            // Only the whole item answers a request without a Range.
            if (held.first != 0 || held.last + 1 != held.total)
                return piece_not_found();
            make_ordinary(answer);
            return answer;
        }
        if (m_span.first < held.first || m_span.first > held.last)
            return piece_not_found();
        const std::uint64_t last = std::min(m_span.last.value_or(held.last), held.last);
        const auto from = static_cast<std::ptrdiff_t>(m_span.first - held.first);
        answer.body = std::vector<std::uint8_t>(answer.body.begin() + from,
            answer.body.begin() + from + static_cast<std::ptrdiff_t>(last - m_span.first + 1));
        std::erase_if(
            answer.headers, [](const auto& header) { return strcasecmp(header.first.c_str(), "Content-Range") == 0; });
        answer.headers.emplace_back("Content-Range",
            "bytes " + std::to_string(m_span.first) + "-" + std::to_string(last) + "/" + std::to_string(held.total));
        answer.status = 206;
        return answer;
    }

    void first_piece(SchemeResponse answer)
    {
        const auto judged = judge_first(answer, answer.body.size());
        if (judged.answer == FirstAnswer::Refused) {
            respond_whole(piece_not_found());
            return;
        }
        if (judged.answer == FirstAnswer::AsItStands) {
            respond_whole(framed_whole(std::move(answer)));
            return;
        }
        if (judged.answer == FirstAnswer::Pieces) {
            send_pieces_head(answer, judged);
            m_next = judged.range.last + 1;
            append(std::move(answer.body));
            return;
        }
        if (judged.answer == FirstAnswer::Ordinary)
            make_ordinary(answer);
        respond_whole(std::move(answer));
    }

    // Whether an answer of `size` bytes is the piece asked for after the first, inside the span.
    [[nodiscard]] bool continues(
        const SchemeResponse& answer, const std::optional<ContentRange>& range, std::uint64_t size) const
    {
        return answer.status == 206 && range && range->first == m_asked && range->last <= m_end
            && range->last - range->first + 1 == size;
    }

    void next_piece(SchemeResponse answer)
    {
        const auto range = content_range(answer.headers);
        if (!continues(answer, range, answer.body.size()) || answer.body.empty()) {
            // The status is out already: the player learns of the failure from a cut-off answer.
            abort();
            return;
        }
        m_next = range->last + 1;
        append(std::move(answer.body));
    }

    // One piece at a time: the next is asked for once the one before has arrived whole and the
    // server has written all of it, so a player that stops reading leaves no transfer waiting.
    void ask_next_once_written()
    {
        if (m_done || m_whole || !m_head_out || m_body || m_unwritten > 0 || m_next > m_end || m_asked >= m_next)
            return;
        soup_server_message_pause(m_message);
        ask(m_next, m_end);
    }

    static void make_ordinary(SchemeResponse& answer)
    {
        std::erase_if(
            answer.headers, [](const auto& header) { return strcasecmp(header.first.c_str(), "Content-Range") == 0; });
        answer.status = 200;
    }

    // The status and headers for a span answered piece by piece.
    void send_pieces_head(const SchemeResponse& answer, const FirstJudgement& judged)
    {
        m_head_out = true;
        m_end = judged.end;
        soup_server_message_set_status(m_message, m_asked_range ? 206 : 200, nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(m_message);
        const auto length = static_cast<goffset>(m_end - m_span.first + 1);
        for (const auto& [name, value] : answer.headers) {
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                soup_message_headers_set_content_length(headers, length);
                continue;
            }
            if (strcasecmp(name.c_str(), "Content-Range") == 0) {
                if (m_asked_range)
                    soup_message_headers_append(headers, "Content-Range",
                        ("bytes " + std::to_string(m_span.first) + "-" + std::to_string(m_end) + "/"
                            + std::to_string(judged.range.total))
                            .c_str());
                continue;
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        // Without a length of its own the server would announce only the first piece's.
        if (soup_message_headers_get_content_length(headers) != length)
            soup_message_headers_set_content_length(headers, length);
        close_when_done(m_message);
        // Written pieces are let go at once.
        soup_message_body_set_accumulate(soup_server_message_get_response_body(m_message), FALSE);
    }

    // The status and headers of an answer handed on as it stands, a GET's of `size` bytes.
    void send_whole_head(const SchemeResponse& answer, std::uint64_t size)
    {
        m_head_out = true;
        m_whole = true;
        soup_server_message_set_status(m_message, static_cast<guint>(answer.status), nullptr);
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(m_message);
        for (const auto& [name, value] : answer.headers) {
            if (strcasecmp(name.c_str(), "Content-Length") == 0) {
                // For HEAD the length is the item's, as the handler tells it.
                if (const auto length = support::parse_decimal(value); length && m_request.method != "GET")
                    soup_message_headers_set_content_length(headers, static_cast<goffset>(*length));
                continue;
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        // A GET's length is the body's, whatever the handler announced.
        if (m_request.method == "GET")
            soup_message_headers_set_content_length(headers, static_cast<goffset>(size));
        close_when_done(m_message);
    }

    // Appends `bytes` to the answer, for the server to write when the player takes them.
    void add_chunk(GBytes* bytes)
    {
        if (g_bytes_get_size(bytes) > 0) {
            soup_message_body_append_bytes(soup_server_message_get_response_body(m_message), bytes);
            ++m_unwritten;
        }
        g_bytes_unref(bytes);
    }

    void append(std::vector<std::uint8_t> piece)
    {
        add_chunk(owned_bytes(std::move(piece)));
        if (m_next > m_end)
            soup_message_body_complete(soup_server_message_get_response_body(m_message));
        soup_server_message_unpause(m_message);
    }

    void respond_whole(SchemeResponse answer)
    {
        send_whole_head(answer, answer.body.size());
        if (!answer.body.empty())
            add_chunk(owned_bytes(std::move(answer.body)));
        soup_server_message_unpause(m_message);
    }

    // Takes all of the streamed piece that has arrived and hands it to the server, however much of
    // it the player has yet to take, so that the transfer goes at the engine's pace.
    void pump()
    {
        while (m_body && !m_done) {
            const auto read
                = m_body->read(m_scratch.data(), m_scratch.size(), [queue = m_app.queue(), stream = weak_from_this()] {
                      queue->post([stream] {
                          if (auto alive = stream.lock())
                              alive->pump();
                      });
                  });
            if (read.state != SchemeBody::State::Data) {
                if (read.state == SchemeBody::State::End)
                    piece_ended();
                else if (read.state == SchemeBody::State::Failed)
                    piece_failed();
                else if (m_unwritten == 0)
                    // A pause now would also hold back the chunks still to be written.
                    soup_server_message_pause(m_message);
                return;
            }
            if (read.size > m_expected - m_arrived) {
                // Longer than it announced.
                piece_failed();
                return;
            }
            m_arrived += read.size;
            if (m_held_head)
                send_held_head();
            add_chunk(g_bytes_new(m_scratch.data(), read.size));
            soup_server_message_unpause(m_message);
        }
    }

    void send_held_head()
    {
        auto head = std::move(*m_held_head);
        m_held_head.reset();
        if (m_first.answer == FirstAnswer::Pieces) {
            send_pieces_head(head, m_first);
            m_piece_last = m_first.range.last;
            return;
        }
        if (m_first.answer == FirstAnswer::Ordinary)
            make_ordinary(head);
        send_whole_head(head, m_expected);
        soup_message_body_set_accumulate(soup_server_message_get_response_body(m_message), FALSE);
    }

    void piece_ended()
    {
        m_body = nullptr;
        if (m_held_head && m_expected == 0) {
            // Nothing was sent, and nothing was announced: answered as the whole empty piece it is.
            auto head = std::move(*m_held_head);
            m_held_head.reset();
            first_piece(std::move(head));
            return;
        }
        if (m_arrived != m_expected) {
            piece_failed();
            return;
        }
        if (!m_whole) {
            m_next = m_piece_last + 1;
            if (m_next <= m_end) {
                ask_next_once_written();
                return;
            }
        }
        soup_message_body_complete(soup_server_message_get_response_body(m_message));
        soup_server_message_unpause(m_message);
    }

    void piece_failed()
    {
        drop_body();
        if (m_held_head) {
            // Nothing was sent yet: the player gets the answer a failed piece has always had.
            m_held_head.reset();
            first_piece(piece_not_found());
            return;
        }
        // The status is out already: the player learns of the failure from a cut-off answer.
        abort();
    }

    void on_wrote_chunk()
    {
        if (m_unwritten > 0)
            --m_unwritten;
        if (m_unwritten > 0)
            return;
        if (std::exchange(m_cut_off_pending, false)) {
            // The message's I/O is still on the stack: the connection goes once it has returned.
            m_app.queue()->post([self = shared_from_this()] { self->cut_off(); });
            return;
        }
        ask_next_once_written();
    }

    void abort()
    {
        m_done = true;
        drop_body();
        if (m_unwritten > 0 && !m_finished) {
            // What the server was handed goes out first: the player keeps every byte that came good.
            m_cut_off_pending = true;
            return;
        }
        cut_off();
    }

    // The piece's producer is told that nobody reads on.
    void drop_body()
    {
        if (m_body)
            std::exchange(m_body, nullptr)->abandon();
    }

    void cut_off()
    {
        // A message done with has handed its connection on to the next request.
        if (!m_finished) {
            if (GIOStream* connection = soup_server_message_steal_connection(m_message)) {
                g_io_stream_close(connection, nullptr, nullptr);
                g_object_unref(connection);
            }
        }
        release_soon();
    }

    void on_finished()
    {
        m_finished = true;
        m_done = true;
        drop_body();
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
    bool m_head_out = false; // the status and headers are set for the player
    bool m_whole = false; // the answer is the handler's, handed on as it stands
    bool m_done = false;
    bool m_finished = false; // the server is done with the message
    bool m_cut_off_pending = false; // cut off once the chunks still to be written are
    std::uint64_t m_asked = 0;
    std::uint64_t m_next = 0;
    std::uint64_t m_end = 0;
    // The piece whose bytes arrive: its body, its last byte position, and its bytes announced and arrived.
    std::shared_ptr<SchemeBody> m_body;
    std::uint64_t m_piece_last = 0;
    std::uint64_t m_expected = 0;
    std::uint64_t m_arrived = 0;
    std::size_t m_unwritten = 0; // chunks appended that libsoup has not written yet
    std::vector<std::uint8_t> m_scratch; // what one read of a streamed piece takes
    // The first piece's status and headers until its first byte, and what they make of the answer.
    std::optional<SchemeResponse> m_held_head;
    FirstJudgement m_first;
    std::vector<gulong> m_signals;
    std::shared_ptr<BridgeStream> m_self;
};

void PieceResponder::respond_streaming(SchemeResponse head, std::shared_ptr<SchemeBody> body)
{
    if (m_answered.exchange(true)) {
        body->abandon();
        return;
    }
    m_queue->post([stream = m_stream, head = std::move(head), body = std::move(body)]() mutable {
        if (auto alive = stream.lock())
            alive->piece_streaming(std::move(head), std::move(body));
        else
            body->abandon();
    });
}

void PieceResponder::deliver(SchemeResponse response)
{
    m_queue->post([stream = m_stream, response = std::move(response)]() mutable {
        if (auto alive = stream.lock())
            alive->piece_answered(std::move(response));
    });
}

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
    // Raw paths: the path is judged as it was sent, as the scheme judges its own, and libsoup
    // refuses nothing for what its decoding would make of it (a "%00", say).
    SoupServer* server = soup_server_new("raw-paths", TRUE, nullptr);
    if (!server)
        return fail("the media bridge cannot be made");
    g_signal_connect(server, "request-started", G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer) {
        // Connected after libsoup's own check of the request's headers, so it runs after it.
        g_signal_connect(message, "got-headers", G_CALLBACK(+[](SoupServerMessage* refused, gpointer) {
            // A request libsoup refuses gets the failure answer of every other refusal.
            if (soup_server_message_get_status(refused) != 0)
                answer_not_found(refused);
        }),
            nullptr);
    }),
        nullptr);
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
    // The answer is cut to the Range here, never by the server after it.
    soup_message_headers_remove(request_headers, "Range");
    auto stream = std::make_shared<BridgeStream>(
        m_app, *handler, m_server, message, std::move(plan->request), plan->span, plan->asked_range, plan->pieces);
    stream->start();
}

} // namespace kivo::window_shell::gtk
