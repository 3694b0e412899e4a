#pragma once

#include <cstddef>
#include <functional>

namespace kivo::media {

// The proxy's own few worker threads, so that no scheme request waits on the thread that
// delivers them. Started on first use and kept for the life of the process.
inline constexpr std::size_t kMediaWorkerCount = 8;

// Queues the work; any thread may call it. A thread that cannot be started ends the process.
void run_on_media_worker(std::function<void()> work);

} // namespace kivo::media
