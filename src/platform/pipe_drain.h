#pragma once

#include "platform/os_error.h"
#include "platform/owned_handle.h"

#include <cstddef>
#include <string>

namespace kivo::platform {

// A one-way signal that every thread waiting in drain_pipe() sees at once. Raising it twice is
// harmless; it is never lowered.
class StopSignal {
public:
    [[nodiscard]] static OsResult<StopSignal> create();
    StopSignal(StopSignal&& other) noexcept = default;
    StopSignal& operator=(StopSignal&& other) noexcept = default;

    void raise() const;
    [[nodiscard]] NativeHandle native() const { return m_handle.native(); }

private:
    explicit StopSignal(OwnedHandle handle)
        : m_handle(std::move(handle))
    {
    }
    OwnedHandle m_handle;
};

// Reads the pipe until end of file or until `stop` is raised, whichever comes first, and
// answers what was read. Bytes past `cap` are read and dropped, so the writer never blocks on a
// full pipe. A read error answers that error. The pipe is closed on return.
[[nodiscard]] OsResult<std::string> drain_pipe(OwnedHandle pipe, const StopSignal& stop, std::size_t cap);

} // namespace kivo::platform
