#include "media/media_proxy.h"

#include "platform/transfer_loop.h"
#include "support/content_range.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace kivo::media {

namespace {

using window_shell::HeaderList;
using window_shell::SchemeRequest;
using window_shell::SchemeResponse;

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool is_lower_hex_id(std::string_view id)
{
    return id.size() == 64
        && std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// TAB and the visible ASCII range with the blank.
bool is_plain_header_text(std::string_view value)
{
    return std::ranges::all_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

// What a response header may carry: no control byte but TAB.
bool is_assemblable_header_value(std::string_view value)
{
    return std::ranges::none_of(value, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool is_method_token(std::string_view method)
{
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return !method.empty() && std::ranges::all_of(method, [&](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
            || kSymbols.find(c) != std::string_view::npos;
    });
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

} // namespace

// One libcurl transfer on the shared loop. The loop thread runs its callbacks; a caller on another
// thread reads its fields under `mutex` and waits on `changed`.
struct EngineAnswer::Transfer final : platform::LoopTransfer, std::enable_shared_from_this<EngineAnswer::Transfer> {
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    bool head = false;

    std::mutex mutex;
    std::condition_variable changed;
    int status = 0;
    HeaderList headers;
    bool headers_complete = false;
    curl_off_t announced = -1;
    // Body bytes that arrive before anyone collects them pause the transfer instead of piling up.
    bool collecting = false;
    std::size_t limit = 0;
    std::vector<std::uint8_t> body;
    bool over_limit = false;
    bool finished = false;
    CURLcode result = CURLE_OK;
    // Where the body goes as it arrives, when it is streamed instead of collected; loop thread only.
    std::shared_ptr<window_shell::SchemeBody> sink;
    std::size_t streamed = 0;
    // The part of the engine's body that is handed on: `skip` bytes are dropped first, then at most
    // `keep` bytes go on; once they have, the transfer ends as complete. Loop thread only.
    std::uint64_t skip = 0;
    std::optional<std::uint64_t> keep;
    bool cut_short = false; // guarded by mutex
    // The total time-out counts the engine's time only: while we hold the transfer paused for its
    // reader, the deadline moves on by as much. Loop thread only.
    std::chrono::steady_clock::time_point deadline;
    std::optional<std::chrono::steady_clock::time_point> paused_since;

    // Set by an asynchronous caller; run on the loop thread. A false answer ends the transfer.
    std::function<bool(Transfer&)> on_headers;
    std::function<void(Transfer&)> on_finished;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() override
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (request_headers)
            curl_slist_free_all(request_headers);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        bool complete = false;
        {
            std::lock_guard lock(transfer.mutex);
            // Trailer fields are ignored; the headers stay as they were handed out.
            if (transfer.headers_complete)
                return length;
            if (line.starts_with("HTTP/")) {
                // A new status line starts a new block (after an interim 1xx answer, say).
                transfer.headers.clear();
                transfer.headers_complete = false;
                transfer.status = 0;
                const auto blank = line.find(' ');
                if (blank != std::string_view::npos) {
                    const auto code = line.substr(blank + 1, 3);
                    if (code.size() == 3 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }))
                        transfer.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
                }
                return length;
            }
            if (line == "\r\n" || line == "\n") {
                if (transfer.status < 200)
                    return length;
                transfer.headers_complete = true;
                // A HEAD answer has no body, whatever length it announces for the item.
                curl_off_t announced = -1;
                if (!transfer.head
                    && curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK)
                    transfer.announced = announced;
                complete = true;
            } else {
                const auto colon = line.find(':');
                if (colon != std::string_view::npos && colon > 0)
                    transfer.headers.emplace_back(
                        std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
                return length;
            }
        }
        transfer.changed.notify_all();
        if (complete && transfer.on_headers) {
            bool go_on = false;
            try {
                go_on = transfer.on_headers(transfer);
            } catch (...) {
                go_on = false;
            }
            if (!go_on)
                return 0; // ends the transfer with a write error
        }
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(transfer.skip, length));
        std::size_t taken = length - from;
        if (transfer.keep)
            taken = static_cast<std::size_t>(std::min<std::uint64_t>(taken, *transfer.keep));
        if (taken > 0) {
            const std::size_t handed
                = transfer.sink ? transfer.stream(data + from, taken) : transfer.collect(data + from, taken);
            if (handed != taken)
                return handed == CURL_WRITEFUNC_PAUSE ? handed : 0;
        }
        transfer.skip -= from;
        if (transfer.keep) {
            *transfer.keep -= taken;
            if (*transfer.keep == 0) {
                // The span is whole: whatever else the engine sends is not read.
                std::lock_guard lock(transfer.mutex);
                transfer.cut_short = true;
                return 0;
            }
        }
        return length;
    }

    std::size_t collect(const char* data, std::size_t length)
    {
        std::lock_guard lock(mutex);
        if (!collecting)
            return pause();
        // The cap holds for the piece about to be kept, however the engine announced its length.
        if (body.size() + length > limit) {
            over_limit = true;
            return 0;
        }
        try {
            body.insert(body.end(), reinterpret_cast<const std::uint8_t*>(data),
                reinterpret_cast<const std::uint8_t*>(data) + length);
        } catch (...) {
            return 0;
        }
        return length;
    }

    // Whether the body arrived as far as it was to be read. Under `mutex`.
    [[nodiscard]] bool completed() const
    {
        return headers_complete && !over_limit && (result == CURLE_OK || cut_short);
    }

    // Hands a piece on to the sink; a sink that is full pauses the transfer until it has room.
    std::size_t stream(const char* data, std::size_t length)
    {
        if (streamed + length > limit) {
            std::lock_guard lock(mutex);
            over_limit = true;
            return 0;
        }
        switch (sink->offer(reinterpret_cast<const std::uint8_t*>(data), length)) {
        case window_shell::SchemeBody::Offer::Taken:
            streamed += length;
            return length;
        case window_shell::SchemeBody::Offer::Full:
            return pause();
        case window_shell::SchemeBody::Offer::Closed:
            break;
        }
        return 0;
    }

    std::size_t pause()
    {
        if (!paused_since)
            paused_since = std::chrono::steady_clock::now();
        return CURL_WRITEFUNC_PAUSE;
    }

    [[nodiscard]] CURL* easy_handle() const override { return easy; }

    // The time held paused does not count against the deadline.
    void resuming(std::chrono::steady_clock::time_point now) override
    {
        if (paused_since)
            deadline += now - *std::exchange(paused_since, std::nullopt);
    }

    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> loop_deadline() const override
    {
        if (paused_since)
            return std::nullopt;
        return deadline;
    }

    void loop_finished(CURLcode code) override
    {
        {
            std::lock_guard lock(mutex);
            finished = true;
            result = code;
        }
        changed.notify_all();
        if (on_finished) {
            try {
                on_finished(*this);
            } catch (...) {
            }
            on_finished = nullptr;
        }
    }
};

namespace {

using Transfer = EngineAnswer::Transfer;

using platform::TransferLoop;

// A transfer ready to be added to the loop, or nothing when the request cannot be sent.
std::shared_ptr<Transfer> prepare_transfer(const WorkspaceMediaRequest& request, const EngineClientSettings& settings,
    const engine::EngineConnection& connection, std::chrono::steady_clock::time_point arrival)
{
    if (!is_lower_hex_id(request.id))
        return nullptr;
    const auto endpoint = connection.current();
    if (!endpoint)
        return nullptr;
    if (!is_method_token(request.method))
        return nullptr;
    if (request.range && request.range->size() > kLongestRange)
        return nullptr;

    TransferLoop::instance();
    auto transfer = std::make_shared<Transfer>();
    transfer->easy = curl_easy_init();
    if (!transfer->easy)
        return nullptr;
    CURL* easy = transfer->easy;

    const std::string url
        = "http://127.0.0.1:" + std::to_string(endpoint->port) + "/workspace-media/" + request.id + request.path_suffix;
    const std::string authorization = "Authorization: Bearer " + endpoint->token;
    // curl would add "Accept: */*" of its own; no header but these two is sent.
    const std::string range_header = request.range ? "Range: " + *request.range : std::string();
    for (const std::string* header : { &authorization, &range_header }) {
        if (header->empty())
            continue;
        curl_slist* extended = curl_slist_append(transfer->request_headers, header->c_str());
        if (!extended)
            return nullptr;
        transfer->request_headers = extended;
    }
    if (curl_slist* extended = curl_slist_append(transfer->request_headers, "Accept:"))
        transfer->request_headers = extended;
    else
        return nullptr;

    // The whole request is bounded from its arrival, whatever happened before it reached the loop.
    const auto spent
        = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - arrival);
    const long total_ms = std::max<long>(1, static_cast<long>((settings.total_timeout - spent).count()));
    const long connect_ms = std::min<long>(total_ms, static_cast<long>(settings.connect_timeout.count()));

    // The total limit is the loop's own (Transfer::deadline): curl's would count while we hold the
    // transfer paused.
    transfer->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    transfer->head = request.method == "HEAD";
    bool configured = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
        // An empty proxy also overrides the proxy variables of the environment.
        curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_NOPROXY, "*") == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        // Verbose output would print the Authorization header.
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->request_headers) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L) == CURLE_OK;
    if (configured) {
        if (transfer->head)
            configured = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
        else if (request.method != "GET")
            configured = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
    if (!configured)
        return nullptr;
    return transfer;
}

} // namespace

EngineAnswer::EngineAnswer(std::shared_ptr<Transfer> transfer)
    : m_transfer(std::move(transfer))
{
}
EngineAnswer::EngineAnswer(EngineAnswer&&) noexcept = default;
EngineAnswer& EngineAnswer::operator=(EngineAnswer&& other) noexcept
{
    if (this != &other) {
        release();
        m_transfer = std::move(other.m_transfer);
    }
    return *this;
}
EngineAnswer::~EngineAnswer()
{
    release();
}

void EngineAnswer::release()
{
    if (!m_transfer)
        return;
    bool finished = false;
    {
        std::lock_guard lock(m_transfer->mutex);
        finished = m_transfer->finished;
    }
    if (!finished)
        TransferLoop::instance().drop(std::move(m_transfer));
    m_transfer.reset();
}

int EngineAnswer::status() const
{
    std::lock_guard lock(m_transfer->mutex);
    return m_transfer->status;
}

const HeaderList& EngineAnswer::headers() const
{
    // Complete before the answer is handed out, and never changed afterwards.
    return m_transfer->headers;
}

std::optional<std::string> EngineAnswer::first_header(std::string_view name) const
{
    for (const auto& [header, value] : m_transfer->headers) {
        if (equals_ignoring_case(header, name))
            return value;
    }
    return std::nullopt;
}

std::optional<EngineAnswer> send_workspace_media_request(const WorkspaceMediaRequest& request,
    const EngineClientSettings& settings, const engine::EngineConnection& connection)
{
    auto transfer = prepare_transfer(request, settings, connection, std::chrono::steady_clock::now());
    if (!transfer)
        return std::nullopt;
    TransferLoop::instance().add(transfer);
    bool ok = false;
    {
        std::unique_lock lock(transfer->mutex);
        transfer->changed.wait(lock, [&] { return transfer->headers_complete || transfer->finished; });
        ok = transfer->headers_complete && !(transfer->finished && transfer->result != CURLE_OK);
    }
    EngineAnswer answer(std::move(transfer));
    if (!ok)
        return std::nullopt;
    return answer;
}

std::optional<std::vector<std::uint8_t>> collect_body_capped(EngineAnswer& answer, std::size_t limit)
{
    auto& transfer = answer.m_transfer;
    {
        std::lock_guard lock(transfer->mutex);
        if (transfer->announced >= 0 && static_cast<std::uint64_t>(transfer->announced) > limit)
            return std::nullopt;
        // Within the limit, the announcement sizes the buffer once; the cap still holds per piece.
        if (transfer->announced > 0)
            transfer->body.reserve(static_cast<std::size_t>(transfer->announced));
        transfer->limit = limit;
        transfer->collecting = true;
    }
    TransferLoop::instance().resume(transfer);
    std::unique_lock lock(transfer->mutex);
    transfer->changed.wait(lock, [&] { return transfer->finished; });
    if (!transfer->completed())
        return std::nullopt;
    return std::move(transfer->body);
}

std::optional<std::string> parse_workspace_media_request(const SchemeRequest& request)
{
    if (request.method != "GET" && request.method != "HEAD")
        return std::nullopt;
    // The raw text is judged: a URL normaliser would drop ":443" or resolve "..".
    const std::string_view uri = request.uri;
    if (uri.find('?') != std::string_view::npos)
        return std::nullopt;
    const auto separator = uri.find("://");
    if (separator == std::string_view::npos)
        return std::nullopt;
    const auto scheme = uri.substr(0, separator);
    const auto rest = uri.substr(separator + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return std::nullopt;
    const auto authority = rest.substr(0, slash);
    const auto path = rest.substr(slash);
    const bool own_scheme = scheme == "kivo-media" && authority == "localhost";
    const bool web_form = (scheme == "http" || scheme == "https") && authority == "kivo-media.localhost";
    if (!own_scheme && !web_form)
        return std::nullopt;
    if (path.size() != 65 || !is_lower_hex_id(path.substr(1)))
        return std::nullopt;
    return std::string(path.substr(1));
}

SchemeResponse workspace_media_not_found()
{
    return SchemeResponse { 404, { { "Cache-Control", "no-store" } }, {} };
}

namespace {

// A Range value as it goes on to the engine: a value with other bytes than plain text is dropped,
// and the request goes on without it.
std::optional<std::string> plain_range(const std::string& value)
{
    if (is_plain_header_text(value))
        return value;
    return std::nullopt;
}

// The Range of the page's request that goes on to the engine: the first one, when it is plain text.
std::optional<std::string> forwarded_range(const SchemeRequest& request)
{
    for (const auto& [name, value] : request.headers) {
        if (equals_ignoring_case(name, "Range"))
            return plain_range(value);
    }
    return std::nullopt;
}

// Whether the span a piece belongs to was asked with a Range that this request would refuse if
// it were its own (one too long to forward).
bool refuses_whole_range(const SchemeRequest& request)
{
    const auto whole = request.whole_range ? plain_range(*request.whole_range) : std::nullopt;
    return whole && whole->size() > kLongestRange;
}

std::optional<std::string> first_of(const HeaderList& headers, std::string_view name)
{
    for (const auto& [header, value] : headers) {
        if (equals_ignoring_case(header, name))
            return value;
    }
    return std::nullopt;
}

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" as the page asked it.
struct AskedSpan {
    std::optional<std::uint64_t> first; // none: the last `suffix` bytes
    std::optional<std::uint64_t> last;
    std::uint64_t suffix = 0;
};

std::optional<AskedSpan> asked_span(std::string_view range)
{
    if (!range.starts_with("bytes="))
        return std::nullopt;
    range.remove_prefix(6);
    const auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    const auto before = range.substr(0, dash);
    const auto after = range.substr(dash + 1);
    AskedSpan span;
    if (before.empty()) {
        const auto suffix = support::parse_decimal(after);
        if (!suffix || *suffix == 0)
            return std::nullopt;
        span.suffix = *suffix;
        return span;
    }
    span.first = support::parse_decimal(before);
    if (!span.first)
        return std::nullopt;
    if (!after.empty()) {
        span.last = support::parse_decimal(after);
        if (!span.last || *span.last < *span.first)
            return std::nullopt;
    }
    return span;
}

struct Span {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

// The bytes of an item of `total` bytes that the span asks for; none when it asks for none of them.
std::optional<Span> resolve(const AskedSpan& asked, std::uint64_t total)
{
    if (total == 0)
        return std::nullopt;
    if (!asked.first)
        return Span { total - std::min(asked.suffix, total), total - 1 };
    if (*asked.first >= total)
        return std::nullopt;
    return Span { *asked.first, std::min(asked.last.value_or(total - 1), total - 1) };
}

// What the page gets, framed by what is sent whatever the engine announced: the status, the
// length and range to announce, and the part of the engine's body that goes on.
struct Framing {
    int status = 200;
    std::optional<std::uint64_t> length; // none: announced by none
    std::optional<std::string> content_range;
    std::uint64_t skip = 0;
    std::optional<std::uint64_t> keep;
    // The body is collected whole first and cut then: a 200 of unknown length to a Range.
    std::optional<AskedSpan> cut_after;
    // The body collected must be exactly this long (a 206 of unknown length).
    std::optional<std::uint64_t> exact;
};

std::string span_text(const Span& span, std::uint64_t total)
{
    return "bytes " + std::to_string(span.first) + "-" + std::to_string(span.last) + "/" + std::to_string(total);
}

std::optional<Framing> frame(int status, const HeaderList& engine_headers, const std::optional<std::string>& range)
{
    // A chunked body is framed by its chunks, whatever length stands beside them.
    const bool chunked = first_of(engine_headers, "Transfer-Encoding").has_value();
    const auto announced = first_of(engine_headers, "Content-Length");
    const std::optional<std::uint64_t> length
        = chunked || !announced ? std::nullopt : support::parse_decimal(*announced);
    if (!chunked && announced && !length)
        return std::nullopt;
    const auto asked = range ? asked_span(*range) : std::nullopt;
    Framing framing;
    if (status == 200) {
        if (!asked) {
            // No Range, or one of another form: the whole item, as a server may answer any Range.
            framing.length = length;
            return framing;
        }
        if (!length) {
            framing.cut_after = asked;
            return framing;
        }
        const auto span = resolve(*asked, *length);
        if (!span)
            return std::nullopt;
        framing.status = 206;
        framing.length = span->last - span->first + 1;
        framing.content_range = span_text(*span, *length);
        framing.skip = span->first;
        framing.keep = framing.length;
        return framing;
    }
    // A 206: the span it holds must be one that can be read, and what was asked must start in it.
    const auto held_range = first_of(engine_headers, "Content-Range");
    const auto held = held_range ? support::parse_content_range(*held_range) : std::nullopt;
    if (!held)
        return std::nullopt;
    const Span span { held->first, held->last };
    const std::uint64_t total = held->total;
    const std::uint64_t size = span.last - span.first + 1;
    if (length && *length != size)
        return std::nullopt;
    if (!range) {
        // Only the whole item goes to a request that asked for no part of it.
        if (span.first != 0 || span.last + 1 != total)
            return std::nullopt;
        framing.length = size;
        framing.exact = length ? std::nullopt : std::optional(size);
        return framing;
    }
    const auto wanted = asked ? resolve(*asked, total) : std::nullopt;
    if (!wanted || wanted->first < span.first || wanted->first > span.last)
        return std::nullopt;
    const Span sent { wanted->first, std::min(wanted->last, span.last) };
    framing.status = 206;
    framing.length = sent.last - sent.first + 1;
    framing.content_range = span_text(sent, total);
    framing.skip = sent.first - span.first;
    framing.keep = framing.length;
    // Without a length of the engine's, the count is known only once the body is whole.
    if (!length)
        framing.exact = framing.length;
    return framing;
}

// The answer to the page from the engine's status and headers, or nothing when they are refused.
std::optional<SchemeResponse> judged_head(int status, const HeaderList& engine_headers)
{
    if (status != 200 && status != 206)
        return std::nullopt;
    const auto type = first_of(engine_headers, "Content-Type");
    if (!type || !is_plain_header_text(*type)
        || std::ranges::find(kAcceptedMediaTypes, *type) == kAcceptedMediaTypes.end())
        return std::nullopt;
    SchemeResponse response { status,
        { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" },
            { "Access-Control-Allow-Origin", "*" } },
        {} };
    for (const char* name : { "Content-Type", "Content-Length", "Content-Range", "Accept-Ranges" }) {
        if (auto value = first_of(engine_headers, name)) {
            if (!is_assemblable_header_value(*value))
                return std::nullopt;
            response.headers.emplace_back(name, std::move(*value));
        }
    }
    return response;
}

// Puts the framing's status, length and range in place of the engine's.
void apply_framing(SchemeResponse& response, const Framing& framing, std::optional<std::uint64_t> length)
{
    response.status = framing.status;
    HeaderList headers;
    for (auto& header : response.headers) {
        if (equals_ignoring_case(header.first, "Content-Length") || equals_ignoring_case(header.first, "Content-Range"))
            continue;
        const bool type = equals_ignoring_case(header.first, "Content-Type");
        headers.push_back(std::move(header));
        if (type) {
            if (length)
                headers.emplace_back("Content-Length", std::to_string(*length));
            if (framing.content_range)
                headers.emplace_back("Content-Range", *framing.content_range);
        }
    }
    response.headers = std::move(headers);
}

// The whole collected body cut to what was asked; false when it cannot be.
bool cut_collected(SchemeResponse& response, Framing framing, std::vector<std::uint8_t> body)
{
    if (framing.exact && body.size() != *framing.exact)
        return false;
    if (framing.cut_after) {
        const auto total = static_cast<std::uint64_t>(body.size());
        const auto span = resolve(*framing.cut_after, total);
        if (!span)
            return false;
        body = std::vector<std::uint8_t>(body.begin() + static_cast<std::ptrdiff_t>(span->first),
            body.begin() + static_cast<std::ptrdiff_t>(span->last + 1));
        framing.status = 206;
        framing.content_range = span_text(*span, total);
    }
    apply_framing(response, framing, body.size());
    response.body = std::move(body);
    return true;
}

// Answers exactly once, whoever gets there first.
struct ProxyReply {
    std::unique_ptr<window_shell::SchemeResponder> responder;
    std::optional<SchemeResponse> prepared;
    std::optional<Framing> framing; // set when the body is collected whole and framed at its end
    std::shared_ptr<window_shell::SchemeBody> body; // once the status is out

    void answer(SchemeResponse response)
    {
        if (auto taken = std::exchange(responder, nullptr))
            taken->respond(std::move(response));
    }

    // Sends the prepared status and headers now; the body follows through `body` as it arrives.
    void stream(Transfer& transfer)
    {
        auto taken = std::exchange(responder, nullptr);
        if (!taken)
            return;
        body = std::make_shared<window_shell::SchemeBody>();
        const std::weak_ptr<Transfer> weak = transfer.weak_from_this();
        body->set_producer(
            [weak] {
                if (auto alive = weak.lock())
                    TransferLoop::instance().resume(std::move(alive));
            },
            [weak] {
                if (auto alive = weak.lock())
                    TransferLoop::instance().drop(std::move(alive));
            });
        transfer.sink = body;
        window_shell::answer_streaming(std::move(taken), std::move(*prepared), body, workspace_media_not_found());
    }
};

} // namespace

void start_workspace_media(SchemeRequest request, std::unique_ptr<window_shell::SchemeResponder> responder,
    const EngineClientSettings& settings, const engine::EngineConnection& connection)
{
    const auto arrival = std::chrono::steady_clock::now();
    auto reply = std::make_shared<ProxyReply>();
    reply->responder = std::move(responder);
    try {
        const auto id = parse_workspace_media_request(request);
        if (!id || refuses_whole_range(request)) {
            reply->answer(workspace_media_not_found());
            return;
        }
        auto transfer = prepare_transfer(
            { .id = *id, .path_suffix = "", .method = request.method, .range = forwarded_range(request) }, settings,
            connection, arrival);
        if (!transfer) {
            reply->answer(workspace_media_not_found());
            return;
        }
        // Both run on the loop thread, one after the other: the reply needs no lock of its own.
        transfer->on_headers = [reply, range = forwarded_range(request)](Transfer& t) {
            reply->prepared = judged_head(t.status, t.headers);
            if (!reply->prepared)
                return false;
            if (t.head) {
                // A HEAD answer has no body to wait for, and tells the item's length as the engine does.
                return t.status != 206 || range.has_value();
            }
            auto framing = frame(t.status, t.headers, range);
            if (!framing || (framing->length && *framing->length > kProxyBodyLimit))
                return false;
            t.skip = framing->skip;
            t.keep = framing->keep;
            if (!framing->exact && !framing->cut_after) {
                // Framed before the first byte: the answer goes out as its bytes arrive.
                apply_framing(*reply->prepared, *framing, framing->length);
                reply->stream(t);
            } else {
                reply->framing = std::move(framing);
            }
            return true;
        };
        transfer->on_finished = [reply](Transfer& t) {
            if (reply->body) {
                // The status is out: a failure now can only cut the answer off.
                bool complete = false;
                {
                    std::lock_guard lock(t.mutex);
                    complete = t.completed();
                }
                t.sink = nullptr;
                if (complete)
                    reply->body->finish();
                else
                    reply->body->fail();
                return;
            }
            SchemeResponse response = workspace_media_not_found();
            {
                std::lock_guard lock(t.mutex);
                if (reply->prepared && t.completed()) {
                    if (reply->framing) {
                        if (cut_collected(*reply->prepared, *reply->framing, std::move(t.body)))
                            response = std::move(*reply->prepared);
                    } else {
                        response = std::move(*reply->prepared);
                        response.body = std::move(t.body);
                    }
                }
            }
            reply->answer(std::move(response));
        };
        transfer->limit = kProxyBodyLimit;
        transfer->collecting = true;
        TransferLoop::instance().add(std::move(transfer));
    } catch (...) {
        reply->answer(workspace_media_not_found());
    }
}

namespace {

class WaitingResponder final : public window_shell::SchemeResponder {
public:
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<SchemeResponse> response;
    };
    explicit WaitingResponder(std::shared_ptr<Slot> slot)
        : m_slot(std::move(slot))
    {
    }
    void respond(SchemeResponse response) override
    {
        {
            std::lock_guard lock(m_slot->mutex);
            m_slot->response = std::move(response);
        }
        m_slot->done.notify_all();
    }

private:
    std::shared_ptr<Slot> m_slot;
};

} // namespace

void serve_workspace_media(const SchemeRequest& request, window_shell::SchemeResponder& responder,
    const EngineClientSettings& settings, const engine::EngineConnection& connection)
{
    SchemeResponse response = workspace_media_not_found();
    try {
        auto slot = std::make_shared<WaitingResponder::Slot>();
        start_workspace_media(request, std::make_unique<WaitingResponder>(slot), settings, connection);
        std::unique_lock lock(slot->mutex);
        slot->done.wait(lock, [&] { return slot->response.has_value(); });
        response = std::move(*slot->response);
    } catch (...) {
        response = workspace_media_not_found();
    }
    responder.respond(std::move(response));
}

} // namespace kivo::media
