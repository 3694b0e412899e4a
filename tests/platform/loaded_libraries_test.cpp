#include "loaded_library.h"
#include "temp_dir.h"

#include <archive.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using kivo::testing::is_library_loaded;

// Write callback: appends size times count bytes to the std::string passed as the user pointer and
// returns that count, which libcurl takes as all bytes consumed.
std::size_t collect(char* bytes, std::size_t size, std::size_t count, void* into)
{
    static_cast<std::string*>(into)->append(bytes, size * count);
    return size * count;
}

// One test, so that no other test of the process can have loaded the library first.
TEST(LoadedLibraries, LibcurlIsLoadedByItsFirstUseAndTakesEveryKindOfOption)
{
    ASSERT_FALSE(is_library_loaded("libcurl.so.4"));
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    // curl_global_init succeeds without loading libcurl.so.4; the first curl_easy_init loads it.
    EXPECT_FALSE(is_library_loaded("libcurl.so.4"));

    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    EXPECT_TRUE(is_library_loaded("libcurl.so.4"));

    const kivo::testing::TempDir folder;
    const auto file = folder.write("body.txt", "twelve bytes");
    const std::string url = "file://" + file.string();
    std::string received;
    // A text, a function, a pointer, a number and a curl_off_t each reach libcurl as given.
    ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
    ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received), CURLE_OK);
    // The range 0-5 is inclusive, so six bytes, "twelve", arrive, which the download size of 6
    // confirms.
    ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_RANGE, "0-5"), CURLE_OK);
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
    EXPECT_EQ(received, "twelve");
    curl_off_t downloaded = 0;
    ASSERT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
    EXPECT_EQ(downloaded, 6);

    received.clear();
    ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_RANGE, static_cast<const char*>(nullptr)), CURLE_OK);
    // With the range cleared, resuming at offset 7 of the 12-byte body returns the last five
    // bytes, "bytes".
    ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t { 7 }), CURLE_OK);
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
    EXPECT_EQ(received, "bytes");

    received.clear();
    // NOBODY asks for no body, so the callback receives nothing.
    ASSERT_EQ(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L), CURLE_OK);
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
    EXPECT_EQ(received, "");
    EXPECT_STREQ(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "Maximum file size exceeded");
    curl_easy_cleanup(easy);
}

TEST(LoadedLibraries, LibarchiveIsLoadedByTheFirstReader)
{
    ASSERT_FALSE(is_library_loaded("libarchive.so.13"));
    archive* reader = archive_read_new();
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(is_library_loaded("libarchive.so.13"));
    EXPECT_EQ(archive_read_support_format_zip(reader), ARCHIVE_OK);
    const char bytes[] = "not a zip";
    // The bytes are no zip archive, so opening fails with ARCHIVE_FATAL, and freeing the reader
    // still returns ARCHIVE_OK.
    EXPECT_EQ(archive_read_open_memory(reader, bytes, sizeof bytes), ARCHIVE_FATAL);
    EXPECT_EQ(archive_read_free(reader), ARCHIVE_OK);
}

} // namespace
