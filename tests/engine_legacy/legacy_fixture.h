/*
 * Provides LegacyFixture, a temporary home in which the legacy engine runs as a fake `kivo` linked
 * from a desktop folder, with polling and port helpers shared by the legacy tests. The constructor
 * fills LegacyEngineOptions with that home, a short PATH, a free preferred port, short timings and
 * a start_reaper that records each started pid before handing the child to the real reaper thread.
 * start_and_wait and launch_record read the files the fake writes under the data folder. The
 * destructor kills each recorded pid still running a kivo image and waits until the reapers have
 * collected it.
 */
#pragma once

#include "engine/legacy_engine.h"
#include "fake_engine_layout.h"
#include "platform/loopback_listener.h"
#include "platform/process_control.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kivo::testing {

namespace fs = std::filesystem;

// Waits a bounded time for a condition that another process brings about.
template <class F> bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checks once more after the deadline, so a condition met during the last 5 ms sleep still
    // counts.
    return condition();
}

inline void write_text_for_test(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline bool proc_entry_exists(platform::ProcessId pid)
{
    // A zombie keeps its /proc entry, so false here means the process was reaped, not merely
    // ended.
    return fs::exists("/proc/" + pid.text());
}

// A free loopback port at the moment of asking.
inline std::uint16_t free_port()
{
    auto listener = platform::LoopbackListener::open(0);
    EXPECT_TRUE(listener.has_value());
    // The listener closes on return, so the port is free only at this moment; a failed open
    // answers 0.
    return listener ? listener->port().value_or(0) : 0;
}

// A home with an executable folder that holds the fake engine as `kivo` (a link to it).
struct LegacyFixture {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    fs::path home = base / "home";
    fs::path data = home / ".kivo";
    fs::path discovery = data / "serve.json";
    fs::path log = data / "serve.log";
    fs::path desktop = base / "desktop";
    // The fake engine's path, which every link and copy in the tests refers back to.
    fs::path fake = fs::path(KIVO_FAKE_ENGINE_FOLDER) / "kivo";
    engine::LegacyEngineOptions options;
    std::vector<platform::ProcessId> started;

    LegacyFixture()
    {
        fs::create_directories(home);
        fs::create_directories(desktop);
        fs::create_symlink(fake, desktop / "kivo");
        options.environment.set("HOME", home.string());
        options.environment.set("PATH", "/usr/bin:/bin");
        options.executable = desktop / "kivo-desktop";
        options.preferred_port = free_port();
        options.timings = { .poll_interval = std::chrono::milliseconds(10), .stop_deadline = std::chrono::seconds(5) };
        // Captures this, so the fixture must stay where it is while start_serve may call the
        // reaper hook.
        options.start_reaper = [this](platform::ChildProcess child) {
            started.push_back(child.pid());
            engine::start_reaper_thread(std::move(child));
        };
    }

    ~LegacyFixture()
    {
        // Whatever a test left running ends with it; the reapers collect them.
        for (const auto pid : started) {
            auto process = platform::ProcessHandle::open(pid);
            const auto image = process ? process->image_path() : std::unexpected(platform::OsError { ESRCH });
            // Only pids whose image name begins with kivo are killed, so a pid that an unrelated
            // program has since taken is left alone.
            if (image && image->filename().string().starts_with("kivo"))
                (void)process->kill();
        }
        for (const auto pid : started)
            eventually([&] { return !proc_entry_exists(pid); });
    }

    // Starts the engine and waits until its serve.json names it.
    platform::ProcessId start_and_wait()
    {
        const auto pid = engine::start_serve(options);
        EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error());
        if (!pid)
            return {};
        EXPECT_TRUE(eventually([&] { return discovery_names(*pid); })) << "serve.json never named " << pid->text();
        return *pid;
    }

    [[nodiscard]] bool discovery_names(platform::ProcessId pid) const
    {
        // The trailing comma keeps pid 12 from matching a file that names pid 123.
        return read_file(discovery).find("\"pid\":" + pid.text() + ",") != std::string::npos;
    }

    // The lines the fake recorded at its start ("arg ...", "env ...", "fd ...", "session-leader ...").
    [[nodiscard]] std::vector<std::string> launch_record(platform::ProcessId pid) const
    {
        const auto path = data / fakes::kServeRecordFolder / ("launch-" + pid.text() + ".txt");
        // The wait's outcome is ignored; the file is read either way.
        eventually([&] { return fs::exists(path); });
        std::vector<std::string> lines;
        std::istringstream in(read_file(path));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

} // namespace kivo::testing
