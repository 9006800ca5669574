// The fetching side's chunked download against this node's model transfer
// listener: parallel ranged parts under a grant, byte-identical result.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "gateway/transfer_grant.hpp"
#include "lib/hmac.hpp"
#include "modules/staging/chunked/chunked_download.hpp"
#include "support/async_test.hpp"
#include "support/http_fixture/file_bytes.hpp"
#include "support/subprocess.hpp"
#include "test_peer_listener.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::gateway {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Encodes raw bytes as unpadded base64url, the encoding used by both halves of a grant token.
std::string b64(std::string_view bytes) {
  return tls::base64url_no_pad(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class PeerFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::make_unique<testing::TempDir>();
    root = dir->path();
    const fs::path repo = root / "hub" / "models--org--name";
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / "rev1");
    // 70 MiB of pseudo-random bytes from the fixed seed 11, so every run serves the same data. The
    // size is large enough to be split into several ranged parts. The loop writes whole 8-byte
    // words, and 70 MiB is a multiple of 8, so no tail is left unfilled.
    content.resize(70 << 20);
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(content.data() + i, &v, 8);
    }
    testing::write_file_bytes(repo / "blobs" / "b1", content);
    // The snapshot entry is a relative symlink to the blob, the cache layout that the listener
    // resolves.
    fs::create_symlink("../../blobs/b1", repo / "snapshots" / "rev1" / "model.safetensors");

    test_support::TestPeerListenerOptions peer;
    peer.identity_dir = root / "identity";
    peer.hub_dir = root / "hub";
    listener = std::make_unique<test_support::TestPeerListener>(std::move(peer));
    ASSERT_TRUE(listener->ready());
    http::HttpClientOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.stall_timeout = std::chrono::seconds(5);
    client = std::make_shared<const http::HttpClient>(*http::HttpClient::create(options));
  }

  // The token is base64url of the JSON claims, a dot, then base64url of the HMAC-SHA256 of the
  // encoded payload under key. The expiry is 600000 ms, ten minutes ahead. The first test expects
  // a grant signed with "mt-key" to be accepted, and the second expects any other key to be
  // rejected.
  std::string grant(const std::string& key) {
    const std::string payload =
        b64(R"({"sourceNodeId":"node-a","destNodeId":"node-b","kind":"models","hfRepo":"org/name",)"
            R"("revision":"rev1","expiresAt":)" +
            std::to_string(unix_time_ms() + 600000) + "}");
    return payload + "." + b64(hmac_sha256(key, payload));
  }

  staging::ChunkedDownloadResult fetch(const std::string& token) {
    auto r = std::make_shared<staging::ChunkedDownloadRequest>(rt::process_clock());
    r->client = client;
    r->authorization = "Bearer " + token;
    r->url = listener->url("/files/models/models--org--name/model.safetensors");
    r->destination = root / "fetched.bin";
    r->size = content.size();
    r->sink = std::make_shared<staging::NullProgressSink>();
    // Allows up to four connections, so the 70 MiB file is fetched as parallel ranged parts.
    r->connection_budget = std::make_shared<staging::ConnectionBudget>(4);
    // The whole download must finish within 120 seconds.
    return test::run_async(
        [&](auto) -> asio::awaitable<staging::ChunkedDownloadResult> {
          std::shared_ptr<const staging::ChunkedDownloadRequest> req = r;
          co_return co_await staging::download_file_chunked(req);
        },
        test::AsyncOptions{std::chrono::seconds(120), 2});
  }

  std::unique_ptr<testing::TempDir> dir;
  fs::path root;
  std::string content;
  std::unique_ptr<test_support::TestPeerListener> listener;
  std::shared_ptr<const http::HttpClient> client;
};

TEST_F(PeerFetchTest, ChunkedDownloadFetchesTheExactBytes) {
  const auto result = fetch(grant("mt-key"));
  ASSERT_TRUE(result) << result.error().to_string();
  // The parts must reassemble into a file that matches the source byte for byte.
  EXPECT_TRUE(testing::read_file_bytes(root / "fetched.bin") == content);
}

TEST_F(PeerFetchTest, ARejectedGrantIsReportedAsSuch) {
  const auto result = fetch(grant("other-key"));
  ASSERT_FALSE(result);
  // The failure must carry the kind GrantRejected, so a caller can tell a refused grant apart from
  // other download failures.
  EXPECT_EQ(result.error().kind, staging::ChunkedDownloadError::Kind::GrantRejected);
}

}  // namespace
}  // namespace mrvn::gateway
