#pragma once

#include "fake_engine_layout.h"
#include "temp_dir.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kivo::testing {

inline const std::string kToken(64, 'c');
inline const std::string kInstanceId = "0123abcd-0000-4000-8000-00000000abcd";

// A discovery object as the engine writes it, naming this test process (which is alive).
inline nlohmann::ordered_json discovery_object(std::uint64_t pid = static_cast<std::uint64_t>(::getpid()))
{
    return nlohmann::ordered_json { { "pid", pid }, { "token", kToken }, { "port", 4321 },
        { "instanceId", kInstanceId }, { "schemaVersion", 2 }, { "capability", "workspace.v1" },
        { "executionMode", "workspace" } };
}

inline std::string identity_text()
{
    return R"({"schemaVersion":1,"kind":"kivo-workspace","instanceId":"ffffffff-0000-4000-8000-000000000001"})";
}

inline void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A Workspace root with its folders, identity and discovery, at a canonical path.
struct WorkspaceRootFixture {
    TempDir dir;
    std::filesystem::path base = std::filesystem::canonical(dir.path());
    std::filesystem::path root = base / "root";

    WorkspaceRootFixture()
    {
        for (const char* folder : { ".kivo", "home/.kivo/workspace-runtime" })
            std::filesystem::create_directories(root / folder);
    }
    [[nodiscard]] std::filesystem::path identity() const { return root / ".kivo/workspace-root-v1.json"; }
    [[nodiscard]] std::filesystem::path discovery() const
    {
        return root / "home/.kivo/workspace-runtime/serve-v2.json";
    }
    void write_identity(const std::string& text) const { write_text(identity(), text); }
    void write_discovery(const std::string& text) const { write_text(discovery(), text); }
    void write_valid() const
    {
        write_identity(identity_text());
        write_discovery(discovery_object().dump());
    }
};

// Waits a bounded time for a condition that another process brings about.
template <class F> bool eventually(F&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Gone means reaped: a zombie still has its /proc entry.
inline bool process_entry_exists(pid_t pid)
{
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

} // namespace kivo::testing
