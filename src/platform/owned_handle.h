#pragma once

#include "platform/os_error.h"

#include <filesystem>

namespace kivo::platform {

// The operating system's own name for an open file, pipe or process handle.
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;

// One open handle, never inherited by a child unless a spawn hands it over on purpose, closed
// when the object goes. Handles of ours never take the numbers of the standard streams, so a
// program started with those closed cannot have a pipe end mistaken for its output.
class OwnedHandle {
public:
    OwnedHandle() = default;
    // Takes over a handle that is already close-on-exec and above the standard streams.
    explicit OwnedHandle(NativeHandle handle)
        : m_handle(handle)
    {
    }
    OwnedHandle(OwnedHandle&& other) noexcept
        : m_handle(other.release())
    {
    }
    OwnedHandle& operator=(OwnedHandle&& other) noexcept;
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle();

    // Takes over any handle: one on a standard stream's number is moved above them first (and
    // the original closed); the result is close-on-exec.
    [[nodiscard]] static OsResult<OwnedHandle> adopt(NativeHandle handle);

    [[nodiscard]] NativeHandle native() const { return m_handle; }
    [[nodiscard]] bool is_open() const { return m_handle != kNoHandle; }
    NativeHandle release();
    void reset();

    // A second handle on the same open file (one shared position), close-on-exec.
    [[nodiscard]] OsResult<OwnedHandle> duplicate() const;

private:
    NativeHandle m_handle = kNoHandle;
};

// Both ends of one pipe, each close-on-exec.
struct Pipe {
    OwnedHandle read_end;
    OwnedHandle write_end;
};

[[nodiscard]] OsResult<Pipe> make_pipe();

// Opens a regular file for writing, created (owner-only) when missing and emptied when present.
// A link in its place is refused rather than followed, and a FIFO or device never blocks the
// caller: anything but a regular file fails (EINVAL when it opened but is not one), and nothing
// is emptied before that is known.
[[nodiscard]] OsResult<OwnedHandle> open_truncated_output_file(const std::filesystem::path& path, unsigned mode = 0600);

} // namespace kivo::platform
