#pragma once

#include "platform/process_spawn.h"

#include <functional>

namespace kivo::engine {

// Body of a reaper thread: waits without a time limit until the engine ends, then lets its
// handles go. It never terminates the engine.
void reap_engine_process(platform::ChildProcess child);

// Hands a started engine to a reaper that lives until the engine ends and is never joined.
// Throws std::system_error when no thread can be started.
using ReaperStarter = std::function<void(platform::ChildProcess)>;

// The standard starter: one detached thread running reap_engine_process.
void start_reaper_thread(platform::ChildProcess child);

} // namespace kivo::engine
