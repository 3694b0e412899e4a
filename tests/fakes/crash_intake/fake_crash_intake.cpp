#include "fake_crash_intake.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kivo::testing {

namespace {

// A connection that nobody closes is given up after this long, so a broken test cannot hang.
constexpr auto kConnectionCap = std::chrono::seconds(60);
// Poll step between checks of the stop flag and the deadline.
constexpr int kPollStepMs = 20;

// Turns a failed setup step into an exception naming the step, so the test fails at once instead
// of running against a half-built server.
void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("fake crash intake: ") + what);
}

// The context names both issuer and subject, so "hash" can read the subject's key and "keyid" the
// issuer's. For the self-signed authority both are the same certificate.
void add_extension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Version value 2 means X.509 v3, which the extensions need. Validity starts an hour back and ends
// a day ahead, so the certificate is already valid when made.
X509* new_certificate(EVP_PKEY* key, const char* common_name, long serial)
{
    X509* certificate = X509_new();
    check(certificate != nullptr, "X509_new");
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    return certificate;
}

// Copies the PEM out of the memory BIO before freeing it, because the pointer from
// BIO_get_mem_data points into the BIO's own buffer.
std::string to_pem(X509* certificate)
{
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return pem;
}

// The key is written unencrypted: no cipher and no passphrase.
std::string to_pem(EVP_PKEY* key)
{
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(out);
    return pem;
}

// Waits until the descriptor is ready, the intake stops, or the cap passes.
bool wait_for(int fd, short events, const std::atomic<bool>& stop, std::chrono::steady_clock::time_point give_up)
{
    // Returns false on stop, on the deadline, or on a poll error other than EINTR. POLLHUP and
    // POLLERR also count as ready, so the next TLS call meets the failure itself.
    while (!stop.load() && std::chrono::steady_clock::now() < give_up) {
        pollfd entry { fd, events, 0 };
        const int ready = ::poll(&entry, 1, kPollStepMs);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// Retries a TLS call while it only waits for the socket; false when it failed or the peer left.
template <class Call>
bool tls_retry(SSL* ssl, int fd, const std::atomic<bool>& stop, std::chrono::steady_clock::time_point give_up,
    Call call, int& result)
{
    // result carries the last return value out, so a successful SSL_read or SSL_write gives its
    // byte count to the caller.
    for (;;) {
        result = call();
        if (result > 0)
            return true;
        // Only WANT_READ and WANT_WRITE are waited out, because the socket is non-blocking. A
        // clean close or any other error ends with false.
        const int error = SSL_get_error(ssl, result);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            return false;
        if (!wait_for(fd, events, stop, give_up))
            return false;
    }
}

// Finds the header case-insensitively in a lowered copy, then parses the number after the
// 17-character "\r\ncontent-length:" in the original; stoul skips the leading space. Without the
// header the body length is 0.
std::size_t content_length(const std::string& head)
{
    std::string lower;
    for (const char c : head)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos)
        return 0;
    return static_cast<std::size_t>(std::stoul(head.substr(at + 17)));
}

} // namespace

TestCertificates make_test_certificates(std::string_view authority_name)
{
    // Static and atomic, so every pair made in one process gets fresh serial numbers counting up
    // from 1000, authority first, then server.
    static std::atomic<long> serial { 1000 };
    const std::string name(authority_name);

    EVP_PKEY* authority_key = EVP_EC_gen("P-256");
    check(authority_key != nullptr, "authority key");
    X509* authority = new_certificate(authority_key, name.c_str(), serial++);
    // The authority is self-signed: its issuer is its own subject, and it is signed with its own
    // key below.
    X509_set_issuer_name(authority, X509_get_subject_name(authority));
    add_extension(authority, authority, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(authority, authority, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(authority, authority, NID_subject_key_identifier, "hash");
    check(X509_sign(authority, authority_key, EVP_sha256()) > 0, "sign authority");

    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    check(server_key != nullptr, "server key");
    X509* server = new_certificate(server_key, "127.0.0.1", serial++);
    X509_set_issuer_name(server, X509_get_subject_name(authority));
    add_extension(server, authority, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server, authority, NID_key_usage, "critical,digitalSignature");
    add_extension(server, authority, NID_ext_key_usage, "serverAuth");
    // The address also goes into the subject alternative name, where a verifying client looks for
    // an IP it dialed.
    add_extension(server, authority, NID_subject_alt_name, "IP:127.0.0.1");
    add_extension(server, authority, NID_authority_key_identifier, "keyid");
    // Signed with the authority's key, so a client trusting authority_pem verifies the server.
    check(X509_sign(server, authority_key, EVP_sha256()) > 0, "sign server");

    TestCertificates made { to_pem(authority), to_pem(server), to_pem(server_key) };
    X509_free(server);
    X509_free(authority);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(authority_key);
    return made;
}

// Wraps the single script in a router that gives the same answer to every request, on a free port.
FakeCrashIntake::FakeCrashIntake(const TestCertificates& certificates, IntakeScript script)
    : FakeCrashIntake(certificates, [script = std::move(script)](const std::string&) { return script; })
{
}

FakeCrashIntake::FakeCrashIntake(const TestCertificates& certificates, IntakeRouter router, std::uint16_t port)
    : m_router(std::move(router))
{
    // A client that leaves while the intake writes must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);

    SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
    check(tls != nullptr, "SSL_CTX_new");
    m_tls = tls;
    BIO* certificate_in = BIO_new_mem_buf(
        certificates.server_certificate_pem.data(), static_cast<int>(certificates.server_certificate_pem.size()));
    X509* certificate = PEM_read_bio_X509(certificate_in, nullptr, nullptr, nullptr);
    BIO_free(certificate_in);
    BIO* key_in
        = BIO_new_mem_buf(certificates.server_key_pem.data(), static_cast<int>(certificates.server_key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_in, nullptr, nullptr, nullptr);
    BIO_free(key_in);
    // Both reads are checked together after their BIOs are freed; a null from either fails here.
    check(certificate && key, "read server certificate");
    check(SSL_CTX_use_certificate(tls, certificate) == 1 && SSL_CTX_use_PrivateKey(tls, key) == 1,
        "use server certificate");
    X509_free(certificate);
    EVP_PKEY_free(key);

    // Non-blocking, so accept and every TLS call can be interleaved with stop checks. SO_REUSEADDR
    // lets a fixed port be bound again soon after an earlier intake closed it.
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    check(m_listener >= 0, "socket");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const int reuse = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    check(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    check(::listen(m_listener, 16) == 0, "listen");
    socklen_t length = sizeof address;
    check(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    // Read back from the socket, so a requested port 0 reports the one the kernel picked.
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
}

FakeCrashIntake::~FakeCrashIntake()
{
    // serve() leaves its loop only after seeing the flag. The listener and TLS context are freed
    // only after the thread has stopped using them.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    ::close(m_listener);
    SSL_CTX_free(static_cast<SSL_CTX*>(m_tls));
}

std::string FakeCrashIntake::host() const
{
    return "127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> FakeCrashIntake::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void FakeCrashIntake::serve()
{
    while (!m_stop.load()) {
        pollfd entry { m_listener, POLLIN, 0 };
        if (::poll(&entry, 1, kPollStepMs) <= 0)
            continue;
        // Each connection is handled inline, so a second client waits in the listen backlog until
        // the first is done. The count rises before the handshake, so failed handshakes are
        // included.
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0)
            continue;
        ++m_connections;
        handle(connection);
        ::close(connection);
    }
}

void FakeCrashIntake::handle(int connection)
{
    // One deadline covers the whole connection: handshake, read, write and the final wait.
    const auto give_up = std::chrono::steady_clock::now() + kConnectionCap;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_tls));
    SSL_set_fd(ssl, connection);
    int result = 0;
    // finish runs on every exit path after SSL_new. ERR_clear_error keeps this thread's error
    // queue from carrying a failure into the next connection.
    const auto finish = [&] {
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ERR_clear_error();
    };
    if (!tls_retry(
            ssl, connection, m_stop, give_up, [&] { return SSL_accept(ssl); }, result)) {
        finish();
        return;
    }

    std::string request;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    for (;;) {
        if (!tls_retry(
                ssl, connection, m_stop, give_up,
                [&] { return SSL_read(ssl, buffer, static_cast<int>(sizeof buffer)); }, result)) {
            finish();
            return;
        }
        request.append(buffer, static_cast<std::size_t>(result));
        if (head_end == std::string::npos)
            head_end = request.find("\r\n\r\n");
        // The request is complete once the bytes after the blank line reach Content-Length.
        // Example: with head_end 100 and Content-Length 20, at least 124 bytes are needed.
        if (head_end != std::string::npos
            && request.size() >= head_end + 4 + content_length(request.substr(0, head_end + 2)))
            break;
    }
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
    }
    // The request is stored before the router runs, so requests() lists it even when the script
    // stays silent.
    const IntakeScript script = m_router(request);
    if (script.on_request)
        script.on_request(request);

    if (!script.silent) {
        const std::string answer = script.head + script.body;
        std::size_t sent = 0;
        while (sent < answer.size()) {
            // SSL_write reports how much it wrote, and sent advances by that count until the whole
            // answer is out.
            const int chunk = static_cast<int>(std::min<std::size_t>(answer.size() - sent, 16384));
            if (!tls_retry(
                    ssl, connection, m_stop, give_up, [&] { return SSL_write(ssl, answer.data() + sent, chunk); },
                    result)) {
                finish();
                return;
            }
            sent += static_cast<std::size_t>(result);
        }
    }
    if (script.silent || script.stall_after) {
        // Nothing more is said; the only thing left to notice is the client going away.
        const bool gone = !tls_retry(
            ssl, connection, m_stop, give_up, [&] { return SSL_read(ssl, buffer, static_cast<int>(sizeof buffer)); },
            result);
        // The client counts as gone only when the read failed before stop and before the deadline.
        // This way a timeout or a teardown is not taken for the client leaving.
        if (gone && !m_stop.load() && std::chrono::steady_clock::now() < give_up)
            m_client_left = true;
    }
    finish();
}

std::uint16_t closed_loopback_port()
{
    // Binding port 0 gets a free port from the kernel. Closing the socket leaves nothing listening
    // there, so a connection is refused unless something else takes the port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(fd >= 0, "socket");
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    socklen_t length = sizeof address;
    check(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace kivo::testing
