#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::e2e {

// The test's own loopback HTTP server: the test page asks it which scenario to run
// (GET /scenario) and posts what it saw (POST /report, a JSON text body).
class ReportServer {
public:
    // Answers the scenario for the n-th GET /scenario (0-based).
    explicit ReportServer(std::function<std::string(int)> scenario);
    ~ReportServer();

    [[nodiscard]] int port() const { return m_port; }

    // Waits until `count` reports arrived or the deadline passed; answers all reports so far.
    std::vector<nlohmann::json> wait_for(std::size_t count, std::chrono::milliseconds deadline);
    [[nodiscard]] std::vector<nlohmann::json> reports() const;

private:
    void serve();
    void handle(int client);

    std::function<std::string(int)> m_scenario;
    int m_listener = -1;
    int m_port = 0;
    int m_scenario_requests = 0;
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<nlohmann::json> m_reports;
    std::thread m_thread;
};

} // namespace kivo::e2e
