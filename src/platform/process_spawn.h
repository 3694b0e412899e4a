#pragma once

#include "platform/os_error.h"
#include "platform/owned_handle.h"
#include "platform/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kivo::platform {

enum class Session { Inherit, New };

// What one standard stream of a child is: the null device, the same as ours, or a handle that the
// caller owns and keeps open until the spawn returns. Two streams may name one handle; they then
// share one open file and one position, so their writes interleave in the order made.
class ChildStream {
public:
    [[nodiscard]] static ChildStream null_device() { return ChildStream(Kind::NullDevice, kNoHandle); }
    [[nodiscard]] static ChildStream inherit() { return ChildStream(Kind::Inherit, kNoHandle); }
    [[nodiscard]] static ChildStream of(const OwnedHandle& handle)
    {
        return ChildStream(Kind::Handle, handle.native());
    }

    enum class Kind { NullDevice, Inherit, Handle };
    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] NativeHandle handle() const { return m_handle; }

private:
    ChildStream(Kind kind, NativeHandle handle)
        : m_kind(kind)
        , m_handle(handle)
    {
    }

    Kind m_kind;
    NativeHandle m_handle;
};

struct SpawnOptions {
    // Run as it stands: no search of PATH, and never through a shell.
    std::filesystem::path program = {};
    // After the program's own name (argv[0] is the program path).
    std::vector<std::string> arguments = {};
    // The child's whole environment, in this order; nothing of ours passes through.
    std::vector<std::pair<std::string, std::string>> environment = {};
    Session session = Session::New;
    ChildStream standard_input = ChildStream::null_device();
    ChildStream standard_output = ChildStream::null_device();
    ChildStream standard_error = ChildStream::null_device();
    // The child's working folder; ours when absent. A folder that cannot be entered fails the spawn.
    std::optional<std::filesystem::path> working_directory = {};
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
};

// Signals a caller may send to a child of its own.
enum class ProcessSignal { Interrupt, Terminate, Kill };

// A started child. It owns its pid and is reaped only through try_wait() or wait(), which wait for
// this pid alone. Dropping it never waits and never kills: an owner that lets a running child go
// leaves it to run, so every owner either reaps its child or hands it to one that does.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ProcessId pid, OwnedHandle pidfd)
        : m_pid(pid)
        , m_pidfd(std::move(pidfd))
    {
    }
    ChildProcess(ChildProcess&& other) noexcept = default;
    ChildProcess& operator=(ChildProcess&& other) noexcept = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;

    [[nodiscard]] ProcessId pid() const { return m_pid; }
    // A handle that stays tied to this very process (not open where the kernel offers none).
    [[nodiscard]] const OwnedHandle& pidfd() const { return m_pidfd; }
    [[nodiscard]] bool is_reaped() const { return m_exit.has_value(); }

    // Whether the child has ended, without waiting; an ended child is reaped here.
    [[nodiscard]] OsResult<std::optional<ExitStatus>> try_wait();
    // Waits as long as it takes for the child to end, and reaps it.
    [[nodiscard]] OsResult<ExitStatus> wait();

    // Signals this child, never another process that took its id: a reaped child answers ESRCH.
    [[nodiscard]] OsResult<void> send_signal(ProcessSignal signal) const;
    [[nodiscard]] OsResult<void> kill() const { return send_signal(ProcessSignal::Kill); }

private:
    ProcessId m_pid;
    OwnedHandle m_pidfd;
    std::optional<ExitStatus> m_exit;
};

// posix_spawn of the program with the chosen standard streams, every other handle closed,
// default handling for every signal and an empty signal mask, and (by default) a session of its
// own so that no terminal signal of ours reaches it. This process never forks.
[[nodiscard]] OsResult<ChildProcess> spawn_process(const SpawnOptions& options);

} // namespace kivo::platform
