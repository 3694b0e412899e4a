// A stand-in for the Kivo engine. As the Workspace engine it is started by the shell as
//   kivo workspace serve --root <root> --port 0
// It writes the root identity and serve-v2.json as the engine does, listens on 127.0.0.1 and
// answers the media endpoints with its bearer token. Test modes come from files under the root
// (fake_engine_layout.h), since the engine is started with an environment of its own. As the
// legacy engine it is started as "kivo serve --port N" (see the layout header).

#include "fake_engine_layout.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The process environment, copied into the launch record.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace kivo::fakes;

// Set once in main before any connection thread starts, then only read. g_root is the workspace
// root, g_media_folder holds the sample media, and g_token is the bearer secret that requests must
// carry.
fs::path g_root;
fs::path g_media_folder;
std::string g_token;

// Returns the whole file as bytes, or an empty string when it cannot be opened. Opening at the end
// lets tellg give the size for a single read.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::string text(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// Written under a temporary name and renamed, so that a reader never sees half a file.
void write_atomically(const fs::path& path, const std::string& text)
{
    // The pid in the staged name keeps two fake processes writing the same file apart. chmod makes
    // it owner-only before rename puts it in place in one step.
    const fs::path staged = path.string() + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(staged, std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(staged.c_str(), 0600);
    ::rename(staged.c_str(), path.c_str());
}

void append_line(const fs::path& path, const std::string& line)
{
    // O_APPEND puts each line at the end even when several connection threads log at once. A file
    // that cannot be opened drops the line.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// "word value" lines of a file; absent file: no words.
std::map<std::string, std::string> read_words(const fs::path& path)
{
    // Example: "delay-ms 250" maps "delay-ms" to "250", and a bare "redirect" maps to an empty
    // value. A later line with the same word wins.
    std::map<std::string, std::string> words;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) {
        const auto blank = line.find(' ');
        if (line.empty())
            continue;
        if (blank == std::string::npos)
            words[line] = "";
        else
            words[line.substr(0, blank)] = line.substr(blank + 1);
    }
    return words;
}

std::string random_hex(std::size_t bytes)
{
    std::vector<unsigned char> buffer(bytes);
    std::size_t filled = 0;
    // Loops until every byte is filled, since getrandom may return fewer bytes or fail; a failure
    // is simply retried.
    while (filled < bytes) {
        const auto got = ::getrandom(buffer.data() + filled, bytes - filled, 0);
        if (got > 0)
            filled += static_cast<std::size_t>(got);
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const auto byte : buffer) {
        // Each byte becomes two lowercase hex digits, high nibble first, so 16 bytes give 32
        // characters.
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string random_instance_id()
{
    // Cuts the 32 hex digits into 8-4-4-4-12 groups, the UUID text layout, without setting version
    // bits.
    const std::string hex = random_hex(16);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20, 12);
}

void record_launch(int argc, char** argv, const fs::path& folder)
{
    std::ostringstream out;
    // The descriptors first, before this process opens any of its own.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        // The listing's own directory descriptor shows up among the entries, so it is skipped, as
        // are the dot entries.
        const int own = ::dirfd(dir);
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own)
                out << "fd " << fd << "\n";
        }
        ::closedir(dir);
    }
    for (int i = 0; i < argc; ++i)
        out << "arg " << argv[i] << "\n";
    for (char** entry = environ; entry && *entry; ++entry)
        out << "env " << *entry << "\n";
    // 1 when this process leads its own session, which shows whether the launcher started it in a
    // new session.
    out << "session-leader " << (::getsid(0) == ::getpid() ? 1 : 0) << "\n";
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd))
        out << "cwd " << cwd << "\n";
    ::mkdir(folder.c_str(), 0700);
    // One file per pid, so several launches leave separate records.
    write_atomically(folder / (std::string(kLaunchPrefix) + std::to_string(::getpid()) + ".txt"), out.str());
}

void make_folder(const fs::path& path)
{
    ::mkdir(path.c_str(), 0700);
}

// --- HTTP ---------------------------------------------------------------------------------

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // lower-case names, first value
    // Every header name in arrival order, repeats included, for the request log.
    std::vector<std::string> header_names;
};

bool send_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // Retries after EINTR and after a partial send; any other error gives false.
        const auto sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool send_text(int fd, const std::string& text)
{
    return send_all(fd, text.data(), text.size());
}

std::optional<Request> read_request(int fd)
{
    std::string buffer;
    char chunk[4096];
    // Reads until the blank line. A head over 65536 bytes or a closed connection yields nothing,
    // and bytes past the head are dropped, since no handler reads a body.
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        if (buffer.size() > 65536)
            return std::nullopt;
        const auto got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    Request request;
    std::istringstream in(buffer.substr(0, buffer.find("\r\n\r\n")));
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::istringstream request_line(line);
    // Method and target are the first two space-separated words; the version is ignored.
    request_line >> request.method >> request.target;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        // Leading spaces and tabs are stripped from the value; trailing ones stay.
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.erase(value.begin());
        request.header_names.push_back(name);
        // emplace leaves an existing entry alone, so a repeated header keeps its first value.
        request.headers.emplace(name, value);
    }
    return request;
}

std::string header_or_dash(const Request& request, const std::string& name)
{
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? "-" : found->second;
}

// One line per request, such as "GET /workspace-media/<id> range=bytes=0-9 auth=ok
// accept-encoding=- headers=host,range", with "-" for an absent header.
void log_request(const Request& request, const std::string& auth)
{
    std::string names;
    for (const auto& name : request.header_names)
        names += (names.empty() ? "" : ",") + name;
    append_line(g_root / kRequestLog,
        request.method + " " + request.target + " range=" + header_or_dash(request, "range") + " auth=" + auth
            + " accept-encoding=" + header_or_dash(request, "accept-encoding") + " headers=" + names);
}

void answer_simple(int fd, int status, const std::string& reason, const std::string& extra = "")
{
    // Always sends Content-Length 0 and Connection: close. extra must be whole header lines, each
    // ending in CRLF.
    send_text(fd,
        "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: 0\r\n" + extra
            + "Connection: close\r\n\r\n");
}

// size is in bytes, type is set only when known, behaviour holds the test's words for this item,
// and path is the file the bytes come from.
struct Item {
    std::size_t size = 0;
    std::optional<std::string> type;
    std::map<std::string, std::string> behaviour;
    fs::path path;
};

bool is_hex_id(const std::string& id)
{
    // Exactly 64 lowercase hex digits; upper case is rejected, so such an id answers 404.
    if (id.size() != 64)
        return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

std::optional<Item> find_item(const std::string& id)
{
    if (!is_hex_id(id))
        return std::nullopt;
    std::error_code error;
    // The three sample ids are served from the media folder with fixed types. Any other id must be
    // a regular file in the root's items folder.
    if (id == kSamplePngId || id == kSampleWebmId || id == kLargeWebmId) {
        Item item;
        item.path = g_media_folder
            / (id == kSamplePngId         ? "sample.png"
                    : id == kSampleWebmId ? "sample.webm"
                                          : "large.webm");
        item.size = static_cast<std::size_t>(fs::file_size(item.path, error));
        if (error)
            return std::nullopt;
        item.type = id == kSamplePngId ? "image/png" : "video/webm";
        return item;
    }
    const fs::path base = g_root / kItemsFolder / id;
    if (!fs::is_regular_file(base, error))
        return std::nullopt;
    Item item;
    item.path = base;
    item.size = static_cast<std::size_t>(fs::file_size(base, error));
    // Optional sidecars: <id>.type gives the Content-Type with trailing newlines stripped, and
    // <id>.behaviour gives the test words. Without a type file no Content-Type is sent.
    const fs::path type_file = base.string() + ".type";
    if (fs::exists(type_file, error)) {
        std::string type = read_text(type_file);
        while (!type.empty() && (type.back() == '\n' || type.back() == '\r'))
            type.pop_back();
        item.type = type;
    }
    item.behaviour = read_words(base.string() + ".behaviour");
    return item;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" within the size; nothing for anything else.
std::optional<std::pair<std::size_t, std::size_t>> parse_range(const std::string& value, std::size_t size)
{
    // With size 100: "bytes=10-19" gives 10..19, "bytes=90-" gives 90..99, "bytes=-30" gives
    // 70..99, "bytes=-500" gives 0..99, and "bytes=5-500" gives 5..99. A start at or past the
    // size, an end before the start, a comma, a zero suffix, an empty item or a non-number give
    // nothing.
    if (value.rfind("bytes=", 0) != 0 || size == 0)
        return std::nullopt;
    const std::string spec = value.substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string::npos || spec.find(',') != std::string::npos)
        return std::nullopt;
    const std::string first = spec.substr(0, dash);
    const std::string last = spec.substr(dash + 1);
    try {
        if (first.empty()) {
            const std::size_t suffix = std::stoull(last);
            if (suffix == 0)
                return std::nullopt;
            return std::make_pair(size - std::min(suffix, size), size - 1);
        }
        const std::size_t start = std::stoull(first);
        std::size_t end = last.empty() ? size - 1 : std::stoull(last);
        if (start >= size || end < start)
            return std::nullopt;
        end = std::min(end, size - 1);
        return std::make_pair(start, end);
    } catch (...) {
        return std::nullopt;
    }
}

// Waits up to `limit` for the reader to close the connection; true when it did.
bool reader_goes_within(int fd, std::chrono::milliseconds limit)
{
    // POLLRDHUP reports that the peer shut its sending side, and poll adds POLLHUP and POLLERR
    // unasked. Since POLLIN is not requested, data from the reader does not wake it.
    pollfd watched { fd, POLLRDHUP, 0 };
    return ::poll(&watched, 1, static_cast<int>(limit.count())) > 0
        && (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Logs how many bytes went out and how long after serving began the reader left.
void log_gone(const Request& request, std::size_t sent, std::chrono::steady_clock::time_point since)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    append_line(g_root / kGoneLog,
        request.method + " " + request.target + " sent=" + std::to_string(sent) + " ms=" + std::to_string(ms.count()));
}

void serve_item(int fd, const Request& request, const Item& item)
{
    const auto since = std::chrono::steady_clock::now();
    const auto& behaviour = item.behaviour;
    // The delay comes before any header, so it delays the whole answer, redirects included.
    if (const auto delay = behaviour.find("delay-ms"); delay != behaviour.end())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay->second.c_str())));
    // The redirect always points at the sample PNG, whatever item was asked for.
    if (behaviour.contains("redirect")) {
        answer_simple(fd, 302, "Found", "Location: /workspace-media/" + std::string(kSamplePngId) + "\r\n");
        return;
    }
    int status = 200;
    std::string reason = "OK";
    if (const auto forced = behaviour.find("status"); forced != behaviour.end()) {
        status = std::atoi(forced->second.c_str());
        reason = "Forced";
    }
    const bool head = request.method == "HEAD";
    // head-status changes the status only for HEAD. Any forced status other than 200 turns off
    // ranges below.
    if (const auto forced = behaviour.find("head-status"); head && forced != behaviour.end()) {
        status = std::atoi(forced->second.c_str());
        reason = "Forced";
    }
    std::size_t start = 0;
    std::size_t end = item.size == 0 ? 0 : item.size - 1;
    std::string headers;
    const auto range = request.headers.find("range");
    // "range-from" answers 206 even to a request without a Range.
    const bool ranged = (range != request.headers.end() || behaviour.contains("range-from")) && status == 200
        && !behaviour.contains("ignore-range");
    // A Range on a 200 answer becomes a 206 unless ignore-range is set. Without a Range header,
    // range-from parses "bytes=0-" first, and an unparsable range answers 416 with the size.
    if (ranged) {
        const auto parsed = range == request.headers.end() ? parse_range("bytes=0-", item.size)
                                                           : parse_range(range->second, item.size);
        if (!parsed) {
            answer_simple(
                fd, 416, "Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(item.size) + "\r\n");
            return;
        }
        start = parsed->first;
        end = parsed->second;
        // Another span than the one asked: from byte N to the end, told truly.
        if (const auto from = behaviour.find("range-from"); from != behaviour.end()) {
            // Example: size 1000 and range-from 600 give "bytes 600-999/1000" whatever was asked;
            // a value past the end is held to the last byte.
            start = std::min<std::size_t>(std::strtoull(from->second.c_str(), nullptr, 10), item.size - 1);
            end = item.size - 1;
        }
        status = 206;
        reason = "Partial Content";
        // range-header replaces the Content-Range text as given, while the body still follows
        // start and end.
        if (const auto forced = behaviour.find("range-header"); forced != behaviour.end())
            headers += "Content-Range: " + forced->second + "\r\n";
        else
            headers += "Content-Range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/"
                + std::to_string(item.size) + "\r\n";
    }
    if (const auto announced = behaviour.find("head-content-range"); head && announced != behaviour.end())
        headers += "Content-Range: " + announced->second + "\r\n";
    // An empty item gives length 0, with start and end both 0.
    std::size_t length = item.size == 0 ? 0 : end - start + 1;
    // One byte short, announced as such, so that only the count is wrong.
    if (ranged && behaviour.contains("short-body") && length > 0)
        --length;
    // extra-headers adds headers both before and after the real Content-Type, a second
    // Content-Type among them.
    if (behaviour.contains("extra-headers"))
        headers += "Server: fake-engine\r\nSet-Cookie: session=1\r\nX-Engine-Detail: private\r\n";
    if (const auto other = behaviour.find("range-type"); ranged && other != behaviour.end())
        headers += "Content-Type: " + other->second + "\r\n";
    else if (item.type)
        headers += "Content-Type: " + *item.type + "\r\n";
    if (behaviour.contains("extra-headers"))
        headers += "Content-Type: text/html\r\nAccess-Control-Allow-Origin: https://example.invalid\r\n";
    headers += "Accept-Ranges: bytes\r\n";
    const bool chunked = behaviour.contains("chunked");
    const auto announce = behaviour.find("announce");
    // The first match picks the length header: none for HEAD with head-no-length, then the
    // announce value, then chunked coding (with wrong-length adding a conflicting Content-Length),
    // then none for no-length, otherwise the true length.
    if (head && behaviour.contains("head-no-length")) {
        // Neither a length nor a range: the item's size is not told.
    } else if (announce != behaviour.end())
        headers += "Content-Length: " + announce->second + "\r\n";
    else if (chunked) {
        headers += "Transfer-Encoding: chunked\r\n";
        if (const auto wrong = behaviour.find("wrong-length"); wrong != behaviour.end())
            headers += "Content-Length: " + wrong->second + "\r\n";
    } else if (behaviour.contains("no-length")) {
        // The body ends where the connection does.
    } else
        headers += "Content-Length: " + std::to_string(length) + "\r\n";
    if (!send_text(
            fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers + "Connection: close\r\n\r\n"))
        return;
    // HEAD ends after the headers, so every body mode below applies to GET only.
    if (request.method == "HEAD")
        return;
    if (announce != behaviour.end()) {
        // An announcement larger than the body, and then nothing: the reader must not wait for it.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return;
    }
    // Only the bytes asked for are read, so a large item costs no more than its range.
    std::string bytes(length, '\0');
    {
        std::ifstream in(item.path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start));
        in.read(bytes.data(), static_cast<std::streamsize>(length));
        // A short read, for example from a file that shrank after its size was taken, ends the
        // answer with headers but no body.
        if (static_cast<std::size_t>(in.gcount()) != length)
            return;
    }
    const char* data = bytes.data();
    // stall sends half the body, e.g. 500 of 1000 bytes, then waits up to 30 s; it logs only if
    // the reader closes within that time.
    if (behaviour.contains("stall")) {
        send_all(fd, data, length / 2);
        if (reader_goes_within(fd, std::chrono::seconds(30)))
            log_gone(request, length / 2, since);
        return;
    }
    if (const auto trickle = behaviour.find("trickle-ms"); trickle != behaviour.end()) {
        const std::chrono::milliseconds pause(std::atoi(trickle->second.c_str()));
        // Sends 16 bytes per step, then waits one pause for the reader to leave. A failed send or
        // a departure logs the offset at which that step began.
        for (std::size_t sent = 0; sent < length; sent += 16) {
            if (!send_all(fd, data + sent, std::min<std::size_t>(16, length - sent)) || reader_goes_within(fd, pause)) {
                log_gone(request, sent, since);
                return;
            }
        }
        return;
    }
    if (const auto hold = behaviour.find("hold-at"); hold != behaviour.end()) {
        // The rest follows once the test writes a byte to the release FIFO, or closes it.
        const std::size_t held = std::min<std::size_t>(length, std::strtoull(hold->second.c_str(), nullptr, 10));
        if (!send_all(fd, data, held))
            return;
        // Opening a FIFO for reading blocks until the test opens its write end; one byte or end of
        // file then releases the rest. Without the file the rest follows at once.
        const int release = ::open((item.path.string() + ".release").c_str(), O_RDONLY | O_CLOEXEC);
        if (release >= 0) {
            char byte = 0;
            while (::read(release, &byte, 1) < 0 && errno == EINTR) { }
            ::close(release);
        }
        send_all(fd, data + held, length - held);
        return;
    }
    if (chunked) {
        constexpr std::size_t kPiece = 65536;
        for (std::size_t offset = 0; offset < length; offset += kPiece) {
            const std::size_t piece = std::min(kPiece, length - offset);
            char size_line[32];
            // Each piece is framed by its size in hex, e.g. 65536 as "10000\r\n", then the bytes
            // and a CRLF. The zero-size chunk and the blank line end the body.
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece);
            if (!send_text(fd, size_line) || !send_all(fd, data + offset, piece) || !send_text(fd, "\r\n"))
                return;
        }
        send_text(fd, "0\r\n\r\n");
        return;
    }
    send_all(fd, data, length);
}

std::string json_string(const std::string& text)
{
    // Escapes only quotes and backslashes; control characters pass through unchanged.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

void handle_connection(int fd)
{
    const auto request = read_request(fd);
    if (request) {
        const auto authorization = request->headers.find("authorization");
        // auth is "none" without the header, "ok" for exactly "Bearer <token>", and "bad" for
        // anything else; the comparison is case-sensitive.
        const std::string auth = authorization == request->headers.end() ? "none"
            : authorization->second == "Bearer " + g_token               ? "ok"
                                                                         : "bad";
        log_request(*request, auth);
        const std::string prefix = "/workspace-media/";
        // Every request is logged before any check, so refused ones show in the log too. Only GET
        // and HEAD under /workspace-media/ go further.
        if (auth != "ok") {
            answer_simple(fd, 401, "Unauthorized");
        } else if (request->target.rfind(prefix, 0) != 0 || (request->method != "GET" && request->method != "HEAD")) {
            answer_simple(fd, 404, "Not Found");
        } else {
            std::string rest = request->target.substr(prefix.size());
            // A target of 64 hex digits followed by "/path", 69 characters in all, asks for the
            // item's file path as JSON instead of its bytes.
            const bool wants_path = rest.size() == 64 + 5 && rest.substr(64) == "/path";
            if (wants_path)
                rest = rest.substr(0, 64);
            const auto item = find_item(rest);
            if (!item) {
                answer_simple(fd, 404, "Not Found");
            } else if (wants_path) {
                // items/<id>.path, when placed, is the record's whole body as it stands.
                const fs::path record = g_root / kItemsFolder / (rest + ".path");
                std::error_code missing;
                const std::string body = fs::exists(record, missing)
                    ? read_text(record)
                    : "{\"path\":" + json_string(fs::absolute(item->path).string()) + "}";
                // HEAD gets the JSON's length without the body.
                send_text(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n"
                        + (request->method == "HEAD" ? "" : body));
            } else {
                serve_item(fd, *request, *item);
            }
        }
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

// The legacy engine: "serve --port N".
int serve_main(int argc, char** argv)
{
    // Without HOME the legacy engine exits with 65 before recording anything.
    const char* home = std::getenv("HOME");
    if (!home || !*home)
        return 65;
    const fs::path data = fs::path(home) / ".kivo";
    record_launch(argc, argv, data / kServeRecordFolder);
    // The port comes from the command line, and the legacy engine binds exactly that port.
    const int port = std::atoi(argv[3]);

    // SIGTERM is taken by one thread that removes the discovery file; SIGKILL leaves it behind.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // Blocked before any thread starts, so every thread inherits the mask and only the sigwait
    // thread takes SIGTERM.
    pthread_sigmask(SIG_BLOCK, &terminate, nullptr);
    const fs::path discovery = data / "serve.json";
    std::thread([terminate, discovery] {
        int signal = 0;
        sigwait(&terminate, &signal);
        ::unlink(discovery.c_str());
        // _Exit ends the process at once without destructors, while other threads may still be
        // blocked in accept.
        std::_Exit(0);
    }).detach();
    // Checks every 200 ms and exits when the data folder is gone, and after 300 s in any case.
    std::thread([data] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (std::chrono::steady_clock::now() < end) {
            std::error_code ignored;
            if (!fs::exists(data, ignored))
                std::_Exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::_Exit(0);
    }).detach();

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 128) != 0)
        return 4;
    // The discovery file appears only once the listener is up, so a reader who finds it can
    // connect at once.
    write_atomically(discovery, "{\"pid\":" + std::to_string(::getpid()) + ",\"port\":" + std::to_string(port) + "}\n");
    // Lines with an even index go to stdout, odd ones to stderr.
    for (std::size_t index = 0; index < std::size(kServeOutputLines); ++index) {
        const std::string line = std::string(kServeOutputLines[index]) + "\n";
        (void)!::write(index % 2 == 0 ? 1 : 2, line.data(), line.size());
    }
    // Accepts and closes each connection at once. Errors other than EINTR and ECONNABORTED end the
    // process with 5.
    const auto accept_forever = [listener] {
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
            else if (errno != EINTR && errno != ECONNABORTED)
                std::_Exit(5);
        }
    };
    if (read_words(data / kServeModeFile).contains("leader-exits")) {
        // The process goes on in its other threads; /proc then shows the leader as a zombie.
        std::thread(accept_forever).detach();
        // pthread_exit ends only the main thread, leaving the accept thread and both helper
        // threads running.
        pthread_exit(nullptr);
    }
    accept_forever();
}

} // namespace

int main(int argc, char** argv)
{
    // What the command-line tool answers a terminal that asks for its version.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::fputs("kivo 1.2.0\n", stdout);
        return 0;
    }
    // Dispatch goes by exact argument count and words: legacy serve first, then the workspace
    // form. Anything else exits with 64.
    if (argc == 4 && std::string(argv[1]) == "serve" && std::string(argv[2]) == "--port")
        return serve_main(argc, argv);
    if (argc != 7 || std::string(argv[1]) != "workspace" || std::string(argv[2]) != "serve"
        || std::string(argv[3]) != "--root" || std::string(argv[5]) != "--port" || std::string(argv[6]) != "0")
        return 64;
    g_root = argv[4];
    std::error_code error;
    const auto executable = fs::read_symlink("/proc/self/exe", error);
    // The media folder sits beside the directory holding the executable. If the /proc link cannot
    // be read, the path is just the relative "media".
    g_media_folder = executable.parent_path().parent_path() / "media";
    // Recorded before the mode file is read, so even an early-exit launch leaves a record.
    record_launch(argc, argv, g_root / kFakeFolder);

    const auto mode = read_words(g_root / kModeFile);
    // Mode words steer the start: early-exit quits with 3, start-delay-ms sleeps before listening,
    // and lifetime-s replaces the 300 s limit.
    if (mode.contains("early-exit"))
        return 3;
    if (const auto delay = mode.find("start-delay-ms"); delay != mode.end())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay->second.c_str())));
    int lifetime_seconds = 300;
    if (const auto lifetime = mode.find("lifetime-s"); lifetime != mode.end())
        lifetime_seconds = std::atoi(lifetime->second.c_str());

    // The engine's end of the bargain: it goes away with its root, and never outlives a test run.
    std::thread([lifetime_seconds] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_seconds);
        while (std::chrono::steady_clock::now() < end) {
            std::error_code ignored;
            // Watches the fake folder that record_launch created, so removing it with the root
            // ends the engine within about 200 ms.
            if (!fs::exists(g_root / kFakeFolder, ignored))
                std::_Exit(0);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        std::_Exit(0);
    }).detach();

    make_folder(g_root / ".kivo");
    make_folder(g_root / "home");
    make_folder(g_root / "home/.kivo");
    make_folder(g_root / "home/.kivo/workspace-runtime");
    const fs::path identity = g_root / ".kivo/workspace-root-v1.json";
    // Written only when absent, so a restarted engine keeps the root's existing instanceId.
    if (!fs::exists(identity, error))
        write_atomically(identity,
            "{\"schemaVersion\":1,\"kind\":\"kivo-workspace\",\"instanceId\":\"" + random_instance_id() + "\"}\n");

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 128) != 0)
        return 4;
    // Port 0 let the kernel choose; getsockname reads back the chosen port for the discovery file.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const unsigned port = ntohs(address.sin_port);

    g_token = random_hex(32);
    std::string token = g_token;
    // Upper-cases the advertised token while requests are still checked against the lowercase one.
    // A client using the file then gets "bad", unless the token happens to hold no letters.
    if (mode.contains("bad-token"))
        for (auto& c : token)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // wrong-pid advertises the parent's pid, malformed-discovery writes a cut-off JSON object, and
    // no-discovery writes no file.
    const long pid = mode.contains("wrong-pid") ? static_cast<long>(::getppid()) : static_cast<long>(::getpid());
    if (mode.contains("malformed-discovery"))
        write_atomically(
            g_root / "home/.kivo/workspace-runtime/serve-v2.json", "{\"pid\":" + std::to_string(pid) + ",");
    else if (!mode.contains("no-discovery"))
        write_atomically(g_root / "home/.kivo/workspace-runtime/serve-v2.json",
            "{\"pid\":" + std::to_string(pid) + ",\"token\":\"" + token + "\",\"port\":" + std::to_string(port)
                + ",\"instanceId\":\"" + random_instance_id()
                + "\",\"schemaVersion\":2,\"capability\":\"workspace.v1\",\"executionMode\":\"workspace\"}\n");

    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return 5;
        }
        // Headers and body go out as separate writes: without this, Nagle's algorithm holds the
        // body back until the client's delayed acknowledgement.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A detached thread per connection keeps a stalled or held answer from blocking other
        // requests; the globals it reads are fixed by now.
        std::thread(handle_connection, fd).detach();
    }
}
