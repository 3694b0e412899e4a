#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace kivo::platform {

// Runs a coroutine to its end on the calling thread, for callers that are not tasks: the thread
// waits, and the coroutine's own waits are the context's. Its exception goes on to the caller.
template <class T> T run_on_this_thread(asio::awaitable<T> work)
{
    asio::io_context context;
    std::optional<T> answer;
    std::exception_ptr broke;
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, T value) {
        broke = error;
        answer = std::move(value);
    });
    context.run();
    if (broke)
        std::rethrow_exception(broke);
    return std::move(*answer);
}

} // namespace kivo::platform
