#include "modules/arrival/fill/fill.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "lib/unique_fd.hpp"
#include "support/subprocess.hpp"

namespace mrvn::arrival::fill {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return out;
}

dev_t device_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_dev;
}

// A directory on another file system than the test's temporary one (a
// tmpfs), removed at the end; empty when the machine has none.
struct OtherFileSystemDir {
  fs::path path;
  OtherFileSystemDir() {
    char name[] = "/dev/shm/mrvn-fill-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~OtherFileSystemDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The copy starts where both positions stand (a resumed copy keeps the
// prefix already there) and ends at the source's end, whether the two
// files share a file system (copy_file_range) or not (sendfile).
TEST(KernelCopyTest, CopiesFromBothPositionsToTheSourcesEndOnOneFileSystemAndAcrossTwo) {
  testing::TempDir dir;
  OtherFileSystemDir other;
  const std::string bytes = pattern(3 * 1048576 + 777);
  struct Case {
    const char* name;
    fs::path source_dir;
    std::size_t start;
    std::size_t piece;
  };
  std::vector<Case> cases = {{"same file system, from the start", dir.path(), 0, 1048576},
                             {"same file system, resumed in small pieces", dir.path(), 1048576 + 5, 4096}};
  if (!other.path.empty() && device_of(other.path) != device_of(dir.path())) {
    cases.push_back({"across file systems, from the start", other.path, 0, 1048576});
    cases.push_back({"across file systems, resumed", other.path, 2 * 1048576 + 1, 65536});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = c.source_dir / "source.bin";
    const fs::path destination = dir.path() / "destination.bin";
    write_text(source.string(), bytes);
    // A prefix that is not the source's: the copy must not write it again.
    write_text(destination.string(), std::string(c.start, '#'));
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(in && out);
    ASSERT_EQ(::lseek(in.get(), static_cast<off_t>(c.start), SEEK_SET), static_cast<off_t>(c.start));
    ASSERT_EQ(::lseek(out.get(), static_cast<off_t>(c.start), SEEK_SET), static_cast<off_t>(c.start));
    KernelCopy kernel;
    std::size_t copied = c.start;
    while (true) {
      auto got = kernel.piece(in.get(), out.get(), c.piece);
      ASSERT_TRUE(got) << got.error().to_string();
      ASSERT_LE(*got, c.piece);
      if (*got == 0) break;
      copied += *got;
    }
    EXPECT_EQ(copied, bytes.size());
    EXPECT_EQ(read_text(destination.string()), std::string(c.start, '#') + bytes.substr(c.start));
    fs::remove(source);
    fs::remove(destination);
  }
}

TEST(KernelCopyTest, AFailureNamesItsCause) {
  testing::TempDir dir;
  write_text(dir.file("source.bin"), "bytes");
  UniqueFd in(::open(dir.file("source.bin").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd read_only(::open(dir.file("source.bin").c_str(), O_RDONLY | O_CLOEXEC));
  KernelCopy kernel;
  auto got = kernel.piece(in.get(), read_only.get(), 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().raw_os_error(), EBADF);
}

TEST(SyncTreeTest, FlushesADirectorysFileSystemAndRefusesWhatIsNoDirectory) {
  testing::TempDir dir;
  write_text(dir.file("file"), "x");
  fs::create_symlink(dir.path(), dir.path() / "link");
  EXPECT_TRUE(sync_tree(dir.path()));
  for (const char* name : {"missing", "file", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(sync_tree(dir.path() / name));
  }
}

using Job = std::function<std::expected<void, int>(std::size_t)>;

// Every index runs once, never more than `in_flight` at once; a failure
// stops the indices above it and the lowest failure is the result, as in a
// sequential run.
TEST(ForEachInFlightTest, RunsEachIndexOnceAndEndsWithTheLowestFailure) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t in_flight;
    std::set<std::size_t> failing;
    std::optional<int> result;  // the failing index, as the error
  };
  const std::vector<Case> cases = {
      {"nothing to do", 0, 4, {}, std::nullopt},
      {"one at a time", 50, 1, {}, std::nullopt},
      {"four at a time", 200, 4, {}, std::nullopt},
      {"more in flight than indices", 3, 8, {}, std::nullopt},
      {"one at a time, failing", 50, 1, {7, 20}, 7},
      {"four at a time, failing", 200, 4, {150, 31, 90}, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<int> runs(c.count, 0);
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    const Job job = [&](std::size_t i) -> std::expected<void, int> {
      const std::size_t now = running.fetch_add(1) + 1;
      for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      ::usleep(200);
      {
        std::lock_guard lock(mutex);
        ++runs[i];
      }
      running.fetch_sub(1);
      if (c.failing.contains(i)) return std::unexpected(static_cast<int>(i));
      return {};
    };
    auto done = for_each_in_flight<int>(c.count, c.in_flight, job);
    if (c.result) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), *c.result);
    } else {
      EXPECT_TRUE(done);
    }
    EXPECT_LE(most.load(), std::max<std::size_t>(1, c.in_flight));
    for (std::size_t i = 0; i < c.count; ++i) {
      // Below the first failure every index ran; above it, those already
      // started when it failed at most (none when one at a time).
      if (!c.result || i <= static_cast<std::size_t>(*c.result)) {
        EXPECT_EQ(runs[i], 1) << i;
      } else {
        EXPECT_LE(runs[i], c.in_flight == 1 ? 0 : 1) << i;
      }
    }
  }
}

TEST(ForEachInFlightTest, AnExceptionIsRethrownAfterTheOthersEnd) {
  std::atomic<int> ended{0};
  const Job job = [&](std::size_t i) -> std::expected<void, int> {
    if (i == 3) throw std::runtime_error("job 3");
    ::usleep(1000);
    ended.fetch_add(1);
    return {};
  };
  try {
    (void)for_each_in_flight<int>(10, 4, job);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job 3");
  }
  // Nothing runs on once the call returned.
  const int seen = ended.load();
  ::usleep(20000);
  EXPECT_EQ(ended.load(), seen);
  EXPECT_GE(seen, 3);
}

}  // namespace
}  // namespace mrvn::arrival::fill
