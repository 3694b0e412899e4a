#include "engine/engine_process.h"

#include <thread>

namespace kivo::engine {

void reap_engine_process(platform::ChildProcess child)
{
    // The outcome does not matter: the engine is gone either way, and its pidfd closes with the object.
    (void)child.wait();
}

void start_reaper_thread(platform::ChildProcess child)
{
    std::thread([child = std::move(child)]() mutable { reap_engine_process(std::move(child)); }).detach();
}

} // namespace kivo::engine
