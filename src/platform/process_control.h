#pragma once

#include "platform/os_error.h"
#include "platform/owned_handle.h"
#include "platform/process.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace kivo::platform {

// What can be told about a process id without acting on it. Unknown (access denied, an entry
// that cannot be read) is not "ended": a caller that would act on an ended process must treat
// it as still running. A process runs while any of its threads does: a leader whose own thread
// has exited (a zombie in /proc) while others run on counts as running.
enum class ProcessPresence { Running, Ended, Unknown };

[[nodiscard]] ProcessPresence probe_process(ProcessId pid);
// The same against a pid_max read once (process_id_limit) for many ids; an id that no process
// has costs no read of /proc.
[[nodiscard]] ProcessPresence probe_process_below(ProcessId pid, std::uint64_t limit);

// Whether some running processes may have no entry in /proc here, so that an id without one
// (probe_process's Ended) need not have ended: /proc mounted with hidepid, this process inside a
// pid namespace below another one, or a /proc that is not this process's own.
[[nodiscard]] bool process_ids_may_be_hidden();

// Another process (not a child of ours), opened by id so that every later step acts on that very
// process even if the id is handed out again meanwhile. A thread id is refused.
class ProcessHandle {
public:
    [[nodiscard]] static OsResult<ProcessHandle> open(ProcessId pid);

    [[nodiscard]] ProcessId id() const { return m_id; }

    // The path of the program image that the process runs, proven to belong to this process.
    // A replaced or deleted image reads with the system's " (deleted)" after the path.
    [[nodiscard]] OsResult<std::filesystem::path> image_path() const;
    // Its arguments, the program's own name first, from at most `limit` bytes (a longer
    // command line is cut there), proven to belong to this process.
    [[nodiscard]] OsResult<std::vector<std::string>> command_line(std::size_t limit) const;

    // True once the process has ended (a zombie has ended); never waits.
    [[nodiscard]] OsResult<bool> has_ended() const;
    // Waits up to `timeout` for the process to end; true when it has.
    [[nodiscard]] OsResult<bool> wait_for_exit(std::chrono::milliseconds timeout) const;
    // Ends it at once (SIGKILL); it cannot refuse, but the end is not waited for.
    [[nodiscard]] OsResult<void> kill() const;

private:
    ProcessHandle(ProcessId id, OwnedHandle handle)
        : m_id(id)
        , m_handle(std::move(handle))
    {
    }
    // Fails (ESRCH) once the process behind the handle is gone, so that what was read through
    // its id before this call came from it and not from a newcomer with the same id.
    [[nodiscard]] OsResult<void> confirm_same_process() const;

    ProcessId m_id;
    OwnedHandle m_handle;
};

} // namespace kivo::platform
