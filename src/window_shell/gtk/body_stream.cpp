#include "window_shell/gtk/body_stream.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kivo::window_shell::gtk {

namespace {

constexpr const char* kCutOff = "the answer was cut off";
constexpr const char* kDeliveryKey = "kivo-page-delivery";
// A script of no effect, run in a world of its own so that the page never sees it.
constexpr const char* kDeliveryWorld = "kivo-delivery";
// How many bytes go out between two marks: often enough that a stream seldom waits for one.
constexpr std::uint64_t kMarkStep = kPageBytesInFlight / 8;

// The bytes of a page's streams handed to the engine, and how many its web process has taken. A
// mark goes down the same channel as the bytes, after them: once it has run there, every byte
// before it has arrived. Main thread only.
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

    static std::shared_ptr<PageDelivery> of(WebKitWebView* webview)
    {
        auto* kept = static_cast<std::shared_ptr<PageDelivery>*>(g_object_get_data(G_OBJECT(webview), kDeliveryKey));
        if (!kept) {
            kept = new std::shared_ptr<PageDelivery>(std::make_shared<PageDelivery>(webview));
            g_object_set_data_full(G_OBJECT(webview), kDeliveryKey, kept,
                [](gpointer data) { delete static_cast<std::shared_ptr<PageDelivery>*>(data); });
        }
        return *kept;
    }

    [[nodiscard]] bool has_room() const { return !m_webview || m_sent - m_taken < kPageBytesInFlight; }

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
        // A page gone or refusing scripts answers with an error, which counts as taken too.
        webkit_web_view_evaluate_javascript(m_webview, "0", -1, kDeliveryWorld, nullptr, nullptr, &PageDelivery::marked,
            new Mark { weak_from_this(), m_sent });
    }

    static void marked(GObject* source, GAsyncResult* result, gpointer data)
    {
        const std::unique_ptr<Mark> mark(static_cast<Mark*>(data));
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr))
            g_object_unref(value);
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
    std::vector<std::function<void()>> m_waiting;
};

struct StreamParts {
    std::shared_ptr<SchemeBody> body;
    std::shared_ptr<PageDelivery> delivery;
};

struct KivoBodyStream {
    GInputStream parent;
    StreamParts* parts;
};

struct KivoBodyStreamClass {
    GInputStreamClass parent;
};

G_DEFINE_TYPE(KivoBodyStream, kivo_body_stream, G_TYPE_INPUT_STREAM)

SchemeBody& body_of(GInputStream* stream)
{
    return *reinterpret_cast<KivoBodyStream*>(stream)->parts->body;
}

PageDelivery& delivery_of(GInputStream* stream)
{
    return *reinterpret_cast<KivoBodyStream*>(stream)->parts->delivery;
}

// Reads into the task's buffer, now or once the body wakes it (on the producer's thread then:
// a task may be returned from any thread, and its callback still runs on the reader's).
void read_for(GTask* task, std::uint8_t* buffer, std::size_t count)
{
    auto* stream = G_INPUT_STREAM(g_task_get_source_object(task));
    const auto read = body_of(stream).read(buffer, count, [task, buffer, count] { read_for(task, buffer, count); });
    switch (read.state) {
    case SchemeBody::State::Waiting:
        return;
    case SchemeBody::State::Data:
    case SchemeBody::State::End:
        g_task_return_int(task, static_cast<gssize>(read.size));
        break;
    case SchemeBody::State::Failed:
        g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", kCutOff);
        break;
    }
    g_object_unref(task);
}

void read_async(GInputStream* stream, void* buffer, gsize count, int priority, GCancellable* cancellable,
    GAsyncReadyCallback callback, gpointer data)
{
    GTask* task = g_task_new(stream, cancellable, callback, data);
    // At the engine's own priority: what keeps the page's calls quick is the bound on bytes in flight.
    g_task_set_priority(task, priority);
    // The task holds the stream, and with it the body, until it is returned.
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    auto& delivery = delivery_of(stream);
    if (!delivery.has_room()) {
        delivery.wait([task, bytes, count] { read_for(task, bytes, count); });
        return;
    }
    read_for(task, bytes, count);
}

gssize read_finish(GInputStream* stream, GAsyncResult* result, GError** error)
{
    const gssize read = g_task_propagate_int(G_TASK(result), error);
    if (read > 0)
        delivery_of(stream).sent(static_cast<std::size_t>(read));
    return read;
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
        const auto read = body_of(stream).read(static_cast<std::uint8_t*>(buffer), count, [wait] {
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
    body_of(stream).abandon();
    return TRUE;
}

void finalize(GObject* object)
{
    auto* self = reinterpret_cast<KivoBodyStream*>(object);
    self->parts->body->abandon();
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

GInputStream* scheme_body_stream(std::shared_ptr<SchemeBody> body, WebKitWebView* webview)
{
    auto* stream = static_cast<KivoBodyStream*>(g_object_new(kivo_body_stream_get_type(), nullptr));
    stream->parts = new StreamParts { std::move(body), PageDelivery::of(webview) };
    return G_INPUT_STREAM(stream);
}

} // namespace kivo::window_shell::gtk
