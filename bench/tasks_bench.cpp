// A cheap task command's latency, idle and under slow task commands: 8 terminal probes on a login
// shell that takes 2 s and 4 engine starts on a fake engine that confirms after 5 s. Prints the
// figures of each run and, last, the ratio of the medians (loaded / idle).

#include "bench_support.h"
#include "program.h"
#include "report_server.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Measured {
    double idle = 0;
    double loaded = 0;
    bool ok = false;
};

Measured run_once(const std::string& program)
{
    kivo::e2e::ReportServer server([](int) { return std::string("tasks.latency"); });
    const auto root = std::filesystem::temp_directory_path()
        / ("kivo-bench-tasks-" + std::to_string(::getpid()) + "-" + std::to_string(server.port()));
    const auto workspace = root / "workspace";
    auto env = kivo::bench::fresh_home_environment(root, server.port());
    std::filesystem::create_directories(workspace / "fake-engine");
    std::ofstream(std::filesystem::path(env["HOME"]) / ".profile") << "sleep 2\n";
    std::ofstream(workspace / "fake-engine/mode") << "start-delay-ms 5000\n";
    env["SHELL"] = "/bin/sh";
    env["PATH"] = "/usr/bin:/bin";
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = std::filesystem::canonical(workspace).string();
    Measured measured;
    {
        kivo::e2e::Program run(program, {}, env, root);
        auto reports = server.wait_for(1, std::chrono::seconds(120));
        if (!reports.empty()) {
            const auto& report = reports[0];
            std::printf("  idle %.4f ms, loaded %.4f ms over %d samples, load still in flight: %s, answer: %s\n",
                report["idle"].get<double>(), report["loaded"].is_number() ? report["loaded"].get<double>() : -1.0,
                report["samples"].get<int>(), report["inFlight"].get<bool>() ? "yes" : "no",
                report["revealError"].dump().c_str());
            if (report["loaded"].is_number()) {
                measured = { report["idle"].get<double>(), report["loaded"].get<double>(), true };
            }
        } else {
            std::cerr << run.err();
        }
        run.terminate();
    }
    std::filesystem::remove_all(root);
    return measured;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: tasks_bench <kivo program> [runs]\n";
        return 2;
    }
    const std::string program = argv[1];
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    std::vector<double> idle;
    std::vector<double> loaded;
    for (int i = 0; i < runs; ++i) {
        const auto measured = run_once(program);
        if (!measured.ok) {
            std::cerr << "run " << i << " gave no figure taken under load\n";
            return 1;
        }
        idle.push_back(measured.idle);
        loaded.push_back(measured.loaded);
    }
    const double i = kivo::bench::median(idle);
    const double l = kivo::bench::median(loaded);
    std::printf("workspace_media_reveal of an unknown id, median of %d runs: idle %.4f ms, under 8 terminal probes "
                "and 4 engine starts %.4f ms (goal: ratio <= 1.5)\n",
        runs, i, l);
    std::printf("%.3f\n", l / i);
    return 0;
}
