#include "media/media_proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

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

void initialise_curl_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

// One libcurl transfer driven step by step: until the headers are in, and later until the body
// is read. Body bytes that arrive before anyone reads them pause the transfer instead of piling up.
struct EngineAnswer::Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* request_headers = nullptr;
    bool added = false;
    bool head = false;

    int status = 0;
    HeaderList headers;
    bool headers_complete = false;

    bool collecting = false;
    std::size_t limit = 0;
    std::vector<std::uint8_t> body;
    bool over_limit = false;

    bool finished = false;
    CURLcode result = CURLE_OK;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer()
    {
        if (added)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        if (request_headers)
            curl_slist_free_all(request_headers);
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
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
            if (transfer.status >= 200)
                transfer.headers_complete = true;
            return length;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0)
            transfer.headers.emplace_back(
                std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        if (!transfer.collecting)
            return CURL_WRITEFUNC_PAUSE;
        // The cap holds for the piece about to be kept, however the engine announced its length.
        if (transfer.body.size() + length > transfer.limit) {
            transfer.over_limit = true;
            return 0;
        }
        transfer.body.insert(transfer.body.end(), reinterpret_cast<const std::uint8_t*>(data),
            reinterpret_cast<const std::uint8_t*>(data) + length);
        return length;
    }

    // Runs the transfer until it finishes or `enough` says so; false when curl itself fails.
    template <class F> bool drive(F&& enough)
    {
        for (;;) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK)
                return false;
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE) {
                    finished = true;
                    result = message->data.result;
                }
            }
            if (finished || enough())
                return true;
            if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK)
                return false;
        }
    }
};

EngineAnswer::EngineAnswer(std::unique_ptr<Transfer> transfer)
    : m_transfer(std::move(transfer))
{
}
EngineAnswer::EngineAnswer(EngineAnswer&&) noexcept = default;
EngineAnswer& EngineAnswer::operator=(EngineAnswer&&) noexcept = default;
EngineAnswer::~EngineAnswer() = default;

int EngineAnswer::status() const
{
    return m_transfer->status;
}

const HeaderList& EngineAnswer::headers() const
{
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
    if (!is_lower_hex_id(request.id))
        return std::nullopt;
    const auto endpoint = connection.current();
    if (!endpoint)
        return std::nullopt;
    if (!is_method_token(request.method))
        return std::nullopt;
    if (request.range && request.range->size() > kLongestRange)
        return std::nullopt;

    initialise_curl_once();
    auto transfer = std::make_unique<EngineAnswer::Transfer>();
    transfer->easy = curl_easy_init();
    transfer->multi = curl_multi_init();
    if (!transfer->easy || !transfer->multi)
        return std::nullopt;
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
            return std::nullopt;
        transfer->request_headers = extended;
    }
    if (curl_slist* extended = curl_slist_append(transfer->request_headers, "Accept:"))
        transfer->request_headers = extended;
    else
        return std::nullopt;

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
        && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()))
            == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.total_timeout.count())) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->request_headers) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &EngineAnswer::Transfer::on_header) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get()) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &EngineAnswer::Transfer::on_body) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK
        && curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L) == CURLE_OK;
    if (configured) {
        if (transfer->head)
            configured = curl_easy_setopt(easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
        else if (request.method != "GET")
            configured = curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    }
    if (!configured)
        return std::nullopt;
    if (curl_multi_add_handle(transfer->multi, easy) != CURLM_OK)
        return std::nullopt;
    transfer->added = true;

    auto* raw = transfer.get();
    if (!raw->drive([raw] { return raw->headers_complete; }))
        return std::nullopt;
    if ((raw->finished && raw->result != CURLE_OK) || !raw->headers_complete)
        return std::nullopt;
    return EngineAnswer(std::move(transfer));
}

std::optional<std::vector<std::uint8_t>> collect_body_capped(EngineAnswer& answer, std::size_t limit)
{
    auto& transfer = *answer.m_transfer;
    // A HEAD answer has no body, whatever length it announces for the item.
    if (!transfer.head) {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK
            && announced >= 0) {
            if (static_cast<std::uint64_t>(announced) > limit)
                return std::nullopt;
            // Within the limit, the announcement sizes the buffer once; the cap still holds per piece.
            transfer.body.reserve(static_cast<std::size_t>(announced));
        }
    }
    transfer.limit = limit;
    transfer.collecting = true;
    if (!transfer.finished) {
        if (curl_easy_pause(transfer.easy, CURLPAUSE_CONT) != CURLE_OK && !transfer.over_limit)
            return std::nullopt;
        if (!transfer.over_limit && !transfer.drive([] { return false; }))
            return std::nullopt;
    }
    if (transfer.over_limit || !transfer.finished || transfer.result != CURLE_OK)
        return std::nullopt;
    return std::move(transfer.body);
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

SchemeResponse proxy_answer(
    const SchemeRequest& request, const EngineClientSettings& settings, const engine::EngineConnection& connection)
{
    const auto id = parse_workspace_media_request(request);
    if (!id)
        return workspace_media_not_found();

    std::optional<std::string> range;
    for (const auto& [name, value] : request.headers) {
        if (equals_ignoring_case(name, "Range")) {
            // A value with other bytes is dropped, and the request goes on without it.
            if (is_plain_header_text(value))
                range = value;
            break;
        }
    }
    auto answer = send_workspace_media_request(
        { .id = *id, .path_suffix = "", .method = request.method, .range = std::move(range) }, settings, connection);
    if (!answer)
        return workspace_media_not_found();
    if (answer->status() != 200 && answer->status() != 206)
        return workspace_media_not_found();
    const auto type = answer->first_header("Content-Type");
    if (!type || !is_plain_header_text(*type)
        || std::ranges::find(kAcceptedMediaTypes, *type) == kAcceptedMediaTypes.end())
        return workspace_media_not_found();

    SchemeResponse response { answer->status(),
        { { "Cache-Control", "no-store" }, { "X-Content-Type-Options", "nosniff" },
            { "Access-Control-Allow-Origin", "*" } },
        {} };
    for (const char* name : { "Content-Type", "Content-Length", "Content-Range", "Accept-Ranges" }) {
        if (auto value = answer->first_header(name)) {
            if (!is_assemblable_header_value(*value))
                return workspace_media_not_found();
            response.headers.emplace_back(name, std::move(*value));
        }
    }
    auto body = collect_body_capped(*answer, kProxyBodyLimit);
    if (!body)
        return workspace_media_not_found();
    response.body = std::move(*body);
    return response;
}

} // namespace

void serve_workspace_media(const SchemeRequest& request, window_shell::SchemeResponder& responder,
    const EngineClientSettings& settings, const engine::EngineConnection& connection)
{
    SchemeResponse response;
    try {
        response = proxy_answer(request, settings, connection);
    } catch (...) {
        response = workspace_media_not_found();
    }
    responder.respond(std::move(response));
}

} // namespace kivo::media
