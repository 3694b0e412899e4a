#include "platform/curl_library.h"

#include "loaded_library.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using kivo::testing::is_library_loaded;

// A process of its own, so that nothing else loaded libcurl first.
TEST(CurlPreload, LoadsLibcurlOnAThreadOfItsOwnAndLeavesItReadyForTheFirstCall)
{
    ASSERT_FALSE(is_library_loaded("libcurl.so.4"));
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
}

} // namespace
