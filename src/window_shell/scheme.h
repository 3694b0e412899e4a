#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::window_shell {

class App;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
    std::string method;
    std::string uri; // the raw text the webview asked for
    HeaderList headers;
    std::string webview_label;
    // Set when this request asks for one piece of a longer span (the media bridge's): the Range
    // that span was asked with, which the handler judges as it would its own Range.
    std::optional<std::string> whole_range = {};
};

struct SchemeResponse {
    int status = 200;
    HeaderList headers;
    std::vector<std::uint8_t> body;
};

// What a body holds before its producer is made to wait: a few pieces of at most 1 MiB.
inline constexpr std::size_t kSchemeBodyHeld = 1024 * 1024;

// The body of an answer whose status and headers are out, while its bytes still arrive. One
// producer offers pieces from any thread and ends the body; one reader takes them as fast as it
// reads. It holds at most about `capacity` bytes: past that an offer is refused, and the
// producer waits to be told there is room again. Thread-safe.
class SchemeBody {
public:
    explicit SchemeBody(std::size_t capacity = kSchemeBodyHeld);
    SchemeBody(const SchemeBody&) = delete;
    SchemeBody& operator=(const SchemeBody&) = delete;

    enum class Offer {
        Taken,
        Full, // nothing taken; `room` is called once there is room again
        Closed, // the reader is gone: the producer may stop
    };
    // Set by the producer before its first offer. `room` and `abandoned` may be called on any
    // thread, never while a lock of the body is held.
    void set_producer(std::function<void()> room, std::function<void()> abandoned);
    [[nodiscard]] Offer offer(const std::uint8_t* data, std::size_t size);
    // The body is complete.
    void finish();
    // The body cannot be completed: the reader learns of it after the bytes it has.
    void fail();

    enum class State { Data, Waiting, End, Failed };
    struct Read {
        State state = State::Waiting;
        std::size_t size = 0;
    };
    // Copies at most `size` bytes. Waiting: nothing yet, and `wake` (taken only then) is called
    // once, on any thread, when there is something to read or the body has ended.
    [[nodiscard]] Read read(std::uint8_t* buffer, std::size_t size, std::function<void()>&& wake);
    // The reader reads no more.
    void abandon();

    [[nodiscard]] std::size_t held() const;
    [[nodiscard]] std::size_t most_held() const;

private:
    void end(bool& outcome, const bool& other);
    std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::deque<std::vector<std::uint8_t>> m_pieces; // guarded by m_mutex, as is everything below
    std::size_t m_front_read = 0;
    std::size_t m_held = 0;
    std::size_t m_most_held = 0;
    bool m_finished = false;
    bool m_failed = false;
    bool m_abandoned = false;
    bool m_producer_waits = false;
    std::function<void()> m_room;
    std::function<void()> m_abandoned_callback;
    std::function<void()> m_wake;
};

// Answers one scheme request once, from any thread; the backend finishes it on the main thread.
class SchemeResponder {
public:
    virtual ~SchemeResponder() = default;
    virtual void respond(SchemeResponse response) = 0;
    // Whether the backend can send a status before its body: then respond_streaming answers.
    [[nodiscard]] virtual bool can_stream() const { return false; }
    // Answers with `head` (its body unused) now and the bytes of `body` as they come.
    virtual void respond_streaming(SchemeResponse head, std::shared_ptr<SchemeBody> body);
};

// Answers with `head` and the bytes of `body`: streamed where the responder can, otherwise
// collected whole and answered then, or answered with `failure` when the body fails.
void answer_streaming(std::unique_ptr<SchemeResponder> responder, SchemeResponse head, std::shared_ptr<SchemeBody> body,
    SchemeResponse failure);

using AsyncSchemeHandler = std::function<void(App&, SchemeRequest, std::unique_ptr<SchemeResponder>)>;

} // namespace kivo::window_shell
