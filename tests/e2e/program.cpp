/*
 * Runs one program as a forked child with exactly the given environment and its standard output
 * and error redirected to files in the output folder. wait polls the child without blocking and
 * records its exit code. A normal exit keeps its status, an end by signal becomes 128 plus the
 * signal number, and a failed exec gives 127. terminate escalates from SIGTERM to SIGKILL. Once a
 * code is recorded, wait returns it at once, and terminate, signal and kill do nothing.
 */
#include "program.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kivo::e2e {

namespace {

std::string read_all(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

std::map<std::string, std::string> base_environment()
{
    std::map<std::string, std::string> env;
    // Only these variables are copied, and only when they are set, so an unset one is absent
    // rather than empty.
    for (const char* name : { "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "GDK_BACKEND", "PATH",
             "ASAN_OPTIONS", "UBSAN_OPTIONS", "GST_DEBUG" })
        if (const char* value = std::getenv(name))
            env[name] = value;
    return env;
}

Program::Program(const std::filesystem::path& executable, std::vector<std::string> arguments,
    std::map<std::string, std::string> environment, const std::filesystem::path& output_folder)
    : m_out(output_folder / "stdout.txt")
    , m_err(output_folder / "stderr.txt")
{
    // The name=value texts and the argument list are built before fork, so the child only takes
    // pointers into them.
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : environment)
        env_texts.push_back(name + "=" + value);
    // The executable's path becomes the first argument.
    arguments.insert(arguments.begin(), executable.string());
    m_pid = ::fork();
    if (m_pid == 0) {
        // Both files are truncated on each run and created with mode 0600, so out() and err() show
        // only this run's text.
        const int out = ::open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // The pointers stay valid because the strings live until execve replaces the process; if
        // execve returns, the child exits with 127.
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& text : env_texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        ::execve(executable.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

Program::~Program()
{
    // A destroyed Program never leaves its child running unless no exit code was recorded and the
    // fork had failed.
    if (!m_code)
        terminate();
}

std::optional<int> Program::wait(std::chrono::milliseconds deadline)
{
    if (m_code)
        return m_code;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // A child ended by SIGTERM (15) is recorded as 143.
            m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return m_code;
        }
        // Polls every 20 ms until the deadline passes, so a deadline of zero returns nothing
        // without checking at all.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

void Program::terminate()
{
    if (m_code || m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // If SIGTERM does not end it within 30 seconds, SIGKILL follows with a blocking reap, and the
    // recorded code is 137.
    if (!wait(std::chrono::seconds(30))) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_code = 128 + SIGKILL;
    }
}

void Program::signal(int signal_number) const
{
    // Does not reap the child; a later wait records how it ended.
    if (!m_code && m_pid > 0)
        ::kill(m_pid, signal_number);
}

void Program::kill()
{
    if (m_code || m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_code = 128 + SIGKILL;
}

std::string Program::out() const
{
    // Reads the whole file at call time, so while the program runs this is only what it has
    // written so far.
    return read_all(m_out);
}
std::string Program::err() const
{
    return read_all(m_err);
}

} // namespace kivo::e2e
