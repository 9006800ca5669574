// A directory of its own under the test NFS server's export, with helpers
// to lay out hub repositories (blobs and snapshot links) in it directly.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "modules/cache/origin/nfs/session.hpp"
#include "runtime/clock_ptr.hpp"
#include "modules/cache/layout.hpp"
#include "services/nfs_service.hpp"
#include "support/subprocess.hpp"

namespace mrvn::cache::origin::nfs::test {

/// `n` pseudo-random bytes, the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

/// The whole content of a local file (empty when it cannot be read).
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class NfsOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = mrvn::testing::test_nfs_server();
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = *server;
    std::random_device rd;
    name_ = "t" + std::to_string(::getpid()) + "-" + std::to_string(rd());
    dir_ = std::filesystem::path(server_.export_path) / name_;
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  /// The origin rooted at this test's directory, with fixed ports.
  NfsOriginConfig config() const {
    NfsOriginConfig c;
    c.host = server_.host;
    c.exportPath = server_.export_path;
    c.subpath = name_;
    c.nfsPort = server_.nfs_port;
    c.mountPort = server_.mount_port;
    return c;
  }
  const std::filesystem::path& dir() const { return dir_; }
  const mrvn::testing::TestNfsServer& server() const { return server_; }
  /// The clock of the origin's call limits and pauses.
  const rt::ClockPtr& clock() const { return clock_; }

  /// hub/models--{repo}: refs/main, blobs, and snapshot links to them.
  std::filesystem::path make_hub_repo(const std::filesystem::path& root, const std::string& repo_id,
                                      const std::string& revision,
                                      const std::vector<std::pair<std::string, std::string>>& files) {
    namespace fs = std::filesystem;
    const fs::path repo = join_hub_repo_dir(root, repo_id);
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "blobs");
    mrvn::testing::write_text((repo / "refs" / "main").string(), revision);
    const fs::path snapshot = repo / "snapshots" / revision;
    fs::create_directories(snapshot);
    int n = 0;
    for (const auto& [path, content] : files) {
      const std::string blob = std::string(60, 'a') + std::to_string(1000 + n++);
      mrvn::testing::write_text((repo / "blobs" / blob).string(), content);
      const fs::path link = snapshot / path;
      fs::create_directories(link.parent_path());
      // From snapshots/{rev}/{path}: one ".." per component of path, then two.
      fs::path target = fs::path("..") / "..";
      const fs::path relative(path);
      const auto depth = std::distance(relative.begin(), relative.end());
      for (long i = 1; i < depth; ++i) target = fs::path("..") / target;
      fs::create_symlink(target / "blobs" / blob, link);
    }
    return repo;
  }

 private:
  mrvn::testing::TestNfsServer server_;
  std::string name_;
  std::filesystem::path dir_;
  rt::ClockPtr clock_ = rt::process_clock();
};

}  // namespace mrvn::cache::origin::nfs::test
