// The libcurl functions the program calls, loading libcurl on the first call instead of at exec.
// Linked at exec, libcurl and the libraries it pulls in (OpenSSL, GnuTLS, LDAP, SSH, RTMP) cost
// every start about 10 ms in the dynamic loader before main, and a start shows its window long
// before its first HTTP transfer. The definitions are hidden, so libcurl's own calls never reach
// them.

#include "platform/curl_library.h"
#include "platform/shared_library.h"

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>

// Only what curl.h itself declares becomes hidden: the system headers it includes came first.
#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

namespace {

struct Library {
    bool loaded = false;
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_pause) easy_pause = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_multi_init) multi_init = nullptr;
    decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
    decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
    decltype(&curl_multi_perform) multi_perform = nullptr;
    decltype(&curl_multi_poll) multi_poll = nullptr;
    decltype(&curl_multi_wakeup) multi_wakeup = nullptr;
    decltype(&curl_multi_info_read) multi_info_read = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The flags of the program's curl_global_init, applied when the library is loaded.
std::atomic<long> g_init_flags { CURL_GLOBAL_DEFAULT };

// Loads once, from whichever thread calls first; the library stays for the life of the process.
// Without it every call fails as libcurl fails an uninitialised handle.
const Library& library()
{
    static const Library loaded = [] {
        const kivo::platform::SharedLibrary file("libcurl.so.4");
        Library library;
        const bool bound = file.bind("curl_global_init", library.global_init)
            && file.bind("curl_easy_init", library.easy_init) && file.bind("curl_easy_setopt", library.easy_setopt)
            && file.bind("curl_easy_perform", library.easy_perform)
            && file.bind("curl_easy_getinfo", library.easy_getinfo) && file.bind("curl_easy_pause", library.easy_pause)
            && file.bind("curl_easy_cleanup", library.easy_cleanup)
            && file.bind("curl_easy_strerror", library.easy_strerror)
            && file.bind("curl_multi_init", library.multi_init)
            && file.bind("curl_multi_add_handle", library.multi_add_handle)
            && file.bind("curl_multi_remove_handle", library.multi_remove_handle)
            && file.bind("curl_multi_perform", library.multi_perform)
            && file.bind("curl_multi_poll", library.multi_poll) && file.bind("curl_multi_wakeup", library.multi_wakeup)
            && file.bind("curl_multi_info_read", library.multi_info_read)
            && file.bind("curl_slist_append", library.slist_append)
            && file.bind("curl_slist_free_all", library.slist_free_all);
        if (!bound || library.global_init(g_init_flags.load()) != CURLE_OK)
            return Library {};
        library.loaded = true;
        return library;
    }();
    return loaded;
}

} // namespace

void kivo::platform::load_curl_in_background()
{
    static std::once_flag started;
    std::call_once(started, [] {
        try {
            std::thread([] { (void)library(); }).detach();
        } catch (const std::system_error&) {
        }
    });
}

// Before the library is loaded this only keeps the flags: the load initialises it before any
// other call reaches it.
CURLcode curl_global_init(long flags)
{
    static std::once_flag first;
    bool deferred = false;
    std::call_once(first, [&] {
        g_init_flags.store(flags);
        deferred = true;
    });
    if (deferred)
        return CURLE_OK;
    const auto& curl = library();
    return curl.loaded ? curl.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init()
{
    const auto& curl = library();
    return curl.loaded ? curl.easy_init() : nullptr;
}

// Every option takes one argument, whose type its number tells.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...)
{
    const auto& curl = library();
    if (!curl.loaded)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, option);
    CURLcode code = CURLE_OK;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = curl.easy_setopt(handle, option, va_arg(arguments, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        code = curl.easy_setopt(handle, option, va_arg(arguments, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        using AnyFunction = void (*)();
        code = curl.easy_setopt(handle, option, va_arg(arguments, AnyFunction));
    } else if (option < CURLOPTTYPE_BLOB) {
        code = curl.easy_setopt(handle, option, va_arg(arguments, curl_off_t));
    } else {
        code = curl.easy_setopt(handle, option, va_arg(arguments, void*));
    }
    va_end(arguments);
    return code;
}

CURLcode curl_easy_perform(CURL* handle)
{
    const auto& curl = library();
    return curl.loaded ? curl.easy_perform(handle) : CURLE_FAILED_INIT;
}

// Every item is read through one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...)
{
    const auto& curl = library();
    if (!curl.loaded)
        return CURLE_FAILED_INIT;
    va_list arguments;
    va_start(arguments, info);
    const CURLcode code = curl.easy_getinfo(handle, info, va_arg(arguments, void*));
    va_end(arguments);
    return code;
}

CURLcode curl_easy_pause(CURL* handle, int bitmask)
{
    const auto& curl = library();
    return curl.loaded ? curl.easy_pause(handle, bitmask) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle)
{
    if (const auto& curl = library(); curl.loaded)
        curl.easy_cleanup(handle);
}

const char* curl_easy_strerror(CURLcode code)
{
    const auto& curl = library();
    // libcurl's own text for the code every call answers without the library.
    return curl.loaded ? curl.easy_strerror(code) : "Failed initialization";
}

CURLM* curl_multi_init()
{
    const auto& curl = library();
    return curl.loaded ? curl.multi_init() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle)
{
    const auto& curl = library();
    return curl.loaded ? curl.multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle)
{
    const auto& curl = library();
    return curl.loaded ? curl.multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running)
{
    const auto& curl = library();
    return curl.loaded ? curl.multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready)
{
    const auto& curl = library();
    return curl.loaded ? curl.multi_poll(multi, extra, extra_count, timeout_ms, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi)
{
    const auto& curl = library();
    return curl.loaded ? curl.multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left)
{
    const auto& curl = library();
    return curl.loaded ? curl.multi_info_read(multi, left) : nullptr;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text)
{
    const auto& curl = library();
    return curl.loaded ? curl.slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list)
{
    if (const auto& curl = library(); curl.loaded)
        curl.slist_free_all(list);
}
