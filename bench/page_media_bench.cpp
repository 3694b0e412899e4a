// kivo-media as the page sees it, in the real window against the fake engine: the throughput of an
// 8 MiB item against the same page fetching the same bytes from a plain loopback HTTP server, the
// get_home round trip while three such items load against idle, the program's RSS growth while
// ten load at once, and how many of 80 loading at once arrive whole while the page calls get_home
// every 20 ms. Prints the four figures, the throughput ratio last.
//   page_media_bench <kivo program> [runs]

#include "bench_support.h"
#include "fake_engine_layout.h"
#include "program.h"
#include "report_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// 8 × 1024 × 1024 bytes, the size of each item and of the plain server's body.
constexpr std::size_t kItemSize = 8388608;

// Serves the item's bytes to every GET, one thread a connection, as a plain server would.
class PlainServer {
public:
    // Binds to loopback on port 0, so the kernel picks a free port; getsockname then reads that
    // port back into m_port.
    explicit PlainServer(std::string bytes)
        : m_bytes(std::move(bytes))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_listener, 64) != 0)
            throw std::runtime_error("the plain server cannot listen");
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // The serving thread starts only after the listener and the port are set.
        m_thread = std::thread([this] { serve(); });
    }
    ~PlainServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    [[nodiscard]] int port() const { return m_port; }

private:
    void serve()
    {
        // The 100 ms poll timeout means the stop flag is checked at least that often, so the
        // destructor's join waits no more than about 100 ms.
        while (!m_stop) {
            pollfd waiting { m_listener, POLLIN, 0 };
            if (::poll(&waiting, 1, 100) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                std::thread([this, client] { answer(client); }).detach();
        }
    }
    // Reads only until the blank line that ends the headers; a request body is never read.
    void answer(int client)
    {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const auto got = ::recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ::close(client);
                return;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        // The body is the same bytes for every GET; `Access-Control-Allow-Origin: *` lets the page
        // read the response across origins.
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: video/webm\r\nCache-Control: no-store\r\n"
                                 "Access-Control-Allow-Origin: *\r\nContent-Length: "
            + std::to_string(m_bytes.size()) + "\r\nConnection: close\r\n\r\n";
        // A CORS preflight gets a 204 that allows any header, with no body.
        const bool options = request.starts_with("OPTIONS");
        std::string out = options ? "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n"
                                    "Access-Control-Allow-Headers: *\r\nConnection: close\r\n\r\n"
                                  : head;
        // send may write only part of the buffer, so the loop resumes from `sent` until everything
        // is written or a send fails.
        for (std::size_t sent = 0; sent < out.size();) {
            const auto wrote = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0)
                break;
            sent += static_cast<std::size_t>(wrote);
        }
        if (!options) {
            for (std::size_t sent = 0; sent < m_bytes.size();) {
                const auto wrote = ::send(client, m_bytes.data() + sent, m_bytes.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0)
                    break;
                sent += static_cast<std::size_t>(wrote);
            }
        }
        ::close(client);
    }

    std::string m_bytes;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// VmRSS is given in kB; for example "VmRSS:   123456 kB" parses to 123456, which times 1024 is
// 126418944 bytes. The result is 0 if the line or the file is missing.
std::size_t resident_bytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// 62 'd' characters followed by n as two hex digits, so n = 9 gives "...d09"; every id is 64
// characters.
std::string item_id(int n)
{
    char last[3];
    std::snprintf(last, sizeof last, "%02x", n);
    return std::string(62, 'd') + last;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: page_media_bench <kivo program> [runs]\n";
        return 2;
    }
    const std::string program = argv[1];
    // Never fewer than 7 runs, whatever the argument says; the default is 9.
    const int runs = std::max(7, argc > 2 ? std::stoi(argv[2]) : 9);

    std::string bytes(kItemSize, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    PlainServer plain(bytes);

    // The folder is named after this process's pid; any leftover from an earlier process with the
    // same pid is removed first.
    const auto root = std::filesystem::temp_directory_path() / ("kivo-page-media-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    const auto workspace = root / "workspace";
    const auto items = workspace / kivo::fakes::kItemsFolder;
    std::filesystem::create_directories(items);
    // Ten items with ids ending 00 to 09, each typed video/webm through its ".type" sidecar.
    for (int n = 0; n < 10; ++n) {
        std::ofstream(items / item_id(n), std::ios::binary) << bytes;
        std::ofstream(items / (item_id(n) + ".type")) << "video/webm\n";
    }

    std::atomic<pid_t> watched { 0 };
    std::atomic<std::size_t> baseline { 0 };
    std::atomic<bool> watching { false };
    // Answers the page's numbered questions: 0 gives the scenario, 1 the plain server's URL, 2 the
    // run count. Any later question means the ten loads are about to start, so the baseline RSS is
    // taken at that moment and sampling is switched on.
    kivo::e2e::ReportServer server([&](int n) -> std::string {
        switch (n) {
        case 0:
            return "page_media.main";
        case 1:
            return "http://127.0.0.1:" + std::to_string(plain.port()) + "/item";
        case 2:
            return std::to_string(runs);
        default:
            // The ten are about to start.
            baseline = resident_bytes(watched);
            watching = true;
            return "go";
        }
    });
    // The home is named after the report server's port, so runs never share a home.
    auto env = kivo::bench::fresh_home_environment(root, server.port());
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = workspace.string();

    int code = 0;
    {
        kivo::e2e::Program run(program, {}, env, root);
        // Stored as soon as the program has started, so the callback and the sampler read this
        // process's RSS.
        watched = run.pid();
        // The ten's peak until the page reports them done, then the 80's.
        std::size_t peak = 0;
        std::size_t peak_many = 0;
        // Samples every 2 ms, once watching is on: into `peak` until the first report arrives,
        // then into `peak_many` until the second.
        std::thread sampler([&] {
            // `seen` is refreshed after each sample, so the loop ends once two reports have
            // arrived.
            for (std::size_t seen = 0; seen < 2; seen = server.reports().size()) {
                auto& kept = seen == 0 ? peak : peak_many;
                if (watching)
                    kept = std::max(kept, resident_bytes(watched));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // Waits up to 600 s for both reports; the join that follows relies on the sampler's loop
        // having seen two reports.
        auto reports = server.wait_for(2, std::chrono::seconds(600));
        sampler.join();
        run.terminate();
        // The figures come from the second report, which must contain "media"; otherwise the last
        // report and the program's standard error are printed.
        if (reports.size() < 2 || !reports[1].contains("media")) {
            std::cerr << "no report from the page: " << (reports.empty() ? "" : reports.back().dump()) << "\n"
                      << run.err();
            code = 1;
        } else {
            const auto& page = reports[1];
            const double media = page["media"].get<double>();
            const double direct = page["direct"].get<double>();
            const double idle = page["idle"]["median"].get<double>();
            const double loaded = page["loaded"]["median"].get<double>();
            const double worst = page["loaded"]["worst"].get<double>();
            const double plain_loaded = page["loadedPlain"]["median"].get<double>();
            // Peak minus baseline in MiB, held at 0 by std::min when the peak is below the
            // baseline; for example a 300 MiB peak over a 280 MiB baseline gives 20.0.
            const double growth = static_cast<double>(peak - std::min(peak, baseline.load())) / (1024 * 1024);
            std::printf("get_home round trip while three 8 MiB items load: %.3f ms against %.3f ms idle, worst "
                        "call %.1f ms; %.3f ms while the plain server's load (goal: at most 2x, never above 50 ms): "
                        "%.2f\n",
                loaded, idle, worst, plain_loaded, loaded / idle);
            std::printf("RSS growth while ten 8 MiB items load at once: %.1f MiB (goal: at most 32 MiB)\n", growth);
            const auto& many = page["many"];
            const double many_growth
                = static_cast<double>(peak_many - std::min(peak_many, baseline.load())) / (1024 * 1024);
            std::printf("%d concurrent 8 MiB items while the page calls get_home every 20 ms: %d arrived whole "
                        "and exact in %.0f ms, %d calls, RSS growth %.1f MiB (goal: all %d)%s%s\n",
                many["count"].get<int>(), many["whole"].get<int>(), many["ms"].get<double>(), many["calls"].get<int>(),
                many_growth, many["count"].get<int>(), many["failures"].empty() ? "" : "; failures: ",
                many["failures"].empty() ? "" : many["failures"].dump().c_str());
            std::printf("8 MiB item, median of %d interleaved: kivo-media %.1f ms, plain loopback HTTP %.1f ms "
                        "(goal: ratio at least 0.9)\n",
                runs, media, direct);
            // Plain time over kivo-media time equals kivo-media throughput over plain throughput;
            // for example 40 ms against 44 ms gives 0.909.
            std::printf("%.3f\n", direct / media);
        }
    }
    // Removed only after the Program scope has ended.
    std::filesystem::remove_all(root);
    return code;
}
