/*
 * Runs HTTP requests through libcurl on a shared transfer loop and hands each answer back to an
 * asio coroutine. await_http_exchange builds a Transfer with prepare, adds it to TransferLoop and
 * suspends. libcurl then drives the header, body and progress callbacks, and loop_finished passes
 * the collected HttpExchange to a completion posted to the coroutine's executor. Headers are
 * gathered block by block, so only the final answer's status and headers are kept, and the body is
 * cut off at the request's limit. A request that libcurl will not accept completes at once with
 * prepared false.
 */
#include "platform/http_exchange.h"

#include "platform/transfer_loop.h"

#include <curl/curl.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>
#include <memory>

namespace kivo::platform {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        // Only the ASCII letters A to Z are folded, so "Content-Type" matches "content-type".
        const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    // Trailing CR and LF are stripped too, because header lines arrive with their line ending.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// One request in flight; touched by the loop thread only once it was handed over.
struct Transfer final : LoopTransfer {
    HttpRequest request;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    HttpExchange exchange;
    // Status of the header block being read; it stays 0 when the block's status line has no
    // three-digit code.
    long block_status = 0;
    // Headers of the current block only; they are cleared at each new status line.
    std::vector<std::pair<std::string, std::string>> block_headers;
    // Set when the header callback ended the transfer on purpose, so the abort libcurl then
    // reports is not recorded as an error.
    bool stopped_after_headers = false;
    std::function<void(HttpExchange)> done;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() override
    {
        if (easy)
            curl_easy_cleanup(easy);
        if (headers)
            curl_slist_free_all(headers);
    }

    [[nodiscard]] bool reads_body(long status) const
    {
        // The range is inclusive; e.g. body_from 200 and body_to 299 read bodies only for 2xx
        // answers.
        return status >= request.body_from && status <= request.body_to;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            // A new status line starts a new block: after a 1xx answer or a redirect.
            transfer.block_headers.clear();
            transfer.block_status = 0;
            const auto blank = line.find(' ');
            if (blank != std::string_view::npos) {
                // The three characters after the first blank are taken as the code; e.g. "HTTP/1.1
                // 404 Not Found" gives 404 and "HTTP/2 200" gives 200.
                const auto code = line.substr(blank + 1, 3);
                if (code.size() == 3 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }))
                    transfer.block_status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            }
            return length;
        }
        // The blank line ends a block. A block with status 200 or more that is not a redirect
        // about to be followed is the final answer. Only the first such block is kept, because
        // exchange.status is nonzero after it.
        if (trim_blanks(line).empty()) {
            const long status = transfer.block_status;
            const bool followed = transfer.request.max_redirects > 0 && status >= 300 && status <= 399;
            if (status >= 200 && !followed && transfer.exchange.status == 0) {
                transfer.exchange.status = status;
                transfer.exchange.headers = std::move(transfer.block_headers);
                // A status whose body is not wanted ends the transfer here.
                if (!transfer.reads_body(status)) {
                    transfer.stopped_after_headers = true;
                    // Returning a count other than the length makes libcurl abort the transfer.
                    return 0;
                }
            }
            return length;
        }
        const auto colon = line.find(':');
        // Lines without a colon are ignored. Name and value are trimmed, so "X-A:  1\r\n" becomes
        // ("X-A", "1").
        if (colon != std::string_view::npos)
            transfer.block_headers.emplace_back(
                std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1))));
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t length = size * count;
        // Bodies of redirects and interim answers are not the answer's.
        if (transfer.exchange.status == 0)
            return length;
        // A piece that would pass the limit is dropped entirely and the transfer aborted; e.g.
        // with limit 1000 and 900 bytes stored, a 200-byte piece is refused.
        if (transfer.exchange.body.size() + length > transfer.request.body_limit) {
            transfer.exchange.over_limit = true;
            return 0;
        }
        transfer.exchange.body.append(data, length);
        return length;
    }

    static int on_progress(void* user, curl_off_t total, curl_off_t, curl_off_t, curl_off_t)
    {
        auto& transfer = *static_cast<Transfer*>(user);
        // An announced length past the cap ends the transfer before its body is read.
        if (transfer.exchange.status != 0 && total > 0
            && static_cast<std::uint64_t>(total) > transfer.request.body_limit) {
            transfer.exchange.over_limit = true;
            return 1;
        }
        return 0;
    }

    [[nodiscard]] CURL* easy_handle() const override { return easy; }

    void loop_finished(CURLcode code) override
    {
        // complete needs a clean finish, a body within the limit and a final status. A transfer
        // stopped after its headers keeps its status and headers, with complete false and no error
        // text.
        exchange.complete = code == CURLE_OK && !exchange.over_limit && exchange.status != 0;
        if (code != CURLE_OK && !stopped_after_headers)
            exchange.error = curl_easy_strerror(code);
        // done is moved out before it is called, so the Transfer no longer holds the callback once
        // it has run.
        auto answer = std::move(done);
        answer(std::move(exchange));
    }
};

// The transfer set up for the loop, or nothing when libcurl refuses a setting.
std::shared_ptr<Transfer> prepare(HttpRequest request)
{
    // Makes sure the loop's single instance exists before the first easy handle is created.
    TransferLoop::instance();
    auto transfer = std::make_shared<Transfer>();
    transfer->request = std::move(request);
    const HttpRequest& r = transfer->request;
    transfer->easy = curl_easy_init();
    if (!transfer->easy)
        return nullptr;
    for (const auto& header : r.headers) {
        // On failure curl_slist_append returns null and leaves the existing list alone, so
        // transfer->headers still owns it and the destructor frees it.
        curl_slist* extended = curl_slist_append(transfer->headers, header.c_str());
        if (!extended)
            return nullptr;
        transfer->headers = extended;
    }
    CURL* easy = transfer->easy;
    bool prepared = true;
    // Once one setting fails, the && skips every later curl_easy_setopt call, and prepared stays
    // false.
    const auto set = [&](CURLoption option, auto value) {
        prepared = prepared && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    // A zero or negative total timeout becomes 1 ms, since libcurl treats 0 as no timeout at all.
    const long total_ms = std::max<long>(1, static_cast<long>(r.total_timeout.count()));
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, r.protocols.c_str());
    set(CURLOPT_REDIR_PROTOCOLS_STR, r.protocols.c_str());
    set(CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
    if (r.max_redirects > 0)
        set(CURLOPT_MAXREDIRS, r.max_redirects);
    if (r.direct) {
        // An empty proxy also overrides the proxy variables of the environment.
        set(CURLOPT_PROXY, "");
        set(CURLOPT_NOPROXY, "*");
    }
    if (r.http_1_1)
        set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Verbose output would print the request's headers, credentials among them.
    set(CURLOPT_VERBOSE, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_TIMEOUT_MS, total_ms);
    // The connect timeout is capped at the total; e.g. 5000 ms total and 10000 ms connect give
    // 5000 ms.
    if (r.connect_timeout.count() > 0)
        set(CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(total_ms, static_cast<long>(r.connect_timeout.count())));
    if (transfer->headers)
        set(CURLOPT_HTTPHEADER, transfer->headers);
    if (r.user_agent)
        set(CURLOPT_USERAGENT, r.user_agent->c_str());
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, transfer.get());
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, transfer.get());
    // Large pieces arrive in few callbacks.
    set(CURLOPT_BUFFERSIZE, 256L * 1024L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, transfer.get());
    set(CURLOPT_NOPROGRESS, 0L);
    // HEAD asks for headers only. POST sends the body with its exact size, which the Transfer
    // keeps alive because libcurl does not copy POSTFIELDS. Any method other than GET is sent by
    // name.
    if (r.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (r.method == "POST") {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        set(CURLOPT_POSTFIELDS, r.body.data());
    } else if (r.method != "GET") {
        set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.trusted_certificates) {
        // CURL_BLOB_COPY makes libcurl copy the bytes, so the local blob may go out of scope.
        // Clearing the file and folder settings leaves only the given certificates set.
        curl_blob blob { .data = const_cast<char*>(r.trusted_certificates->data()),
            .len = r.trusted_certificates->size(),
            .flags = CURL_BLOB_COPY };
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!prepared)
        return nullptr;
    return transfer;
}

} // namespace

std::optional<std::string> HttpExchange::first_header(std::string_view name) const
{
    // Returns the first match in arrival order; later headers with the same name are not seen.
    for (const auto& [key, value] : headers)
        if (equals_ignoring_case(key, name))
            return value;
    return std::nullopt;
}

asio::awaitable<HttpExchange> await_http_exchange(HttpRequest request)
{
    auto initiate = [request = std::move(request)](auto handler) mutable {
        // The handler is put behind a shared pointer so that resume stays copyable, as
        // std::function needs, even when the handler can only be moved.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Posted, never run inline: the coroutine resumes on its own executor, not the loop's thread.
        // The executor counts the exchange as its work, so that a context run for this one
        // exchange does not end before the answer is in.
        auto executor = asio::prefer(asio::get_associated_executor(*shared), asio::execution::outstanding_work.tracked);
        auto resume = [shared, executor](HttpExchange exchange) {
            asio::post(
                executor, [shared, exchange = std::move(exchange)]() mutable { (*shared)(std::move(exchange)); });
        };
        auto transfer = prepare(std::move(request));
        if (!transfer) {
            // A request that could not be set up still resumes the coroutine through the same
            // posted path, with prepared false.
            resume(HttpExchange { .prepared = false });
            return;
        }
        transfer->done = std::move(resume);
        TransferLoop::instance().add(std::move(transfer));
    };
    auto exchanged = asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpExchange)>(
        std::move(initiate), asio::use_awaitable);
    co_return co_await std::move(exchanged);
}

} // namespace kivo::platform
