// libcurl is reached through the worker's own definitions of its functions,
// which load the library on first use: every kind of argument must arrive
// intact and every answer come back.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/subprocess.hpp"

namespace {

// As the unique_ptr deleter, this releases the easy handle on every exit from a test, including a
// failed ASSERT.
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// The write callback uses libcurl's signature. Returning size*count tells libcurl every byte was
// taken; any other count aborts the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class CurlLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Global init runs before any handle is created. As an ASSERT in SetUp, a failure stops the
    // test before its body runs.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    path_ = dir_.path() / "body";
    // The temporary ofstream is flushed and closed at the end of the statement, so the 100 bytes
    // are on disk before any transfer.
    std::ofstream(path_) << std::string(100, 'b');
    easy_.reset(curl_easy_init());
    ASSERT_NE(easy_, nullptr);
    url_ = "file://" + path_.string();
  }

  mrvn::testing::TempDir dir_;
  std::filesystem::path path_;
  std::string url_;
  // Declared last, so it is destroyed first and the handle is cleaned up before the temporary
  // directory is removed.
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

// A string, a function, a pointer to our data, an off_t and a long each
// reach the transfer; information comes back through a pointer.
TEST_F(CurlLoaderTest, ForwardsEveryKindOfOptionAndInformation) {
  CURL* h = easy_.get();
  std::string body;
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_URL, url_.c_str()), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(body, std::string(100, 'b'));
  char* effective = nullptr;
  ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
  ASSERT_NE(effective, nullptr);
  EXPECT_EQ(std::string(effective), url_);
  curl_off_t downloaded = 0;
  ASSERT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
  EXPECT_EQ(downloaded, 100);

  // An offset (off_t) and a request without a body (long).
  body.clear();
  // Resuming at byte 90 of the 100-byte file leaves 10 bytes to deliver.
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(90)), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(body, std::string(10, 'b'));
  body.clear();
  // The offset goes back to 0 so only NOBODY decides the result; with no body requested, the write
  // callback receives nothing.
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0)), CURLE_OK);
  ASSERT_EQ(curl_easy_setopt(h, CURLOPT_NOBODY, 1L), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_TRUE(body.empty());
  EXPECT_STREQ(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "Maximum file size exceeded");
}

TEST_F(CurlLoaderTest, ForwardsMultiShareAndUrlCalls) {
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L), CURLM_OK);
  // 9999 is not a multi option, and that error code must come back unchanged.
  EXPECT_EQ(curl_multi_setopt(multi, static_cast<CURLMoption>(9999), 1L), CURLM_UNKNOWN_OPTION);
  ASSERT_EQ(curl_easy_setopt(easy_.get(), CURLOPT_URL, url_.c_str()), CURLE_OK);
  ASSERT_EQ(curl_multi_add_handle(multi, easy_.get()), CURLM_OK);
  int running = 1;
  // Up to 1000 rounds, each running perform and then polling for at most 100 ms, until no transfer
  // is running.
  for (int i = 0; i < 1000 && running > 0; ++i) {
    ASSERT_EQ(curl_multi_perform(multi, &running), CURLM_OK);
    if (running > 0) {
      ASSERT_EQ(curl_multi_poll(multi, nullptr, 0, 100, nullptr), CURLM_OK);
    }
  }
  int left = 0;
  CURLMsg* message = curl_multi_info_read(multi, &left);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->msg, CURLMSG_DONE);
  EXPECT_EQ(message->data.result, CURLE_OK);
  EXPECT_EQ(curl_multi_remove_handle(multi, easy_.get()), CURLM_OK);
  EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);

  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  // 99 names no lock data kind, so the share call must report CURLSHE_BAD_OPTION.
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, 99), CURLSHE_BAD_OPTION);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);

  CURLU* url = curl_url();
  ASSERT_NE(url, nullptr);
  ASSERT_EQ(curl_url_set(url, CURLUPART_URL, "http://example.test:8080/a/b?q=1", 0), CURLUE_OK);
  char* port = nullptr;
  ASSERT_EQ(curl_url_get(url, CURLUPART_PORT, &port, 0), CURLUE_OK);
  EXPECT_STREQ(port, "8080");
  // The port string was allocated by curl_url_get and must be released with curl_free.
  curl_free(port);
  curl_url_cleanup(url);

  curl_slist* list = curl_slist_append(nullptr, "A: 1");
  ASSERT_NE(list, nullptr);
  list = curl_slist_append(list, "B: 2");
  // Appending adds at the tail, so the second entry is list->next.
  EXPECT_STREQ(list->next->data, "B: 2");
  curl_slist_free_all(list);
}

}  // namespace
