/*
 * SchemeBody is a lock-guarded queue of byte pieces between one producer and one reader. The
 * producer offers pieces and then finishes or fails the body. The reader reads and, when nothing
 * is there, leaves a wake callback. Callbacks are taken out under the lock and called after it is
 * released. answer_streaming either passes the body to a streaming responder or lets BodyCollector
 * gather it whole before answering.
 */
#include "window_shell/scheme.h"

#include <algorithm>
#include <cstring>

namespace kivo::window_shell {

SchemeBody::SchemeBody(std::size_t capacity)
    : m_capacity(capacity)
{
}

void SchemeBody::set_producer(std::function<void()> room, std::function<void()> abandoned)
{
    std::lock_guard lock(m_mutex);
    m_room = std::move(room);
    m_abandoned_callback = std::move(abandoned);
}

// With a capacity of 1 MiB and 900 KiB held, a 500 KiB piece is taken, making 1.4 MiB. The next
// offer gets Full and marks the producer as waiting. An empty piece is reported as taken without
// storing anything or waking the reader.
SchemeBody::Offer SchemeBody::offer(const std::uint8_t* data, std::size_t size)
{
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        if (m_abandoned || m_finished || m_failed)
            return Offer::Closed;
        // One piece may go over the mark, so that a producer with a large piece still gets on.
        if (m_held >= m_capacity) {
            m_producer_waits = true;
            return Offer::Full;
        }
        if (size == 0)
            return Offer::Taken;
        m_pieces.emplace_back(data, data + size);
        m_held += size;
        m_most_held = std::max(m_most_held, m_held);
        // The wake callback is taken out so it runs at most once; a reader that finds nothing
        // leaves a new one.
        wake = std::exchange(m_wake, nullptr);
    }
    if (wake)
        wake();
    return Offer::Taken;
}

void SchemeBody::finish()
{
    end(m_finished, m_failed);
}

void SchemeBody::fail()
{
    end(m_failed, m_finished);
}

// Wakes a waiting reader so it sees End or Failed. Once one outcome is set, the other is ignored.
void SchemeBody::end(bool& outcome, const bool& other)
{
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        // The first outcome stands.
        if (other)
            return;
        outcome = true;
        wake = std::exchange(m_wake, nullptr);
    }
    if (wake)
        wake();
}

SchemeBody::Read SchemeBody::read(std::uint8_t* buffer, std::size_t size, std::function<void()>&& wake)
{
    Read read;
    std::function<void()> room;
    std::function<void()> replaced; // dropped outside the lock, as in abandon()
    {
        std::lock_guard lock(m_mutex);
        // m_front_read is the offset already consumed in the front piece, so a read can stop
        // partway through a piece and resume there.
        while (read.size < size && !m_pieces.empty()) {
            auto& front = m_pieces.front();
            const std::size_t taken = std::min(size - read.size, front.size() - m_front_read);
            std::memcpy(buffer + read.size, front.data() + m_front_read, taken);
            read.size += taken;
            m_front_read += taken;
            m_held -= taken;
            if (m_front_read == front.size()) {
                m_pieces.pop_front();
                m_front_read = 0;
            }
        }
        // Held data is delivered before End or Failed, so the reader gets every byte before the
        // outcome.
        if (read.size > 0) {
            read.state = State::Data;
            // The producer goes on once half the mark is free, so that it is not woken for every read.
            if (m_producer_waits && m_held <= m_capacity / 2) {
                m_producer_waits = false;
                room = m_room;
            }
        } else if (m_finished) {
            read.state = State::End;
        } else if (m_failed) {
            read.state = State::Failed;
        } else {
            read.state = State::Waiting;
            // A wake left by an earlier read is replaced, and destroyed after the lock is
            // released.
            replaced = std::exchange(m_wake, std::move(wake));
        }
    }
    if (room)
        room();
    return read;
}

// Drops held pieces and the pending wake without calling the wake. The producer hears of it only
// if it has not already finished or failed.
void SchemeBody::abandon()
{
    std::function<void()> abandoned;
    // Dropped outside the lock: what it holds may end the reader, which abandons again.
    std::function<void()> wake;
    {
        std::lock_guard lock(m_mutex);
        if (m_abandoned)
            return;
        m_abandoned = true;
        m_pieces.clear();
        m_held = 0;
        wake = std::exchange(m_wake, nullptr);
        if (!m_finished && !m_failed)
            abandoned = m_abandoned_callback;
    }
    if (abandoned)
        abandoned();
}

std::size_t SchemeBody::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

std::size_t SchemeBody::most_held() const
{
    std::lock_guard lock(m_mutex);
    return m_most_held;
}

namespace {

// Reads a whole body for a responder that answers only whole; it keeps itself alive while it waits.
class BodyCollector : public std::enable_shared_from_this<BodyCollector> {
public:
    BodyCollector(std::unique_ptr<SchemeResponder> responder, SchemeResponse head, std::shared_ptr<SchemeBody> body,
        SchemeResponse failure)
        : m_responder(std::move(responder))
        , m_head(std::move(head))
        , m_body(std::move(body))
        , m_failure(std::move(failure))
    {
    }

    // Grows the answer by 256 KiB, reads into the new tail, then trims it to what arrived. A
    // finished 600 KiB body reads 256, 256 and 88 KiB as Data, then End on the read that returns
    // nothing. On Waiting, the callback holds this collector alive until the body wakes it, and
    // the loop starts again.
    void go_on()
    {
        constexpr std::size_t kStep = 256 * 1024;
        for (;;) {
            const std::size_t at = m_head.body.size();
            m_head.body.resize(at + kStep);
            const auto read
                = m_body->read(m_head.body.data() + at, kStep, [self = shared_from_this()] { self->go_on(); });
            m_head.body.resize(at + read.size);
            switch (read.state) {
            case SchemeBody::State::Data:
                continue;
            case SchemeBody::State::Waiting:
                return;
            case SchemeBody::State::End:
                m_responder->respond(std::move(m_head));
                return;
            case SchemeBody::State::Failed:
                m_responder->respond(std::move(m_failure));
                return;
            }
        }
    }

private:
    std::unique_ptr<SchemeResponder> m_responder;
    SchemeResponse m_head;
    std::shared_ptr<SchemeBody> m_body;
    SchemeResponse m_failure;
};

} // namespace

// The fallback abandons the body, so its producer is told, and answers with the head and an empty
// body.
void SchemeResponder::respond_streaming(SchemeResponse head, std::shared_ptr<SchemeBody> body)
{
    // Only called where can_stream() says so; a backend that streams overrides both.
    head.body.clear();
    body->abandon();
    respond(std::move(head));
}

// The head's body is cleared so the collected bytes start from empty.
void answer_streaming(std::unique_ptr<SchemeResponder> responder, SchemeResponse head, std::shared_ptr<SchemeBody> body,
    SchemeResponse failure)
{
    if (responder->can_stream()) {
        responder->respond_streaming(std::move(head), std::move(body));
        return;
    }
    head.body.clear();
    std::make_shared<BodyCollector>(std::move(responder), std::move(head), std::move(body), std::move(failure))
        ->go_on();
}

} // namespace kivo::window_shell
