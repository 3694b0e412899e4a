#pragma once

#include <cstddef>
#include <functional>

namespace kivo::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to end. False when
// the thread could not be made (then `work` never ran). Whatever `work` throws must stay inside it.
[[nodiscard]] bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

} // namespace kivo::platform
