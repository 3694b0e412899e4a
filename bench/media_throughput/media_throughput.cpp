// kivo-media throughput and Workspace attach latency against the fake engine.
//   media_throughput [rounds]
// Prints the figures; the last line is the throughput ratio of the scheme handler to a direct GET
// of the same item from the same engine in this process.

#include "engine/workspace_discovery.h"
#include "engine/workspace_engine.h"
#include "fake_engine_layout.h"
#include "media/media_proxy.h"
#include "media/media_scheme.h"
#include "platform/process_spawn.h"
#include "window_shell/builder.h"
#include "window_shell/headless/headless_backend.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 8 × 1024 × 1024 bytes; either path must deliver exactly this count, or the round counts as
// failed.
constexpr std::size_t kItemSize = 8388608;
// The 64-character id names the item file under the fake engine's items folder, and it ends both
// the direct URL and the scheme URI, so that both paths fetch the same bytes.
const std::string kItemId(64, 'b');

// Hands the response back to the waiting benchmark thread.
class WaitingResponder final : public kivo::window_shell::SchemeResponder {
public:
    // Shared through a shared_ptr, so the responder, which the handler owns and may destroy after
    // answering, and the waiting thread can each drop it in either order.
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        kivo::window_shell::SchemeResponse response;
    };
    explicit WaitingResponder(std::shared_ptr<Slot> slot)
        : m_slot(std::move(slot))
    {
    }
    // The flag is set under the mutex and the notify comes after the lock is released; because the
    // wait in through_handler checks the flag, a notify that comes before the wait starts is not
    // lost.
    void respond(kivo::window_shell::SchemeResponse response) override
    {
        {
            std::lock_guard lock(m_slot->mutex);
            m_slot->response = std::move(response);
            m_slot->answered = true;
        }
        m_slot->done.notify_one();
    }

private:
    std::shared_ptr<Slot> m_slot;
};

// libcurl write callback: returning size * count tells curl that every byte was taken, and any
// other value would abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto& body = *static_cast<std::vector<std::uint8_t>*>(user);
    body.insert(body.end(), data, data + size * count);
    return size * count;
}

// One plain GET of the item, as any HTTP client in this process would make it.
std::size_t direct_get(std::uint16_t port, const std::string& token)
{
    CURL* easy = curl_easy_init();
    // Sized once, as the proxy sizes its buffer from the announced length.
    std::vector<std::uint8_t> body;
    body.reserve(kItemSize);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/workspace-media/" + kItemId;
    const std::string authorization = "Authorization: Bearer " + token;
    curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An empty proxy string stops libcurl from using proxy environment variables, so the GET goes
    // straight to the loopback engine.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for timeouts, which matters in a process that runs other
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    // A 256 KiB receive buffer means fewer, larger write callbacks for the 8 MiB body.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L);
    const CURLcode result = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    // A failed transfer reports 0, which never equals kItemSize, so main treats it as a failed
    // round.
    return result == CURLE_OK ? body.size() : 0;
}

std::size_t through_handler(kivo::window_shell::App& app)
{
    // Blocks the calling thread until the handler answers, from whichever thread it answers; only
    // a 200 response counts its body, any other status gives 0.
    auto slot = std::make_shared<WaitingResponder::Slot>();
    kivo::media::handle_workspace_media_request(app,
        { .method = "GET", .uri = "kivo-media://localhost/" + kItemId, .headers = {}, .webview_label = "main" },
        std::make_unique<WaitingResponder>(slot));
    std::unique_lock lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->answered; });
    return slot->response.status == 200 ? slot->response.body.size() : 0;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // A non-numeric or zero argument makes atoi give 0, which std::max raises to 1; with no
    // argument there are 40 rounds.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array, not
    // a string literal.
    char pattern[] = "/tmp/kivo-media-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    // canonical resolves any symlink in the temporary path, so the root given to the engine and
    // the root searched for discovery are one spelling.
    const fs::path base = fs::canonical(pattern);
    const fs::path root = base / "root";
    fs::create_directories(root / kivo::fakes::kItemsFolder);
    {
        // An 8 MiB item under the PNG signature; its pixels do not matter to the transfer.
        std::string bytes(kItemSize, '\0');
        // A fixed seed makes the item bytes the same on every run.
        std::mt19937_64 random(42);
        for (auto& byte : bytes)
            byte = static_cast<char>(random());
        // The count of 8 is given explicitly, so exactly the eight signature bytes replace the
        // start of the random data.
        bytes.replace(0, 8, "\x89PNG\r\n\x1A\n", 8);
        std::ofstream(root / kivo::fakes::kItemsFolder / kItemId, std::ios::binary) << bytes;
        // The ".type" sidecar holds the content type that the fake engine announces for the item.
        std::ofstream(root / kivo::fakes::kItemsFolder / (kItemId + ".type")) << "image/png\n";
    }

    // Port 0 lets the engine choose a free port; the chosen port and the token are then read from
    // the discovery files under root.
    auto engine = kivo::platform::spawn_process({ .program = KIVO_FAKE_ENGINE_FOLDER "/kivo",
        .arguments = { "workspace", "serve", "--root", root.string(), "--port", "0" },
        .environment = {} });
    if (!engine) {
        std::fprintf(stderr, "cannot start the fake engine\n");
        return 1;
    }
    std::optional<kivo::engine::WorkspaceConnection> connection;
    // Polls at most 1000 times, 10 ms apart, so roughly 10 s pass before giving up.
    for (int i = 0; i < 1000 && !connection; ++i) {
        if (auto validated = kivo::engine::validate_workspace_discovery(root))
            connection = std::move(*validated);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!connection) {
        std::fprintf(stderr, "the fake engine did not come up\n");
        return 1;
    }
    // The media handler is given no port or token of its own; publishing them here points it at
    // the same engine that the direct GET uses.
    kivo::engine::publish_engine_connection(connection->port, connection->token);

    kivo::window_shell::headless::HeadlessBackend backend;
    kivo::window_shell::AppParts parts;
    // Registers the handler under the media scheme name, so that the headless app routes
    // kivo-media requests to it.
    parts.schemes.push_back({ std::string(kivo::media::kMediaScheme), kivo::media::handle_workspace_media_request });
    auto app = backend.build(std::move(parts));
    if (!app) {
        std::fprintf(stderr, "cannot build the headless app\n");
        return 1;
    }

    // Warm both paths once, then alternate so that drift of the machine hits both alike.
    if (direct_get(connection->port, connection->token) != kItemSize || through_handler(**app) != kItemSize) {
        std::fprintf(stderr, "the item did not come through whole\n");
        return 1;
    }
    std::vector<double> direct_seconds;
    std::vector<double> proxy_seconds;
    // Each round times one direct GET and then one handler fetch, back to back.
    for (int i = 0; i < rounds; ++i) {
        auto started = Clock::now();
        if (direct_get(connection->port, connection->token) != kItemSize)
            return 1;
        direct_seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
        started = Clock::now();
        if (through_handler(**app) != kItemSize)
            return 1;
        proxy_seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    }

    kivo::engine::WorkspaceEngineOptions options;
    options.environment.set("HOME", base.string());
    options.environment.set("KIVO_DESKTOP_WORKSPACE_ROOT", root.string());
    options.executable_folder = fs::path(KIVO_FAKE_ENGINE_FOLDER);
    kivo::engine::WorkspaceStartup startup;
    std::vector<double> attach_ms;
    // Times 200 attach calls made while the spawned engine is already running; the same startup
    // object is passed to every call.
    for (int i = 0; i < 200; ++i) {
        const auto started = Clock::now();
        const auto attached = kivo::engine::attach_or_start_workspace_engine(std::nullopt, options, startup);
        attach_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
        if (!attached) {
            std::fprintf(stderr, "attach failed: %s\n", attached.error().c_str());
            return 1;
        }
    }

    (void)engine->send_signal(kivo::platform::ProcessSignal::Terminate);
    (void)engine->wait();
    std::error_code ignored;
    fs::remove_all(base, ignored);

    constexpr double kMebibyte = 1024.0 * 1024.0;
    // Megabytes per second from the median time, for example 8 MiB in a median of 0.04 s gives 200
    // MiB/s.
    const double direct_rate = kItemSize / kMebibyte / median(direct_seconds);
    const double proxy_rate = kItemSize / kMebibyte / median(proxy_seconds);
    std::printf("media item: %zu bytes, %d rounds each, medians\n", kItemSize, rounds);
    std::printf("direct GET: %.1f MiB/s\n", direct_rate);
    std::printf("kivo-media scheme handler: %.1f MiB/s\n", proxy_rate);
    std::printf("attach to a running engine: median %.3f ms over %zu calls (goal < 5 ms)\n", median(attach_ms),
        attach_ms.size());
    // Ratio of the two rates, for example 190 against 200 MiB/s gives 0.950.
    std::printf("kivo-media / direct throughput ratio: %.3f (goal >= 0.95)\n", proxy_rate / direct_rate);
    return 0;
}
