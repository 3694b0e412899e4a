#pragma once

#include "commands/runtime.h"
#include "engine/engine_connection.h"
#include "engine/engine_process.h"
#include "engine/workspace_discovery.h"
#include "platform/environment.h"
#include "platform/process_spawn.h"
#include "support/result.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::engine {

inline constexpr std::string_view kStartupLockUnavailable = "Workspace startup lock unavailable";
inline constexpr std::string_view kStartupWorkerUnavailable = "Workspace startup worker unavailable";
inline constexpr std::string_view kAnotherStartupPending
    = "Another owned Workspace startup is still pending; no new engine was launched";
inline constexpr std::string_view kDiscoveryUnsafe = "Existing Workspace discovery is unsafe; data preserved";
inline constexpr std::string_view kCannotAttach = "Existing Workspace engine cannot be safely attached";
inline constexpr std::string_view kCannotResolveExecutable = "Cannot resolve Desktop executable";
inline constexpr std::string_view kSidecarUnavailable = "The exact Kivo Core sidecar is unavailable";
inline constexpr std::string_view kCannotStartCore = "Cannot start Workspace Core";
inline constexpr std::string_view kCannotInspectStartup = "Cannot inspect owned Workspace startup";
inline constexpr std::string_view kCoreStartupFailed = "Workspace Core startup failed; original data preserved";
inline constexpr std::string_view kStartupNotConfirmed
    = "Workspace startup is not yet confirmed; attachment may be retried without restarting or resending tasks";

inline constexpr std::string_view kLegacySourceHomeVariable = "KIVO_DESKTOP_LEGACY_SOURCE_HOME";
// The Workspace engine's file name beside the desktop executable.
inline constexpr std::string_view kWorkspaceEngineName = "kivo";
inline constexpr std::string_view kDefaultRootName = "workspaces-v1";
inline constexpr std::string_view kDefaultLocale = "en";

inline constexpr std::chrono::milliseconds kStartupPollInterval { 50 };
inline constexpr std::chrono::seconds kStartupDeadline { 20 };

struct WorkspaceStartupTimings {
    std::chrono::milliseconds poll_interval = kStartupPollInterval;
    std::chrono::milliseconds deadline = kStartupDeadline;
};

// What one attach-or-start works from, so that tests can pin every input.
struct WorkspaceEngineOptions {
    // The shell's own environment (the root variable, HOME, PATH, ...); never passed on whole.
    platform::Environment environment;
    // The process's IsolatedCandidateFlag, read when the call starts.
    bool isolated_candidate = false;
    // The folder of the running desktop executable; absent when it cannot be told.
    std::optional<std::filesystem::path> executable_folder;
    WorkspaceStartupTimings timings;
    // Where a confirmed engine goes to be reaped.
    ReaperStarter start_reaper = start_reaper_thread;
    std::string_view language_registry; // empty: the bundled registry
};

// The folder of the running executable, or nothing when it cannot be told.
[[nodiscard]] std::optional<std::filesystem::path> desktop_executable_folder();

// The options of a real start: the shell's environment, the process's IsolatedCandidateFlag, the
// running executable's folder, the standard timings and reaper threads.
[[nodiscard]] WorkspaceEngineOptions workspace_engine_options(
    const platform::Environment& environment, bool isolated_candidate);

// An engine this process started that has not confirmed itself yet.
struct OwnedWorkspaceStartup {
    platform::ChildProcess child;
    std::filesystem::path root;
};

// The process-wide start-up lock with the record it guards. A failure while the lock is held
// leaves it unusable for good, and every later call is refused.
class WorkspaceStartup {
public:
    using Work = std::function<Result<WorkspaceConnection>(std::optional<OwnedWorkspaceStartup>& owned)>;

    // Runs the work with the lock held, waiting for the lock as long as it takes. An unusable lock
    // answers "Workspace startup lock unavailable" without running it. Work that throws leaves the
    // lock unusable, and the exception goes on to the caller.
    [[nodiscard]] Result<WorkspaceConnection> with_lock(const Work& work);

    [[nodiscard]] bool is_unusable() const;
    [[nodiscard]] bool has_pending_startup() const;

    // The turns of the tasks that run with_lock: a call queued behind another waits here, without
    // a deadline of its own and without holding a thread.
    [[nodiscard]] commands::TaskQueueLock& turns() { return m_turns; }

private:
    commands::TaskQueueLock m_turns;
    mutable std::mutex m_mutex;
    bool m_unusable = false; // guarded by m_mutex
    std::optional<OwnedWorkspaceStartup> m_owned; // guarded by m_mutex
};

// The one start-up lock of the process.
[[nodiscard]] WorkspaceStartup& workspace_startup();

// The locale a call asks for ("en" when none was given) when the registry has its tag, byte for
// byte; else "Invalid interface language" (or the registry's own failure). Takes no lock.
[[nodiscard]] Result<std::string> interface_locale(
    std::optional<std::string> client_locale, const WorkspaceEngineOptions& options);

// Attaches to the engine that runs for the chosen root, or starts exactly one and waits until its
// discovery validates and names that very child. Blocks (lock, polls): for the blocking pool.
// Throws only when the work itself breaks (a reaper thread that cannot start, memory); the
// lock is then left unusable.
[[nodiscard]] Result<WorkspaceConnection> attach_or_start_workspace_engine(std::optional<std::string> client_locale,
    const WorkspaceEngineOptions& options, WorkspaceStartup& startup = workspace_startup());

// Answers the path when it names an existing entry that is not a folder (links followed).
[[nodiscard]] std::optional<std::filesystem::path> keep_existing_path(const std::optional<std::filesystem::path>& path);

// The body of the front-end command workspace_connection, run on the blocking pool: the
// attach-or-start, then the port and token published, then the connection as the page gets it.
// A worker that breaks is answered "Workspace startup worker unavailable"; nothing is thrown.
[[nodiscard]] Result<nlohmann::ordered_json> workspace_connection(std::optional<std::string> client_locale,
    const WorkspaceEngineOptions& options, WorkspaceStartup& startup = workspace_startup(),
    EngineConnection& connection = engine_connection());

// The same from a task: the locale is judged at once, then the call takes its turn at the
// start-up lock (suspended, holding no thread) and runs the attach-or-start on the blocking pool.
// The options, the start-up lock and the slot must outlive the coroutine.
[[nodiscard]] asio::awaitable<Result<nlohmann::ordered_json>> await_workspace_connection(
    std::optional<std::string> client_locale, WorkspaceEngineOptions options, commands::AsyncRuntime& runtime,
    WorkspaceStartup& startup = workspace_startup(), EngineConnection& connection = engine_connection());

} // namespace kivo::engine
