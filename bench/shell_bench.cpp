// Start-up and command round trip of Kivo Desktop against the minimal WebKitGTK program, both
// showing the same page. `shell_bench startup` and `shell_bench roundtrip` each print their ratio
// as the last line.

#include "bench_support.h"
#include "program.h"
#include "report_server.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Measured {
    double value = 0;
    bool ok = false;
};

// One start in a fresh home; answers the time from exec until the page's report arrived, or the
// page's own figure for the round-trip scenario.
Measured run_once(const std::string& program, const std::string& scenario)
{
    kivo::e2e::ReportServer server([scenario](int) { return scenario; });
    const auto root = std::filesystem::temp_directory_path()
        / ("kivo-bench-" + std::to_string(::getpid()) + "-" + std::to_string(server.port()));
    const auto env = kivo::bench::fresh_home_environment(root, server.port());
    Measured measured;
    {
        const auto start = Clock::now();
        kivo::e2e::Program run(program, {}, env, root);
        auto reports = server.wait_for(1, std::chrono::seconds(scenario == "roundtrips" ? 300 : 60));
        const auto end = Clock::now();
        if (!reports.empty()) {
            measured.ok = true;
            measured.value = scenario == "roundtrips" ? reports[0]["median"].get<double>()
                                                      : std::chrono::duration<double, std::milli>(end - start).count();
        }
        run.terminate();
    }
    std::filesystem::remove_all(root);
    return measured;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: shell_bench startup|roundtrip <kivo program> <minimal program> [runs]\n";
        return 2;
    }
    const std::string mode = argv[1];
    const std::string kivo = argv[2];
    const std::string minimal = argv[3];
    const int runs = argc > 4 ? std::stoi(argv[4]) : (mode == "startup" ? 7 : 3);
    const std::string scenario = mode == "startup" ? "first" : "roundtrips";

    std::vector<double> kivo_values;
    std::vector<double> minimal_values;
    // Interleaved, so drift of the machine touches both alike.
    for (int i = 0; i < runs; ++i) {
        for (const auto& [program, values] :
            { std::pair { &kivo, &kivo_values }, std::pair { &minimal, &minimal_values } }) {
            auto measured = run_once(*program, scenario);
            if (!measured.ok) {
                std::cerr << "no report from " << *program << "\n";
                return 1;
            }
            values->push_back(measured.value);
        }
    }
    const double k = kivo::bench::median(kivo_values);
    const double m = kivo::bench::median(minimal_values);
    if (mode == "startup") {
        std::printf("start-up to the first command, median of %d: Kivo Desktop %.1f ms, minimal WebKitGTK %.1f ms "
                    "(goal: ratio <= 1.05)\n",
            runs, k, m);
    } else {
        std::printf("get_home round trip, 10000 calls, median of 100-call batch means (median of %d runs): Kivo "
                    "Desktop %.4f ms, bare script message %.4f ms (goal: ratio <= 1.15)\n",
            runs, k, m);
    }
    std::printf("%.3f\n", k / m);
    return 0;
}
