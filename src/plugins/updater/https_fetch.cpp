/*
 * Downloads an https resource either into memory, through platform::await_http_exchange in a
 * coroutine, or into a file, through a FileTransfer run on the shared transfer loop while the
 * calling thread blocks. perform configures a libcurl easy handle that accepts https only,
 * redirects included, hands the transfer to the loop and waits on the promise that loop_finished
 * fulfils. The body and progress callbacks enforce the size limit and write each chunk to the file
 * as it arrives. Both paths report failures in the same order: size limit, then the request's own
 * failure, then a status outside 200–299.
 */
#include "plugins/updater/https_fetch.h"

#include "platform/transfer_loop.h"

#include <curl/curl.h>

#include <future>
#include <memory>

namespace kivo::window_shell::updater {

namespace {

constexpr const char* kUserAgent = "Kivo-Desktop-Updater/1.2.1";

// One download on the process's transfer loop, written to the file as it arrives; the caller
// waits for `ended`.
struct FileTransfer final : platform::LoopTransfer {
    // Borrowed from fetch_to_file's arguments; perform blocks until the loop has finished the
    // transfer, so both outlive its callbacks.
    const FetchOptions* options = nullptr;
    const platform::File* file = nullptr;
    CURL* easy = nullptr;
    std::uint64_t received = 0;
    // Set by the callbacks and checked before curl's result, since the abort they cause reaches
    // perform only as a generic curl error.
    bool over_limit = false;
    bool write_failed = false;
    std::promise<CURLcode> ended;

    FileTransfer() = default;
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;
    ~FileTransfer() override
    {
        if (easy)
            curl_easy_cleanup(easy);
    }

    [[nodiscard]] CURL* easy_handle() const override { return easy; }
    // Fulfils the promise perform waits on; a second call would throw std::future_error.
    void loop_finished(CURLcode code) override { ended.set_value(code); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<FileTransfer*>(user);
    const std::size_t length = size * count;
    // Returning fewer bytes than offered makes libcurl abort with a write error. With a limit of
    // 1000, 900 received and a 200-byte chunk, 1100 exceeds the limit and nothing of that chunk is
    // written.
    if (transfer.received + length > transfer.options->limit) {
        transfer.over_limit = true;
        return 0;
    }
    if (!transfer.file->write_all(std::span<const char>(data, length))) {
        transfer.write_failed = true;
        return 0;
    }
    transfer.received += length;
    return length;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t)
{
    auto& transfer = *static_cast<FileTransfer*>(user);
    // An announced length past the cap ends the transfer before its body is read.
    if (total > 0 && static_cast<std::uint64_t>(total) > transfer.options->limit) {
        transfer.over_limit = true;
        return 1;
    }
    // Reported only once bytes have arrived; an unknown total (zero) is passed on as nullopt.
    if (transfer.options->progress && now > 0)
        transfer.options->progress(static_cast<std::uint64_t>(now),
            total > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
    return 0;
}

Status perform(const std::string& url, const std::shared_ptr<FileTransfer>& transfer)
{
    if (!url.starts_with("https://"))
        return fail("update address is not https");
    // The loop's start does libcurl's global set-up, which must come before the first handle.
    auto& loop = platform::TransferLoop::instance();
    transfer->easy = curl_easy_init();
    if (!transfer->easy)
        return fail("could not prepare the update connection");
    const FetchOptions& options = *transfer->options;
    CURL* curl = transfer->easy;
    bool prepared = true;
    // Once any option fails, later ones are skipped and `prepared` stays false.
    const auto set = [&](CURLoption option, auto value) {
        prepared = prepared && curl_easy_setopt(curl, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    // Redirects stay on https: a hop to http is refused, not followed.
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, options.max_redirects);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, kUserAgent);
    set(CURLOPT_WRITEFUNCTION, on_body);
    set(CURLOPT_WRITEDATA, transfer.get());
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, transfer.get());
    set(CURLOPT_NOPROGRESS, 0L);
    if (options.trusted_certificates) {
        // CURL_BLOB_COPY makes libcurl keep its own copy, so this local blob may end with the
        // block; clearing CAINFO and CAPATH leaves the given certificates as the only ones used.
        curl_blob blob { .data = const_cast<char*>(options.trusted_certificates->data()),
            .len = options.trusted_certificates->size(),
            .flags = CURL_BLOB_COPY };
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!prepared)
        return fail("could not prepare the update connection");

    auto ended = transfer->ended.get_future();
    loop.add(transfer);
    // The loop ends every transfer, at the latest at curl's own time-out set above.
    const CURLcode outcome = ended.get();
    if (transfer->over_limit)
        return fail("update download exceeds its size limit");
    if (transfer->write_failed)
        return fail("could not write the update download");
    if (outcome != CURLE_OK)
        return fail(std::string("update request failed: ") + curl_easy_strerror(outcome));
    long status = 0;
    // Read after the transfer has finished; a 304, for example, fails as "update server answered
    // HTTP 304".
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return fail("update server answered HTTP " + std::to_string(status));
    return {};
}

} // namespace

asio::awaitable<Result<std::string>> await_fetch_to_memory(std::string url, FetchOptions options)
{
    // Same https check as perform, made before any request is built; the certificates are moved
    // into the request.
    if (!url.starts_with("https://"))
        co_return fail("update address is not https");
    platform::HttpRequest request;
    request.url = std::move(url);
    request.protocols = "https";
    request.max_redirects = options.max_redirects;
    request.total_timeout = options.timeout;
    request.body_limit = options.limit;
    request.user_agent = std::string(kUserAgent);
    request.trusted_certificates = std::move(options.trusted_certificates);
    auto exchanging = platform::await_http_exchange(std::move(request));
    auto exchange = co_await std::move(exchanging);
    if (!exchange.prepared)
        co_return fail("could not prepare the update connection");
    if (exchange.over_limit)
        co_return fail("update download exceeds its size limit");
    if (!exchange.error.empty())
        co_return fail("update request failed: " + exchange.error);
    if (exchange.status < 200 || exchange.status > 299)
        co_return fail("update server answered HTTP " + std::to_string(exchange.status));
    co_return std::move(exchange.body);
}

Status fetch_to_file(const std::string& url, const platform::File& file, const FetchOptions& options)
{
    auto transfer = std::make_shared<FileTransfer>();
    transfer->options = &options;
    transfer->file = &file;
    return perform(url, transfer);
}

} // namespace kivo::window_shell::updater
