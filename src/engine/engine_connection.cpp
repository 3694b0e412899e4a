#include "engine/engine_connection.h"

#include <algorithm>

namespace kivo::engine {

bool is_engine_token(std::string_view token)
{
    return token.size() == 64
        && std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void EngineConnection::publish(std::uint16_t port, std::string_view token)
{
    if (port == 0 || !is_engine_token(token))
        return;
    // The copy is made before the lock is taken, so that nothing under the lock can fail.
    std::string copy(token);
    m_slot.with_lock([&](Slot& slot) noexcept {
        slot.token = std::move(copy);
        slot.port = port;
    });
}

std::optional<EngineEndpoint> EngineConnection::current() const
{
    return m_slot.with_lock([](const Slot& slot) -> std::optional<EngineEndpoint> {
        if (!slot.token)
            return std::nullopt;
        return EngineEndpoint { .port = slot.port, .token = *slot.token };
    });
}

EngineConnection& engine_connection()
{
    // Never destroyed: media workers may still read it while the process ends.
    static auto* connection = new EngineConnection();
    return *connection;
}

void publish_engine_connection(std::uint16_t port, std::string_view token)
{
    engine_connection().publish(port, token);
}

} // namespace kivo::engine
