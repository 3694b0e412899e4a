#pragma once

#include "support/guarded.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::engine {

// Where the last confirmed Workspace engine listens and the token it wants.
struct EngineEndpoint {
    std::uint16_t port = 0;
    std::string token;
};

// True for exactly 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_engine_token(std::string_view token);

// The process-wide slot behind its own lock. Written after every confirmed workspace_connection
// and never cleared; read by the media proxy and the media commands. The lock is held only to
// move a value in (which cannot fail) or to copy one out, so it is never left unusable.
class EngineConnection {
public:
    // Stores a copy when the token is well-formed and the port is not 0; otherwise does nothing.
    void publish(std::uint16_t port, std::string_view token);
    // Nothing until a token has been published.
    [[nodiscard]] std::optional<EngineEndpoint> current() const;

private:
    struct Slot {
        std::optional<std::string> token;
        std::uint16_t port = 0;
    };
    Guarded<Slot> m_slot;
};

// The one slot of the process.
[[nodiscard]] EngineConnection& engine_connection();

// publish() on the process's slot.
void publish_engine_connection(std::uint16_t port, std::string_view token);

} // namespace kivo::engine
