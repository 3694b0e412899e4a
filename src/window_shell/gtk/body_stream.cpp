#include "window_shell/gtk/body_stream.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace kivo::window_shell::gtk {

namespace {

constexpr const char* kCutOff = "the answer was cut off";
constexpr const char* kDeliveryKey = "kivo-page-delivery";
// A message that nothing in the web process handles: it is answered "not handled" once it has
// arrived there, which is all a mark needs.
constexpr const char* kDeliveryMessage = "kivo-delivery";
// How many bytes go out between two marks. Each mark costs the web process a message of its own,
// and every byte in flight delays the page's command replies, which queue behind them.
// While the page calls, three marks are in flight: the stream goes on while the oldest comes back.
constexpr std::uint64_t kMarkStep = kPageBytesInFlightWhileCalling / 3;
// The most one read hands on. The engine reads 8 KiB at a time and moves each piece to the web
// process in one message; a message of over 4 KiB goes through shared memory mapped afresh for
// it, which costs far more than two messages that travel on their own.
constexpr std::size_t kReadLimit = 4096 - 256;
// How many reads one turn of the main loop answers before other sources get their turn: a turn
// for each read would hold an item to a few MiB a second.
constexpr int kReadsPerTurn = 8;

// The bytes of a page's streams handed to the engine, and how many its web process has taken. A
// mark goes down the same channel as the bytes, after them: once it is answered there, every
// byte before it has arrived. Main thread only.
class PageDelivery : public std::enable_shared_from_this<PageDelivery> {
public:
    explicit PageDelivery(WebKitWebView* webview)
        : m_webview(webview)
    {
        g_object_add_weak_pointer(G_OBJECT(m_webview), reinterpret_cast<gpointer*>(&m_webview));
    }
    ~PageDelivery()
    {
        if (m_webview)
            g_object_remove_weak_pointer(G_OBJECT(m_webview), reinterpret_cast<gpointer*>(&m_webview));
    }
    PageDelivery(const PageDelivery&) = delete;
    PageDelivery& operator=(const PageDelivery&) = delete;

    static const std::shared_ptr<PageDelivery>& of(WebKitWebView* webview)
    {
        auto* kept = static_cast<std::shared_ptr<PageDelivery>*>(g_object_get_data(G_OBJECT(webview), kDeliveryKey));
        if (!kept) {
            kept = new std::shared_ptr<PageDelivery>(std::make_shared<PageDelivery>(webview));
            g_object_set_data_full(G_OBJECT(webview), kDeliveryKey, kept,
                [](gpointer data) { delete static_cast<std::shared_ptr<PageDelivery>*>(data); });
        }
        return *kept;
    }

    [[nodiscard]] bool has_room() const
    {
        const bool calling = g_get_monotonic_time() < m_calling_until;
        return !m_webview || m_sent - m_taken < (calling ? kPageBytesInFlightWhileCalling : kPageBytesInFlight);
    }

    void called() { m_calling_until = g_get_monotonic_time() + kCallingMicroseconds; }

    // `resume` runs once there is room again.
    void wait(std::function<void()> resume) { m_waiting.push_back(std::move(resume)); }

    void sent(std::size_t size)
    {
        m_sent += size;
        if (m_sent - m_marked >= kMarkStep)
            mark();
    }

private:
    struct Mark {
        std::weak_ptr<PageDelivery> delivery;
        std::uint64_t at;
    };

    void mark()
    {
        m_marked = m_sent;
        if (!m_webview) {
            taken(m_sent);
            return;
        }
        // A page gone answers with an error, which counts as taken too.
        webkit_web_view_send_message_to_page(m_webview, webkit_user_message_new(kDeliveryMessage, nullptr), nullptr,
            &PageDelivery::marked, new Mark { weak_from_this(), m_sent });
    }

    static void marked(GObject* source, GAsyncResult* result, gpointer data)
    {
        const std::unique_ptr<Mark> mark(static_cast<Mark*>(data));
        if (WebKitUserMessage* reply
            = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
            g_object_unref(reply);
        if (auto delivery = mark->delivery.lock())
            delivery->taken(mark->at);
    }

    void taken(std::uint64_t at)
    {
        m_taken = std::max(m_taken, at);
        if (!has_room())
            return;
        for (auto& resume : std::exchange(m_waiting, {}))
            resume();
    }

    WebKitWebView* m_webview; // not held: cleared when the webview goes
    std::uint64_t m_sent = 0;
    std::uint64_t m_marked = 0;
    std::uint64_t m_taken = 0;
    std::int64_t m_calling_until = 0;
    std::vector<std::function<void()>> m_waiting;
};

// What one asynchronous read answers: its size, or why it failed.
struct KivoReadResult {
    GObject parent;
    GObject* source;
    gpointer data;
    gssize size;
    GError* error;
};

struct KivoReadResultClass {
    GObjectClass parent;
};

void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
    GAsyncReadyCallback callback, gpointer data);

void kivo_read_result_iface_init(GAsyncResultIface* iface)
{
    iface->get_user_data = [](GAsyncResult* result) { return reinterpret_cast<KivoReadResult*>(result)->data; };
    iface->get_source_object = [](GAsyncResult* result) {
        return G_OBJECT(g_object_ref(reinterpret_cast<KivoReadResult*>(result)->source));
    };
    iface->is_tagged
        = [](GAsyncResult*, gpointer tag) -> gboolean { return tag == reinterpret_cast<gpointer>(&read_async); };
}

G_DEFINE_TYPE_WITH_CODE(KivoReadResult, kivo_read_result, G_TYPE_OBJECT,
    G_IMPLEMENT_INTERFACE(G_TYPE_ASYNC_RESULT, kivo_read_result_iface_init))

void kivo_read_result_finalize(GObject* object)
{
    auto* self = reinterpret_cast<KivoReadResult*>(object);
    g_object_unref(self->source);
    g_clear_error(&self->error);
    G_OBJECT_CLASS(kivo_read_result_parent_class)->finalize(object);
}

void kivo_read_result_class_init(KivoReadResultClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = kivo_read_result_finalize;
}

void kivo_read_result_init(KivoReadResult* self)
{
    self->source = nullptr;
    self->data = nullptr;
    self->size = 0;
    self->error = nullptr;
}

// The read the engine is waiting for; at most one at a time, as for every GInputStream.
struct PendingRead {
    std::uint8_t* buffer = nullptr;
    std::size_t count = 0;
    int priority = G_PRIORITY_DEFAULT;
    GCancellable* cancellable = nullptr; // held
    // Answers the read once it is cancelled, whatever it waits for.
    GSource* cancelled = nullptr;
    GAsyncReadyCallback callback = nullptr;
    gpointer data = nullptr;
};

struct StreamParts {
    std::shared_ptr<SchemeBody> body;
    std::shared_ptr<PageDelivery> delivery;
    GMainContext* context; // held; the reader's
    std::optional<PendingRead> pending; // main thread only, as are the flags below
    bool answering = false;
    bool waiting_for_room = false;
};

struct KivoBodyStream {
    GInputStream parent;
    StreamParts* parts;
};

struct KivoBodyStreamClass {
    GInputStreamClass parent;
};

G_DEFINE_TYPE(KivoBodyStream, kivo_body_stream, G_TYPE_INPUT_STREAM)

StreamParts& parts_of(GInputStream* stream)
{
    return *reinterpret_cast<KivoBodyStream*>(stream)->parts;
}

void answer_reads(GInputStream* stream);

// The stream, for a callback that may come late or never: it does not keep the stream alive, so
// that once the engine lets go of it, it ends and abandons its body at once.
class WeakStream {
public:
    explicit WeakStream(GInputStream* stream)
        : m_ref(new GWeakRef, [](GWeakRef* ref) {
            g_weak_ref_clear(ref);
            delete ref;
        })
    {
        g_weak_ref_init(m_ref.get(), stream);
    }
    // A new reference, or nothing once the stream is gone; on any thread.
    [[nodiscard]] GInputStream* get() const { return static_cast<GInputStream*>(g_weak_ref_get(m_ref.get())); }

private:
    std::shared_ptr<GWeakRef> m_ref;
};

void forget_cancellation(PendingRead& read)
{
    if (read.cancelled) {
        g_source_destroy(read.cancelled);
        g_source_unref(std::exchange(read.cancelled, nullptr));
    }
    if (read.cancellable)
        g_object_unref(std::exchange(read.cancellable, nullptr));
}

// Answers the reads on a later turn of the reader's loop; callable from any thread.
void answer_soon(GInputStream* stream, int priority)
{
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, priority);
    g_source_set_callback(
        source,
        [](gpointer data) {
            answer_reads(G_INPUT_STREAM(data));
            return G_SOURCE_REMOVE;
        },
        g_object_ref(stream), g_object_unref);
    g_source_attach(source, parts_of(stream).context);
    g_source_unref(source);
}

void give_answer(GInputStream* stream, gssize size, GError* error)
{
    auto& parts = parts_of(stream);
    PendingRead read = *parts.pending;
    parts.pending.reset();
    auto* result = static_cast<KivoReadResult*>(g_object_new(kivo_read_result_get_type(), nullptr));
    result->source = G_OBJECT(g_object_ref(stream));
    result->data = read.data;
    result->size = size;
    result->error = error;
    forget_cancellation(read);
    read.callback(G_OBJECT(stream), G_ASYNC_RESULT(result), read.data);
    g_object_unref(result);
}

// Answers the waiting read and those its callback asks for next, as long as there are bytes and
// room for them, without a turn of the loop between them; never from inside read_async itself.
void answer_reads(GInputStream* stream)
{
    auto& parts = parts_of(stream);
    if (parts.answering)
        return;
    // A callback may drop every reference but ours.
    g_object_ref(stream);
    parts.answering = true;
    // Made once a turn: a read takes it only when it has to wait.
    std::function<void()> wake;
    for (int answered = 0; parts.pending; ++answered) {
        PendingRead& read = *parts.pending;
        if (answered == kReadsPerTurn) {
            answer_soon(stream, read.priority);
            break;
        }
        if (read.cancellable && g_cancellable_is_cancelled(read.cancellable)) {
            GError* error = nullptr;
            g_cancellable_set_error_if_cancelled(read.cancellable, &error);
            give_answer(stream, -1, error);
            continue;
        }
        if (!parts.delivery->has_room()) {
            if (!parts.waiting_for_room) {
                parts.waiting_for_room = true;
                parts.delivery->wait([weak = WeakStream(stream)] {
                    if (GInputStream* alive = weak.get()) {
                        parts_of(alive).waiting_for_room = false;
                        answer_reads(alive);
                        g_object_unref(alive);
                    }
                });
            }
            break;
        }
        if (!wake)
            wake = [weak = WeakStream(stream), priority = read.priority] {
                if (GInputStream* alive = weak.get()) {
                    answer_soon(alive, priority);
                    g_object_unref(alive);
                }
            };
        const auto got = parts.body->read(read.buffer, std::min(read.count, kReadLimit), std::move(wake));
        if (got.state == SchemeBody::State::Waiting)
            break;
        if (got.state == SchemeBody::State::Failed) {
            give_answer(stream, -1, g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, kCutOff));
            continue;
        }
        if (got.size > 0)
            parts.delivery->sent(got.size);
        give_answer(stream, static_cast<gssize>(got.size), nullptr);
    }
    parts.answering = false;
    g_object_unref(stream);
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
    GAsyncReadyCallback callback, gpointer data)
{
    auto& parts = parts_of(stream);
    parts.pending = PendingRead { static_cast<std::uint8_t*>(buffer), count, priority,
        cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr, nullptr, callback, data };
    if (cancellable) {
        // Cancelled from any thread, the read is answered on the reader's loop; the pending read
        // holds the stream until then.
        GSource* cancelled = g_cancellable_source_new(cancellable);
        g_source_set_priority(cancelled, priority);
        g_source_set_callback(cancelled, reinterpret_cast<GSourceFunc>(+[](GCancellable*, gpointer self) -> gboolean {
            answer_reads(G_INPUT_STREAM(self));
            return G_SOURCE_REMOVE;
        }),
            stream, nullptr);
        g_source_attach(cancelled, parts.context);
        parts.pending->cancelled = cancelled;
    }
    // Asked from a callback of ours, the read is answered by the loop that called it.
    if (!parts.answering)
        answer_soon(stream, priority);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error)
{
    auto* answer = reinterpret_cast<KivoReadResult*>(result);
    if (answer->error) {
        g_propagate_error(error, std::exchange(answer->error, nullptr));
        return -1;
    }
    return answer->size;
}

// A blocking read for callers that ask for one; the engine's loader reads asynchronously.
gssize read_blocking(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error)
{
    struct Wait {
        std::mutex mutex;
        std::condition_variable changed;
        bool woken = false;
    };
    for (;;) {
        auto wait = std::make_shared<Wait>();
        const auto read = parts_of(stream).body->read(static_cast<std::uint8_t*>(buffer), count, [wait] {
            {
                std::lock_guard lock(wait->mutex);
                wait->woken = true;
            }
            wait->changed.notify_all();
        });
        if (read.state == SchemeBody::State::Data || read.state == SchemeBody::State::End)
            return static_cast<gssize>(read.size);
        if (read.state == SchemeBody::State::Failed) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, kCutOff);
            return -1;
        }
        std::unique_lock lock(wait->mutex);
        wait->changed.wait(lock, [&] { return wait->woken; });
    }
}

gboolean close_stream(GInputStream* stream, GCancellable*, GError**)
{
    parts_of(stream).body->abandon();
    return TRUE;
}

void finalize(GObject* object)
{
    auto* self = reinterpret_cast<KivoBodyStream*>(object);
    self->parts->body->abandon();
    if (self->parts->pending)
        forget_cancellation(*self->parts->pending);
    g_main_context_unref(self->parts->context);
    delete self->parts;
    G_OBJECT_CLASS(kivo_body_stream_parent_class)->finalize(object);
}

void kivo_body_stream_class_init(KivoBodyStreamClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = finalize;
    auto* stream = G_INPUT_STREAM_CLASS(klass);
    stream->read_fn = read_blocking;
    stream->read_async = read_async;
    stream->read_finish = read_finish;
    stream->close_fn = close_stream;
}

void kivo_body_stream_init(KivoBodyStream* self)
{
    self->parts = nullptr;
}

} // namespace

void page_called(WebKitWebView* webview)
{
    PageDelivery::of(webview)->called();
}

GInputStream* scheme_body_stream(std::shared_ptr<SchemeBody> body, WebKitWebView* webview)
{
    auto* stream = static_cast<KivoBodyStream*>(g_object_new(kivo_body_stream_get_type(), nullptr));
    stream->parts
        = new StreamParts { std::move(body), PageDelivery::of(webview), g_main_context_ref_thread_default(), {} };
    return G_INPUT_STREAM(stream);
}

} // namespace kivo::window_shell::gtk
