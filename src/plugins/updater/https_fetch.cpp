#include "plugins/updater/https_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kivo::window_shell::updater {

namespace {

constexpr const char* kUserAgent = "Kivo-Desktop-Updater/1.2.1";

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Transfer {
    const FetchOptions* options = nullptr;
    const platform::File* file = nullptr;
    std::uint64_t received = 0;
    bool over_limit = false;
    bool write_failed = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t length = size * count;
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
    auto& transfer = *static_cast<Transfer*>(user);
    // An announced length past the cap ends the transfer before its body is read.
    if (total > 0 && static_cast<std::uint64_t>(total) > transfer.options->limit) {
        transfer.over_limit = true;
        return 1;
    }
    if (transfer.options->progress && now > 0)
        transfer.options->progress(static_cast<std::uint64_t>(now),
            total > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total)) : std::nullopt);
    return 0;
}

Status perform(const std::string& url, Transfer& transfer)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (!url.starts_with("https://"))
        return fail("update address is not https");
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        return fail("could not prepare the update connection");
    const FetchOptions& options = *transfer.options;
    CURL* curl = handle.get();
    bool prepared = true;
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
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, &transfer);
    set(CURLOPT_NOPROGRESS, 0L);
    if (options.trusted_certificates) {
        curl_blob blob { .data = const_cast<char*>(options.trusted_certificates->data()),
            .len = options.trusted_certificates->size(),
            .flags = CURL_BLOB_COPY };
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_CAINFO_BLOB, &blob);
    }
    if (!prepared)
        return fail("could not prepare the update connection");

    const CURLcode outcome = curl_easy_perform(curl);
    if (transfer.over_limit)
        return fail("update download exceeds its size limit");
    if (transfer.write_failed)
        return fail("could not write the update download");
    if (outcome != CURLE_OK)
        return fail(std::string("update request failed: ") + curl_easy_strerror(outcome));
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return fail("update server answered HTTP " + std::to_string(status));
    return {};
}

} // namespace

asio::awaitable<Result<std::string>> await_fetch_to_memory(std::string url, FetchOptions options)
{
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
    Transfer transfer { .options = &options, .file = &file };
    return perform(url, transfer);
}

} // namespace kivo::window_shell::updater
