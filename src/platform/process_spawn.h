#pragma once

#include "platform/os_error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kivo::platform {

enum class Session { Inherit, New };
// Null: /dev/null as the three standard streams. Inherit: ours, as a restarted program keeps them.
enum class StandardStreams { Null, Inherit };

struct SpawnOptions {
    // Run as it stands: no search of PATH, and never through a shell.
    std::filesystem::path program = {};
    // After the program's own name (argv[0] is the program path).
    std::vector<std::string> arguments = {};
    // The child's whole environment, in this order; nothing of ours passes through.
    std::vector<std::pair<std::string, std::string>> environment = {};
    Session session = Session::New;
    StandardStreams streams = StandardStreams::Null;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
};

// A started child. It owns its pid and is reaped only through try_wait() or wait(), which wait for
// this pid alone. Dropping it never waits and never kills: an owner that lets a running child go
// leaves it to run, so every owner either reaps its child or hands it to one that does.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(pid_t pid, int pidfd)
        : m_pid(pid)
        , m_pidfd(pidfd)
    {
    }
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    [[nodiscard]] pid_t pid() const { return m_pid; }
    // A descriptor that stays tied to this very process (-1 where the kernel offers none).
    [[nodiscard]] int pidfd() const { return m_pidfd; }
    [[nodiscard]] bool is_reaped() const { return m_exit.has_value(); }

    // Whether the child has ended, without waiting; an ended child is reaped here.
    [[nodiscard]] OsResult<std::optional<ExitStatus>> try_wait();
    // Waits as long as it takes for the child to end, and reaps it.
    [[nodiscard]] OsResult<ExitStatus> wait();

private:
    void close_pidfd();

    pid_t m_pid = -1;
    int m_pidfd = -1;
    std::optional<ExitStatus> m_exit;
};

// posix_spawn of the program with /dev/null (or ours) as its three standard streams, every other
// descriptor closed, default signal handling and an empty signal mask, and (by default) a session
// of its own so that no terminal signal of ours reaches it.
[[nodiscard]] OsResult<ChildProcess> spawn_process(const SpawnOptions& options);

} // namespace kivo::platform
