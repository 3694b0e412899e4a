#include "platform/curl_library.h"

#include "loaded_library.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using kivo::testing::is_library_loaded;

int thread_count()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Threads:"))
            return std::stoi(line.substr(8));
    }
    return -1;
}

// A process of its own, so that nothing else loaded libcurl first.
TEST(CurlPreload, LoadsLibcurlOnAThreadOfItsOwnAndLeavesItReadyForTheFirstCall)
{
    ASSERT_FALSE(is_library_loaded("libcurl.so.4"));
    // ThreadSanitizer starts a thread of its own with the first thread a process makes: let it
    // start before the count is taken.
    std::thread([] {}).join();
    const int threads = thread_count();
    kivo::platform::load_curl_in_background();
    kivo::platform::load_curl_in_background();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!is_library_loaded("libcurl.so.4") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(is_library_loaded("libcurl.so.4"));

    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "file:///nonexistent/kivo-preload"), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(easy), CURLE_FILE_COULDNT_READ_FILE);
    curl_easy_cleanup(easy);

    // The loading thread ends by itself; the process does not end before it, or the thread's
    // per-thread state in OpenSSL would count as a leak.
    const auto ended_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (thread_count() > threads && std::chrono::steady_clock::now() < ended_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(thread_count(), threads);
}

} // namespace
