/*
 * Replaces the running process with a fresh run of its own executable, reached through
 * /proc/self/exe, passing the given arguments.
 */
#include "platform/exec.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace kivo::platform {

OsError restart_own_executable(std::span<const std::string> arguments)
{
    std::vector<std::string> copies(arguments.begin(), arguments.end());
    // With no arguments, argv[0] is set to the link path so that the program still receives one
    // argument.
    if (copies.empty())
        copies.emplace_back("/proc/self/exe");
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Buffered stdio output is flushed first because exec discards it.
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv.data());
    // execv returns only when it fails.
    return OsError::last();
}

} // namespace kivo::platform
