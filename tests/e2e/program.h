#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace kivo::e2e {

// One run of a built program with an environment of the test's own; standard output and error
// go to files. The destructor ends a program still running.
class Program {
public:
    Program(const std::filesystem::path& executable, std::vector<std::string> arguments,
        std::map<std::string, std::string> environment, const std::filesystem::path& output_folder);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The exit code once it ended by itself within the deadline, none otherwise.
    std::optional<int> wait(std::chrono::milliseconds deadline);
    void terminate();
    // Sends a signal and leaves the program to end (or not) by itself.
    void signal(int signal_number) const;
    [[nodiscard]] pid_t pid() const { return m_pid; }
    // Ends the program at once, as a crash or a power cut would.
    void kill();
    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;

private:
    pid_t m_pid = -1;
    std::optional<int> m_code;
    std::filesystem::path m_out;
    std::filesystem::path m_err;
};

// The environment the tests start programs with: the display (X11 or Wayland) and its authority,
// nothing else.
[[nodiscard]] std::map<std::string, std::string> base_environment();

} // namespace kivo::e2e
