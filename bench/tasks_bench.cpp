// Two cheap task commands' latency, idle and under slow task commands: a reveal of an unknown id
// and an attach to an engine that started at once, while 8 file opens wait on a HEAD answer of
// 6 s and 40 terminal probes on a login shell that takes 5 s. Prints the figures of each run and,
// last, the larger of the two ratios of the medians (loaded / idle).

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

// Medians in milliseconds as the page reports them; `ok` is set only when both figures taken under
// load are numbers.
struct Measured {
    double idle = 0;
    double loaded = 0;
    double idle_attach = 0;
    double loaded_attach = 0;
    bool ok = false;
};

Measured run_once(const std::string& program)
{
    // Every question from the page gets the same scenario name.
    kivo::e2e::ReportServer server([](int) { return std::string("tasks.latency"); });
    const auto root = std::filesystem::temp_directory_path()
        / ("kivo-bench-tasks-" + std::to_string(::getpid()) + "-" + std::to_string(server.port()));
    const auto workspace = root / "workspace";
    auto env = kivo::bench::fresh_home_environment(root, server.port());
    std::filesystem::create_directories(workspace / "fake-engine");
    // A login /bin/sh reads $HOME/.profile, so each login shell, and with it each terminal probe,
    // stalls for 5 s.
    std::ofstream(std::filesystem::path(env["HOME"]) / ".profile") << "sleep 5\n";
    // An item whose HEAD answer takes 6 s, and a plain file for it to name.
    const auto items = workspace / "fake-engine/items";
    std::filesystem::create_directories(items);
    const auto notes = root / "slow.txt";
    std::ofstream(notes) << "slow\n";
    // A 64-character id ending "e1".
    const std::string slow = std::string(62, '0') + "e1";
    std::ofstream(items / slow) << "slow\n";
    std::ofstream(items / (slow + ".type")) << "text/plain\n";
    // This sidecar sets the delay on the item's HEAD answer to 6000 ms.
    std::ofstream(items / (slow + ".behaviour")) << "delay-ms 6000\n";
    // The ".path" sidecar is JSON naming the plain file, which the file opens target.
    std::ofstream(items / (slow + ".path")) << "{\"path\":\"" << notes.string() << "\"}";
    env["SHELL"] = "/bin/sh";
    // SHELL is pinned to /bin/sh and PATH is kept short, so the probes start the shell that reads
    // the slow .profile.
    env["PATH"] = "/usr/bin:/bin";
    // canonical needs the folder to exist, which it does by now; it gives the program a path with
    // no symlinks.
    env["KIVO_DESKTOP_WORKSPACE_ROOT"] = std::filesystem::canonical(workspace).string();
    Measured measured;
    {
        kivo::e2e::Program run(program, {}, env, root);
        auto reports = server.wait_for(1, std::chrono::seconds(120));
        if (!reports.empty()) {
            const auto& report = reports[0];
            // A missing or non-numeric figure reads as -1, so the line still prints.
            const auto number
                = [&](const char* key) { return report[key].is_number() ? report[key].get<double>() : -1.0; };
            std::printf("  reveal idle %.4f ms, loaded %.4f ms; attach idle %.4f ms, loaded %.4f ms; over %d samples, "
                        "load still in flight: %s, answer: %s\n",
                number("idle"), number("loaded"), number("idleAttach"), number("loadedAttach"),
                report["samples"].is_number() ? report["samples"].get<int>() : 0,
                report["inFlight"].is_boolean() && report["inFlight"].get<bool>() ? "yes" : "no",
                report["revealError"].dump().c_str());
            // Only the two loaded figures decide whether a run counts; an idle figure can still be
            // -1.
            if (report["loaded"].is_number() && report["loadedAttach"].is_number())
                measured = { number("idle"), number("loaded"), number("idleAttach"), number("loadedAttach"), true };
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
    std::vector<double> idle_attach;
    std::vector<double> loaded_attach;
    // Any run without figures under load ends the benchmark with code 1.
    for (int i = 0; i < runs; ++i) {
        const auto measured = run_once(program);
        if (!measured.ok) {
            std::cerr << "run " << i << " gave no figure taken under load\n";
            return 1;
        }
        idle.push_back(measured.idle);
        loaded.push_back(measured.loaded);
        idle_attach.push_back(measured.idle_attach);
        loaded_attach.push_back(measured.loaded_attach);
    }
    const double i = kivo::bench::median(idle);
    const double l = kivo::bench::median(loaded);
    const double ia = kivo::bench::median(idle_attach);
    const double la = kivo::bench::median(loaded_attach);
    std::printf("medians of %d runs, under 8 file opens on a 6 s HEAD and 40 probes on a 5 s login shell "
                "(goal: each ratio <= 1.5):\n",
        runs);
    std::printf("  workspace_media_reveal of an unknown id: idle %.4f ms, loaded %.4f ms, ratio %.3f\n", i, l, l / i);
    std::printf(
        "  workspace_connection to a running engine: idle %.4f ms, loaded %.4f ms, ratio %.3f\n", ia, la, la / ia);
    // The last line is the worse of the two ratios, for example 1.2 and 1.4 print 1.400.
    std::printf("%.3f\n", std::max(l / i, la / ia));
    return 0;
}
