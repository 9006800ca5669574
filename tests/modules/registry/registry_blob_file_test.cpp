// Blob file reads: what the page cache holds is read without waiting, and a
// file system that refuses such reads is asked once, not for every piece.
#include "modules/registry/registry_blob_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::registry {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::atomic<int> nowait_reads{0};
std::atomic<int> pool_reads{0};

void count_read_step(std::string_view step) {
  if (step == "no-wait read") ++nowait_reads;
  if (step == "pool read") ++pool_reads;
}

// Whether the file system of `dir` refuses reads without waiting.
bool refuses_nowait(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  testing::write_text(probe.string(), std::string(8192, 'p'));
  const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[4096];
  iovec io{buf, sizeof buf};
  const bool refused = ::preadv2(fd, &io, 1, 0, RWF_NOWAIT) < 0 && errno == EOPNOTSUPP;
  ::close(fd);
  fs::remove(probe);
  return refused;
}

// A content store under `dir` holding two blobs of three and a half pieces.
std::vector<std::pair<std::string, std::string>> make_blobs(const fs::path& dir) {
  fs::create_directories(dir / "blobs" / "sha256");
  std::vector<std::pair<std::string, std::string>> blobs;
  for (const char c : {'a', 'b'}) {
    std::string data(kBlobFilePiece * 3 + kBlobFilePiece / 2, c);
    for (std::size_t i = 0; i < data.size(); i += 4093) data[i] = static_cast<char>(i / 4093);
    const std::string hex(64, c);
    testing::write_text((dir / "blobs" / "sha256" / hex).string(), data);
    blobs.emplace_back("sha256:" + hex, std::move(data));
  }
  return blobs;
}

TEST(BlobFileRead, AFileSystemThatRefusesNoWaitReadsIsAskedOnce) {
  testing::TempDir disk;
  std::string shm_template = "/dev/shm/mrvn-blob-XXXXXX";
  const bool have_shm = fs::is_directory("/dev/shm") && ::mkdtemp(shm_template.data()) != nullptr;
  struct Case {
    fs::path dir;
  };
  std::vector<Case> cases = {{disk.path() / "store"}};
  if (have_shm) cases.push_back({fs::path(shm_template) / "store"});
  set_blob_read_hook_for_test(count_read_step);
  for (const auto& c : cases) {
    const auto blobs = make_blobs(c.dir);
    const bool refuses = refuses_nowait(c.dir);
    nowait_reads = 0;
    pool_reads = 0;
    int pieces = 0;
    for (const auto& [digest, data] : blobs) {
      auto file = open_blob_file(c.dir.string(), digest, data.size());
      ASSERT_TRUE(file) << file.error();
      std::string read;
      for (std::uint64_t offset = 0; offset < data.size(); offset += kBlobFilePiece) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlobFilePiece, data.size() - offset));
        const auto got = test::run_async([&](auto) -> asio::awaitable<std::expected<std::size_t, int>> {
          co_return co_await read_blob_piece(*file, offset, want);
        });
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(*got, want);
        read.append((*file)->buffer.data(), want);
        ++pieces;
      }
      EXPECT_TRUE(read == data) << c.dir;
    }
    if (refuses) {
      // Asked at most once (not at all once the file system is known).
      EXPECT_LE(nowait_reads.load(), 1) << c.dir;
      EXPECT_EQ(pool_reads.load(), pieces) << c.dir;
    } else {
      // The pages just written are read without waiting.
      EXPECT_GE(nowait_reads.load(), pieces) << c.dir;
      EXPECT_LT(pool_reads.load(), pieces) << c.dir;
    }
  }
  set_blob_read_hook_for_test(nullptr);
  if (have_shm) fs::remove_all(shm_template);
}

}  // namespace
}  // namespace mrvn::registry
