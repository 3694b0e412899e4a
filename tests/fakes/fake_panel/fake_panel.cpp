// A panel program: starts an HTTP server on 127.0.0.1:PORT in a daemon of its own, prints the
// server's URL once it listens, and exits. Usage: fake_panel MODE PORT PIDFILE, where MODE is
//   serve        prints "http://127.0.0.1:PORT" on stdout
//   stderr       prints it on stderr
//   glued        prints "url=http://127.0.0.1:PORT"
//   keep-stdout  the daemon keeps the program's stdout and stderr open
//   slow         prints the URL, then sleeps for 60 s before it exits
// The daemon writes its pid to PIDFILE, answers every request with "panel PORT" and ends by
// itself after 120 s; tests end it sooner with SIGTERM.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

[[noreturn]] void serve(int listener, const std::string& body)
{
    ::alarm(120);
    const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (;;) {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        char request[4096];
        (void)::read(client, request, sizeof request);
        (void)::write(client, response.data(), response.size());
        ::close(client);
    }
}

void detach_stdio()
{
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2)
        ::close(null);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    const std::string mode = argv[1];
    const int port = std::atoi(argv[2]);
    const std::string pid_file = argv[3];

    int ready[2];
    if (::pipe(ready) != 0)
        return 3;
    const pid_t daemon = ::fork();
    if (daemon < 0)
        return 3;
    if (daemon == 0) {
        ::close(ready[0]);
        ::setsid();
        if (mode != "keep-stdout")
            detach_stdio();
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool listening = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(listener, 16) == 0;
        if (listening) {
            std::ofstream(pid_file) << ::getpid() << "\n";
        }
        const char answer = listening ? '1' : '0';
        (void)::write(ready[1], &answer, 1);
        ::close(ready[1]);
        if (!listening)
            ::_exit(1);
        serve(listener, "panel " + std::to_string(port));
    }
    ::close(ready[1]);
    char answer = '0';
    (void)::read(ready[0], &answer, 1);
    if (answer != '1')
        return 4;

    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    if (mode == "stderr")
        std::fprintf(stderr, "%s\n", url.c_str());
    else if (mode == "glued")
        std::printf("url=%s\n", url.c_str());
    else
        std::printf("Panel ready at\n%s\n", url.c_str());
    std::fflush(nullptr);
    if (mode == "slow")
        ::sleep(60);
    return 0;
}
