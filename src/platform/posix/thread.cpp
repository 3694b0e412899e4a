/*
 * Runs a function on a new POSIX thread with a chosen stack size and blocks until that function
 * returns.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace kivo::platform {

namespace {

void* run_work(void* argument)
{
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
}

} // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    pthread_t thread;
    const bool started = pthread_attr_setstacksize(&attributes, stack_bytes) == 0
        && pthread_create(&thread, &attributes, run_work, const_cast<std::function<void()>*>(&work)) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        return false;
    pthread_join(thread, nullptr);
    return true;
}

} // namespace kivo::platform
