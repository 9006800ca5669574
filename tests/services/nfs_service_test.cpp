// The test NFSv3 server answers as the worker's NFS client will use it:
// MOUNT of the export with AUTH_SYS, then directory listing and READ, over
// TCP through libnfs, with the ports from rpcbind or given directly.
#include <fcntl.h>
#include <unistd.h>

#include <nfsc/libnfs.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "services/nfs_service.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr free libnfs contexts with the library's own destroy call.
struct ContextDeleter {
  void operator()(nfs_context* nfs) const { nfs_destroy_context(nfs); }
};
using Context = std::unique_ptr<nfs_context, ContextDeleter>;

// Same for URLs parsed by libnfs.
struct UrlDeleter {
  void operator()(nfs_url* url) const { nfs_destroy_url(url); }
};

/// A mounted export, or the client's error.
std::expected<Context, std::string> mount_export(const std::string& url) {
  // Every later failure is reported through nfs_get_error on this context, and the deleter
  // destroys the context when an error is returned.
  Context nfs(nfs_init_context());
  if (!nfs) return std::unexpected(std::string("nfs_init_context failed"));
  // The parsed URL supplies the server and the export path that nfs_mount takes.
  std::unique_ptr<nfs_url, UrlDeleter> parsed(nfs_parse_url_dir(nfs.get(), url.c_str()));
  if (!parsed) return std::unexpected("cannot parse " + url + ": " + nfs_get_error(nfs.get()));
  if (nfs_mount(nfs.get(), parsed->server, parsed->path) != 0) {
    return std::unexpected("mount " + url + ": " + nfs_get_error(nfs.get()));
  }
  // The context is returned mounted, and the caller unmounts it.
  return nfs;
}

/// Name to size of every entry of a directory but "." and "..".
std::expected<std::map<std::string, std::uint64_t>, std::string> list_dir(nfs_context* nfs, const std::string& path) {
  nfsdir* dir = nullptr;
  if (nfs_opendir(nfs, path.c_str(), &dir) != 0) return std::unexpected(std::string(nfs_get_error(nfs)));
  std::map<std::string, std::uint64_t> entries;
  // nfs_readdir returns null after the last entry, which ends the loop.
  while (nfsdirent* entry = nfs_readdir(nfs, dir)) {
    const std::string name = entry->name;
    // Keyed by name, so entries come out sorted.
    if (name != "." && name != "..") entries[name] = entry->size;
  }
  nfs_closedir(nfs, dir);
  return entries;
}

std::expected<std::string, std::string> read_file(nfs_context* nfs, const std::string& path) {
  nfsfh* fh = nullptr;
  if (nfs_open(nfs, path.c_str(), O_RDONLY, &fh) != 0) return std::unexpected(std::string(nfs_get_error(nfs)));
  std::string content;
  // One 256 KiB buffer is reused for every read.
  std::string chunk(256 * 1024, '\0');
  for (;;) {
    // content.size() doubles as the file offset. For example, the 3 MiB + 17 byte blob takes at
    // least 13 reads with data, plus the empty one that ends the loop.
    const int n = nfs_pread(nfs, fh, content.size(), chunk.size(), chunk.data());
    if (n < 0) {
      const std::string error = nfs_get_error(nfs);
      // The message is copied before the handle is closed, so the error returned is the one the
      // read left.
      nfs_close(nfs, fh);
      return std::unexpected(error);
    }
    // A zero-byte read marks the end of the file.
    if (n == 0) break;
    content.append(chunk, 0, static_cast<std::size_t>(n));
  }
  nfs_close(nfs, fh);
  return content;
}

class NfsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = test_nfs_server();
    // A fatal failure in SetUp stops the test body from running, so a missing server fails the
    // test instead of skipping it.
    ASSERT_TRUE(server) << server.error();
    server_ = *server;
    // Tests may run at the same time: each works in a directory of its own.
    dir_name_ = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(::getpid());
    // Created on the local side of the export; over NFS the same directory is "/" + dir_name_.
    dir_ = fs::path(server_.export_path) / dir_name_;
    fs::create_directories(dir_);
  }

  void TearDown() override {
    std::error_code ec;
    // dir_ is still empty if SetUp failed before setting it, so nothing is removed then; removal
    // errors are ignored.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The query carries the NFS version and, optionally, the ports.
  std::string url(const std::string& query) const { return "nfs://" + server_.host + server_.export_path + query; }

  TestNfsServer server_;
  std::string dir_name_;
  fs::path dir_;
};

TEST_F(NfsServer, ListsAndReadsTheExportOverNfsV3) {
  // Several READs' worth, so the reads are split.
  std::string blob(3 * 1024 * 1024 + 17, '\0');
  // A fixed seed makes the blob the same on every run.
  std::mt19937 random(7);
  for (char& c : blob) c = static_cast<char>(random());
  const std::string greeting = "hello over nfs\n";
  std::ofstream(dir_ / "hello.txt", std::ios::binary) << greeting;
  std::ofstream(dir_ / "blob.bin", std::ios::binary) << blob;
  fs::create_directory(dir_ / "sub");

  struct Case {
    std::string_view name;
    std::string query;
  };
  // One mount asks rpcbind for the ports, and the other passes mountport and nfsport directly.
  const Case cases[] = {
      {"ports from rpcbind", "?version=3"},
      {"ports given", "?version=3&mountport=" + std::to_string(server_.mount_port) +
                          "&nfsport=" + std::to_string(server_.nfs_port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto nfs = mount_export(url(c.query));
    ASSERT_TRUE(nfs) << nfs.error();
    EXPECT_GT(nfs_get_readmax(nfs->get()), 0u);

    auto entries = list_dir(nfs->get(), "/" + dir_name_);
    ASSERT_TRUE(entries) << entries.error();
    // Exactly three entries are expected, because list_dir drops "." and "..".
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ(entries->at("hello.txt"), greeting.size());
    EXPECT_EQ(entries->at("blob.bin"), blob.size());
    EXPECT_TRUE(entries->contains("sub"));

    auto hello = read_file(nfs->get(), "/" + dir_name_ + "/hello.txt");
    ASSERT_TRUE(hello) << hello.error();
    EXPECT_EQ(*hello, greeting);
    auto read_blob = read_file(nfs->get(), "/" + dir_name_ + "/blob.bin");
    ASSERT_TRUE(read_blob) << read_blob.error();
    // Comparing with == inside EXPECT_TRUE avoids printing megabytes of binary data on a mismatch;
    // only the sizes are shown.
    EXPECT_TRUE(*read_blob == blob) << "read " << read_blob->size() << " bytes of " << blob.size();

    // A change made beside the server is seen at once.
    std::ofstream(dir_ / "late.txt") << "late\n";
    auto again = list_dir(nfs->get(), "/" + dir_name_);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->contains("late.txt"));
    fs::remove(dir_ / "late.txt");

    // Each case mounts on its own, so each one unmounts.
    EXPECT_EQ(nfs_umount(nfs->get()), 0) << nfs_get_error(nfs->get());
  }
}

TEST_F(NfsServer, AnUnknownExportIsRefused) {
  auto nfs = mount_export("nfs://" + server_.host + "/no/such/export");
  ASSERT_FALSE(nfs);
  // mount_export prefixes the mount failure with "mount", which tells it apart from a parse
  // failure.
  EXPECT_NE(nfs.error().find("mount"), std::string::npos) << nfs.error();
}

}  // namespace
}  // namespace mrvn::testing
