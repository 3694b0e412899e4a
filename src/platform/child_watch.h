#pragma once

#include "platform/os_error.h"
#include "platform/owned_handle.h"
#include "platform/process_spawn.h"

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

namespace kivo::platform {

// What waiting on a child's pipe and on the child itself needs: reads that never block, one wait
// over several handles, and an end for the child's whole process group.

// Sets O_NONBLOCK on the handle, so that a read answers at once.
[[nodiscard]] OsResult<void> make_nonblocking(const OwnedHandle& handle);

enum class ReadOutcome { Data, EndOfStream, WouldBlock };

struct ReadSome {
    ReadOutcome outcome = ReadOutcome::WouldBlock;
    std::size_t count = 0;
};

// One read of at most the buffer's size from a non-blocking handle; EINTR is retried.
[[nodiscard]] OsResult<ReadSome> read_some(const OwnedHandle& handle, std::span<char> buffer);

// Waits up to `timeout` until one of the handles is readable, has hung up, or (a pidfd) its
// process has ended; answers for each handle whether it is ready. Closed handles are never ready.
[[nodiscard]] OsResult<std::vector<bool>> wait_until_ready(
    std::span<const OwnedHandle* const> handles, std::chrono::milliseconds timeout);

// Whether the child has ended, without reaping it: an ended child stays a zombie, so its pid
// and its group id stay its own until try_wait() or wait() reaps it.
[[nodiscard]] OsResult<bool> has_ended(const ChildProcess& child);

// SIGKILL to every process in the group that a child started in a session of its own leads.
// Only while the leader is unreaped is the group id surely still the child's, so a reaped child
// (or one that shares our session) answers ESRCH and nothing is sent.
[[nodiscard]] OsResult<void> kill_process_group(const ChildProcess& leader);

} // namespace kivo::platform
