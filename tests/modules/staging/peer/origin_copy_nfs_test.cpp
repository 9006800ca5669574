// The origin copy's NFS reader against the private nfs-ganesha: sequential
// and striped reads, resuming, an oversized destination, and the texts of
// what the origin lacks.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/origin_nfs_fixture.hpp"
#include "modules/staging/peer/origin_copy_nfs.hpp"
#include "support/async_test.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using cache::origin::nfs::test::NfsOriginTest;

constexpr std::uint64_t MiB = 1048576;

// Deterministic pseudo-random bytes: each step advances a 32-bit linear congruential state and
// keeps its top byte, so different seeds give different contents and a byte copied from the wrong
// offset shows up in the comparison.
std::string pattern(std::uint64_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

struct Progress {
  // Bytes reported with Add or any op other than Subtract.
  std::uint64_t added = 0;
  // Bytes taken back with Subtract.
  std::uint64_t subtracted = 0;
};

class NfsOriginCopyTest : public NfsOriginTest {
 protected:
  /// Copies `rel_path` of acme/m at the test's revision into `destination`:
  /// the error text, empty on success.
  std::string copy(const std::string& rel_path, std::uint64_t size, const fs::path& destination, Progress& progress,
                   const std::string& repo = "acme/m") {
    auto c = std::make_shared<OriginFileCopy>();
    c->origin.value = config();
    c->repo_id = repo;
    c->revision = revision;
    c->rel_path = rel_path;
    c->size = size;
    c->destination = destination;
    // Subtract is tallied on its own; every other op counts as added bytes.
    c->progress = [&progress](SourceProgressOp op, std::uint64_t n) {
      (op == SourceProgressOp::Subtract ? progress.subtracted : progress.added) += n;
    };
    auto result = mrvn::test::run_async(
        [c](auto) -> asio::awaitable<std::string> {
          NfsPlannedFileReader reader = make_nfs_planned_file_reader(rt::process_clock());
          auto read = co_await reader(c);
          co_return read ? std::string() : read.error().to_string();
        },
        {.deadline = std::chrono::seconds(120)});
    return result;
  }

  const std::string revision = std::string(40, 'e');
};

TEST_F(NfsOriginCopyTest, CopiesResumesAndResetsTheDestination) {
  const std::string small = pattern(3 * MiB + 17, 1);
  const std::string large = pattern(9 * MiB + 5, 2);
  make_hub_repo(dir(), "acme/m", revision, {{"small.bin", small}, {"sub/large.bin", large}});
  mrvn::testing::TempDir local;
  struct Case {
    std::string name;
    std::string rel_path;
    const std::string* content;
    std::string existing;  // the destination before the copy ("" = absent)
    std::uint64_t added;
    std::uint64_t subtracted;
  };
  // Sizes are 3 MiB + 17 and 9 MiB + 5; resuming after 2 MiB + 3 of the large file leaves 7 MiB +
  // 2 to read, while the next case leaves exactly 8 MiB.
  const std::vector<Case> cases{
      {"fresh small file, sequential reads", "small.bin", &small, "", small.size(), 0},
      {"fresh large file, striped", "sub/large.bin", &large, "", large.size(), 0},
      {"resumed below the striping threshold", "sub/large.bin", &large, large.substr(0, 2 * MiB + 3),
       large.size() - (2 * MiB + 3), 0},
      {"resumed with exactly 8 MiB left, striped", "sub/large.bin", &large, large.substr(0, large.size() - 8 * MiB),
       8 * MiB, 0},
      {"oversized destination starts over", "small.bin", &small, small + "tail", small.size(), small.size()},
      {"complete destination reads nothing", "small.bin", &small, small, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = local.path() / "dest.part";
    // Removed first so each case starts from exactly its own existing content, or none.
    fs::remove(dest);
    if (!c.existing.empty()) mrvn::testing::write_text(dest.string(), c.existing);
    Progress progress;
    EXPECT_EQ(copy(c.rel_path, c.content->size(), dest, progress), "");
    EXPECT_TRUE(mrvn::testing::read_text(dest.string()) == *c.content);
    EXPECT_EQ(progress.added, c.added);
    EXPECT_EQ(progress.subtracted, c.subtracted);
  }
}

TEST_F(NfsOriginCopyTest, WhatTheOriginLacksIsNamed) {
  make_hub_repo(dir(), "acme/m", revision, {{"a.bin", "abc"}});
  mrvn::testing::TempDir local;
  struct Case {
    std::string rel_path;
    std::uint64_t size;
    std::string repo;
    std::string error;
  };
  const std::vector<Case> cases{
      {"missing.bin", 3, "acme/m", "nfs origin: file missing.bin not found"},
      {"a.bin", 4, "acme/m", "origin file size differs from the plan"},
      {"a.bin", 3, "acme/other", "nfs origin: repo models--acme--other vanished"},
  };
  // Each failure is reported by its text and leaves no destination file behind.
  for (const auto& c : cases) {
    Progress progress;
    EXPECT_EQ(copy(c.rel_path, c.size, local.path() / "x.part", progress, c.repo), c.error) << c.rel_path;
    EXPECT_FALSE(fs::exists(local.path() / "x.part"));
  }
}

}  // namespace
}  // namespace mrvn::staging
