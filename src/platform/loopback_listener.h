#pragma once

#include "platform/os_error.h"
#include "platform/owned_handle.h"

#include <cstdint>

namespace kivo::platform {

// A listening TCP socket on 127.0.0.1, closed when the object goes. Without address reuse, so
// that a port someone else listens on is reported as taken.
class LoopbackListener {
public:
    // Port 0 lets the system choose a free one.
    [[nodiscard]] static OsResult<LoopbackListener> open(std::uint16_t port, int backlog = 128);

    // The port the socket is bound to, as the system reports it.
    [[nodiscard]] OsResult<std::uint16_t> port() const;
    void close() { m_socket.reset(); }

private:
    explicit LoopbackListener(OwnedHandle socket)
        : m_socket(std::move(socket))
    {
    }

    OwnedHandle m_socket;
};

} // namespace kivo::platform
