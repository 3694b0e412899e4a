#pragma once

#include <chrono>
#include <cstdint>

namespace kivo::platform {

// One TCP connection attempt to 127.0.0.1 at `port`, closed again at once. True only when the
// connection was made within `timeout`; a refusal, the time-out and every other error are false.
[[nodiscard]] bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds timeout);

} // namespace kivo::platform
