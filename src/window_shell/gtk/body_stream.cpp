#include "window_shell/gtk/body_stream.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

namespace kivo::window_shell::gtk {

namespace {

constexpr const char* kCutOff = "the answer was cut off";

struct KivoBodyStream {
    GInputStream parent;
    std::shared_ptr<SchemeBody>* body;
};

struct KivoBodyStreamClass {
    GInputStreamClass parent;
};

G_DEFINE_TYPE(KivoBodyStream, kivo_body_stream, G_TYPE_INPUT_STREAM)

SchemeBody& body_of(GInputStream* stream)
{
    return **reinterpret_cast<KivoBodyStream*>(stream)->body;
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
    // Below the page's calls and the engine's replies, so that a page that loads media stays responsive.
    g_task_set_priority(task, std::max(priority, G_PRIORITY_DEFAULT_IDLE));
    // The task holds the stream, and with it the body, until it is returned.
    read_for(task, static_cast<std::uint8_t*>(buffer), count);
}

gssize read_finish(GInputStream*, GAsyncResult* result, GError** error)
{
    return g_task_propagate_int(G_TASK(result), error);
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
    (*self->body)->abandon();
    delete self->body;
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
    self->body = nullptr;
}

} // namespace

GInputStream* scheme_body_stream(std::shared_ptr<SchemeBody> body)
{
    auto* stream = static_cast<KivoBodyStream*>(g_object_new(kivo_body_stream_get_type(), nullptr));
    stream->body = new std::shared_ptr<SchemeBody>(std::move(body));
    return G_INPUT_STREAM(stream);
}

} // namespace kivo::window_shell::gtk
