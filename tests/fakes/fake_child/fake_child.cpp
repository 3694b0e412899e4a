// A child for the process runner's tests. The first argument picks what it does:
//   exit N            exits with N at once, writing nothing
//   flood BYTES       writes BYTES of "o" to stdout and BYTES of "e" to stderr, interleaved
//   hang              never exits
//   ignore-term       ignores SIGTERM and never exits
//   grandchild        forks a grandchild that keeps stdout and stderr open for 60 s, prints
//                     "grandchild <pid>" and exits
//   print ARGS...     prints each argument, the environment and the working directory
//   invalid-utf8      prints bytes that are not UTF-8 around a word
//   kill-self SIGNAL  ends itself with that signal
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

void write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0)
            std::exit(3);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void write_text(int fd, const std::string& text)
{
    write_all(fd, text.data(), text.size());
}

[[noreturn]] void sleep_for_ever()
{
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (mode == "flood" && argc == 3) {
        auto left = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
        const std::string out(4096, 'o');
        const std::string err(4096, 'e');
        while (left > 0) {
            const auto chunk = std::min(left, out.size());
            write_all(1, out.data(), chunk);
            write_all(2, err.data(), chunk);
            left -= chunk;
        }
        return 0;
    }
    if (mode == "hang")
        sleep_for_ever();
    if (mode == "ignore-term") {
        std::signal(SIGTERM, SIG_IGN);
        sleep_for_ever();
    }
    if (mode == "grandchild") {
        const pid_t pid = ::fork();
        if (pid < 0)
            return 4;
        if (pid == 0) {
            ::sleep(60);
            ::_exit(0);
        }
        write_text(1, "grandchild " + std::to_string(pid) + "\n");
        return 0;
    }
    if (mode == "print") {
        for (int i = 0; i < argc; ++i)
            write_text(1, "arg=" + std::string(argv[i]) + "\n");
        for (char** entry = environ; *entry; ++entry)
            write_text(1, "env=" + std::string(*entry) + "\n");
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd))
            write_text(1, "cwd=" + std::string(cwd) + "\n");
        return 0;
    }
    if (mode == "invalid-utf8") {
        write_text(1, "\xff\xfe word \xc3\n");
        return 0;
    }
    if (mode == "kill-self" && argc == 3) {
        std::signal(std::atoi(argv[2]), SIG_DFL);
        ::raise(std::atoi(argv[2]));
        return 5;
    }
    return 2;
}
