/*
 * Tests weights manifests: the canonical relative path rule, the root hash definition, validity
 * rules and limits, JSON reading and writing, file hashing with progress callbacks, and building a
 * manifest from a snapshot directory on disk. The build tests lay out a repository and snapshot
 * with RepoOnDisk and compare each digest with sha256sum. One test forges the verification
 * marker's digest to show that an unchanged snapshot is built from the marker without hashing,
 * that an untagged forgery is ignored, and that a content or modification-time change forces a
 * fresh hash.
 */
#include "modules/weights/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <thread>
#include <vector>

#include "modules/weights/marker.hpp"
#include "test_marker_key.hpp"
#include "weights_fixture.hpp"

namespace mrvn::weights {
namespace {

namespace fs = std::filesystem;
using test::RepoOnDisk;
using test::sha256sum;

// The digest is 64 copies of one character, so a hex digit gives a well-formed lowercase digest.
cache::ManifestFile mf(std::string path, char digit, std::uint64_t size) {
  return {std::move(path), std::string(64, digit), size};
}

// Sums the sizes and computes the root hash so the result is consistent; tests then change one
// field to break one rule.
cache::WeightsManifest sealed(std::vector<cache::ManifestFile> files) {
  cache::WeightsManifest m;
  m.files = std::move(files);
  for (const auto& f : m.files) m.total_size += f.size;
  m.root_sha256 = cache::compute_manifest_root_sha256(m.files);
  return m;
}

// Per the table, empty, absolute, backslashed, NUL-containing, trailing-slash, double-slash, "."
// and ".." segments are rejected, while dots inside a name are fine.
TEST(CanonicalPathTest, AcceptsOnlyCanonicalRelativePaths) {
  struct Case {
    std::string path;
    bool ok;
  };
  // The explicit length 3 keeps the embedded NUL, which a plain literal would end at.
  const Case cases[] = {
      {"", false},       {"/a", false},   {"a\\b", false}, {std::string("a\0b", 3), false},
      {"a/", false},     {"a//b", false}, {"./a", false},  {"a/./b", false},
      {"a/../b", false}, {"..", false},   {"a/b.c", true}, {".hidden", true},
      {"a..b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = cache::validate_canonical_relative_path(c.path, "weights manifest file path");
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // The label passed as the second argument appears in the message after "invalid".
      EXPECT_EQ(r.error(), "invalid weights manifest file path: expected a canonical relative path");
    }
  }
}

// The root is the SHA-256 of each file's path, digest and size on their own lines, listed in byte
// order of path, so reordering the input gives the same root.
TEST(RootHashTest, MatchesItsDefinitionWhateverTheOrder) {
  testing::TempDir dir;
  const std::vector<cache::ManifestFile> files = {mf("b.bin", 'b', 10), mf("a/x.json", 'a', 0), mf("B", 'c', 123)};
  // Byte order: "B" < "a/x.json" < "b.bin".
  const std::string text = "B\n" + std::string(64, 'c') + "\n123\na/x.json\n" + std::string(64, 'a') + "\n0\nb.bin\n" +
                           std::string(64, 'b') + "\n10\n";
  // text_sha256 writes the text to a file and hashes it there.
  EXPECT_EQ(cache::compute_manifest_root_sha256(files), test::text_sha256(text, dir.path() / "root.txt"));
  std::vector<cache::ManifestFile> reversed(files.rbegin(), files.rend());
  EXPECT_EQ(cache::compute_manifest_root_sha256(reversed), cache::compute_manifest_root_sha256(files));
}

// Each case starts from a sealed two-file manifest and breaks one rule; reseal keeps the root
// matching the files so only that rule fails.
TEST(ValidityTest, Rules) {
  struct Case {
    std::string name;
    std::function<void(cache::WeightsManifest&)> change;
    bool valid;
  };
  const auto reseal = [](cache::WeightsManifest& m) { m.root_sha256 = cache::compute_manifest_root_sha256(m.files); };
  const Case cases[] = {
      {"as built", [](cache::WeightsManifest&) {}, true},
      {"no files",
       [&](cache::WeightsManifest& m) {
         m.files.clear();
         m.total_size = 0;
         reseal(m);
       },
       false},
      {"version 2", [](cache::WeightsManifest& m) { m.version = 2; }, false},
      {"upper-case digest",
       [&](cache::WeightsManifest& m) {
         m.files[0].sha256 = std::string(64, 'A');
         reseal(m);
       },
       false},
      {"total one more", [](cache::WeightsManifest& m) { m.total_size += 1; }, false},
      {"upper-case root",
       [](cache::WeightsManifest& m) {
         // Upper-casing changes only the case of the hex root, and that alone makes it invalid.
         for (auto& c : m.root_sha256) c = static_cast<char>(std::toupper(c));
       },
       false},
      {"duplicate path",
       [&](cache::WeightsManifest& m) {
         m.files[1].path = m.files[0].path;
         reseal(m);
       },
       false},
      {"bad path",
       [&](cache::WeightsManifest& m) {
         m.files[0].path = "a/../b";
         reseal(m);
       },
       false},
      {"size above 2^53-1",
       [&](cache::WeightsManifest& m) {
         // One byte over kManifestMaxTotalSize, with total_size kept as the true sum so the size
         // limit, not a sum mismatch, is what fails.
         m.files[0].size = cache::kManifestMaxTotalSize + 1;
         m.total_size = m.files[0].size + m.files[1].size;
         reseal(m);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache::WeightsManifest m = sealed({mf("a", '1', 1), mf("b", '2', 2)});
    c.change(m);
    EXPECT_EQ(cache::is_valid_weights_manifest(m), c.valid);
  }
  std::vector<cache::ManifestFile> many;
  // Names f0, f1 and so on are unique, so exactly kManifestMaxFiles entries is valid and one more
  // is not.
  for (std::size_t i = 0; i < cache::kManifestMaxFiles; ++i) many.push_back(mf("f" + std::to_string(i), 'a', 1));
  cache::WeightsManifest limit = sealed(many);
  EXPECT_TRUE(cache::is_valid_weights_manifest(limit));
  limit.files.push_back(mf("extra", 'a', 1));
  // Resealed so the file count is the only rule broken.
  limit = sealed(limit.files);
  EXPECT_FALSE(cache::is_valid_weights_manifest(limit));
}

// The writer emits version, files, total_size and root_sha256 in that order; the reader accepts
// that object, the same fields as a positional array, and extra keys, but rejects a missing or
// duplicate key, a negative or fractional number, a string version and a version of 2^32.
TEST(ManifestJsonTest, ReadersAndWriter) {
  const cache::WeightsManifest m = sealed({mf("a", '1', 1)});
  const json::Value v = cache::serialize_weights_manifest_value(m);
  EXPECT_EQ(v.dump(), R"({"version":1,"files":[{"path":"a","sha256":")" + std::string(64, '1') +
                          R"(","size":1}],"total_size":1,"root_sha256":")" + m.root_sha256 + "\"}");
  EXPECT_EQ(cache::read_weights_manifest_value(v), m);
  const std::string array_form = "[1,[[\"a\",\"" + std::string(64, '1') + "\",1]],1,\"" + m.root_sha256 + "\"]";
  EXPECT_EQ(cache::read_weights_manifest_text(array_form), m);
  std::string extra = v.dump();
  // Position 1 is just after the opening brace, so the extra key comes first.
  extra.insert(1, "\"other\":true,");
  EXPECT_EQ(cache::read_weights_manifest_text(extra), m);
  struct Case {
    std::string name;
    std::string text;
  };
  const Case bad[] = {
      {"missing key", R"({"version":1,"files":[],"total_size":0})"},
      {"duplicate key", R"({"version":1,"version":1,"files":[],"total_size":0,"root_sha256":""})"},
      {"negative", R"({"version":1,"files":[],"total_size":-1,"root_sha256":""})"},
      {"fraction", R"({"version":1,"files":[],"total_size":1.5,"root_sha256":""})"},
      {"wrong type", R"({"version":"1","files":[],"total_size":0,"root_sha256":""})"},
      {"too large", R"({"version":4294967296,"files":[],"total_size":0,"root_sha256":""})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(cache::read_weights_manifest_text(c.text));
  }
}

// 2 * kHashReadBuffer + 5 bytes take four reads: two full buffers, one of 5 bytes and one that
// finds the end; the callback gets no count for a poll and the byte count after a read, so counts
// sum to the file size.
TEST(HashTest, MatchesSha256sumAndReportsEveryRead) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "f";
  testing::write_text(file.string(), std::string(2 * kHashReadBuffer + 5, 'q'));
  int polls = 0;
  std::uint64_t bytes = 0;
  auto digest = hash_file_sha256(file, [&](std::optional<std::uint64_t> n) -> WeightsResult<void> {
    n ? bytes += *n : ++polls;
    return {};
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, sha256sum(file));
  EXPECT_EQ(bytes, 2 * kHashReadBuffer + 5);
  EXPECT_EQ(polls, 5);  // before the open and before each of four reads
  // A missing file fails at open, with the OS error text and code in the message.
  auto missing = hash_file_sha256(dir.path() / "none", [](auto) -> WeightsResult<void> { return {}; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "open " + (dir.path() / "none").string() + ": No such file or directory (os error 2)");
}

// Entries named .mrvn.* (files and directories) are left out while .mrvn-kept stays; paths come
// out in byte order, and the total is 3 + 7 + (3 * kHashReadBuffer + 1) + 3 for the kept file,
// config.json, the linked blob and the tokenizer.
TEST(BuildTest, BuildsFromARealTreeAsSha256sumSees) {
  const test::TestMarkerKey key;
  testing::TempDir dir;
  RepoOnDisk r(dir.path());
  r.blob_link("model.safetensors", "blob1", std::string(3 * kHashReadBuffer + 1, 'm'));
  r.file("config.json", "{\"x\":1}");
  r.file("sub/tokenizer.json", "tok");
  r.file(".mrvn.skipme", "no");
  r.file(".mrvn.dir/inner", "no");
  r.file(".mrvn-kept", "yes");
  auto m = build_weights_manifest(r.repo, r.snapshot, "node-1");
  ASSERT_TRUE(m) << m.error().to_string();
  std::vector<std::string> paths;
  for (const auto& f : m->files) {
    paths.push_back(f.path);
    EXPECT_EQ(f.sha256, sha256sum(r.snapshot / f.path)) << f.path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{".mrvn-kept", "config.json", "model.safetensors", "sub/tokenizer.json"}));
  EXPECT_EQ(m->total_size, 3 + 7 + 3 * kHashReadBuffer + 1 + 3);
  EXPECT_TRUE(cache::is_valid_weights_manifest(*m));
  // The build also leaves a verification marker that matches the returned manifest.
  EXPECT_TRUE(check_verification_marker(r.repo, r.snapshot, *m));
}

// A build that returns the marker's faked digest cannot have hashed w.bin, since its real content
// hashes otherwise.
TEST(BuildTest, ASecondBuildOfAnUnchangedSnapshotReadsNoContent) {
  const test::TestMarkerKey key;
  testing::TempDir dir;
  RepoOnDisk r(dir.path());
  const fs::path w = r.snapshot / "w.bin";
  r.file("w.bin", "original");
  ASSERT_TRUE(build_weights_manifest(r.repo, r.snapshot, "n"));
  // The marker made to hold another (consistent) digest: only a build that
  // skips hashing returns it. Tagged anew with the worker's key, or, as
  // anyone but the worker would leave it, with the tag it had.
  const auto fake_marker_digest = [&r](bool tagged = true) {
    auto marker = read_verification_marker(r.repo);
    EXPECT_TRUE(marker);
    if (!marker) return cache::WeightsManifest{};
    // The replaced digest is recomputed into the root so the marker's manifest stays
    // self-consistent.
    marker->manifest.files[0].sha256 = std::string(64, '0');
    marker->manifest.root_sha256 = cache::compute_manifest_root_sha256(marker->manifest.files);
    // Untagged calls keep the old tag, which no longer matches the changed manifest.
    if (tagged) marker->tag = marker_tag(*marker, r.repo, *marker_key());
    testing::write_text(make_verification_marker_path(r.repo).string(), serialize_verification_marker(*marker));
    return marker->manifest;
  };
  const cache::WeightsManifest faked = fake_marker_digest();
  auto second = build_weights_manifest(r.repo, r.snapshot, "n");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, faked);
  // The same digest written without the worker's key is not believed.
  remove_weights_verification_marker(r.repo);
  ASSERT_TRUE(build_weights_manifest(r.repo, r.snapshot, "n"));
  fake_marker_digest(/*tagged=*/false);
  auto forged = build_weights_manifest(r.repo, r.snapshot, "n");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->files[0].sha256, sha256sum(w));

  struct Case {
    std::string name;
    std::function<void(const struct stat&)> change;
  };
  const std::vector<Case> cases = {
      // Its change time tells.
      {"other content, size and modification time put back",
       [&w](const struct stat& st) {
         // "ORIGINAL" has the same 8-byte length as "original", and the old access and
         // modification times are written back, leaving only the change time different.
         testing::write_text(w.string(), "ORIGINAL");
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, w.c_str(), times, 0), 0);
       }},
      {"a new modification time",
       [&w](const struct stat& st) {
         // Five seconds past the old modification time, with zero nanoseconds.
         const struct timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, w.c_str(), later, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A genuine build first, so each case fakes a marker that matched the file before it was
    // changed.
    ASSERT_TRUE(build_weights_manifest(r.repo, r.snapshot, "n"));
    fake_marker_digest();
    struct stat st {};
    ASSERT_EQ(::stat(w.c_str(), &st), 0);
    c.change(st);
    auto hashed = build_weights_manifest(r.repo, r.snapshot, "n");
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->files[0].sha256, sha256sum(w));
  }
}

// Per the table, an empty snapshot, a link out of the repository, a link to a directory, a
// dangling link and a snapshot directory that is itself a link elsewhere each fail with their own
// message.
TEST(BuildTest, WalkFailures) {
  struct Case {
    std::string name;
    std::function<void(const RepoOnDisk&, const fs::path&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"empty", [](const RepoOnDisk&, const fs::path&) {}, "model snapshot contains no transferable files"},
      {"link outside",
       [](const RepoOnDisk& r, const fs::path& root) {
         testing::write_text((root / "outside").string(), "x");
         fs::create_symlink(root / "outside", r.snapshot / "w");
       },
       "model snapshot file \"w\" resolves outside its repository"},
      {"link to a directory",
       [](const RepoOnDisk& r, const fs::path&) {
         fs::create_directories(r.repo / "blobs" / "d");
         fs::create_directory_symlink(r.repo / "blobs" / "d", r.snapshot / "d");
       },
       "unsupported non-file model snapshot entry \"d\""},
      {"dangling link",
       [](const RepoOnDisk& r, const fs::path&) { fs::create_symlink(r.repo / "blobs" / "none", r.snapshot / "w"); },
       "resolve model snapshot file w: No such file or directory (os error 2)"},
      {"snapshot links to another repository",
       [](const RepoOnDisk& r, const fs::path& root) {
         RepoOnDisk other(root / "elsewhere");
         other.file("w", "x");
         fs::remove_all(r.snapshot);
         fs::create_directory_symlink(other.snapshot, r.snapshot);
       },
       "model snapshot resolves outside its repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    RepoOnDisk r(dir.path());
    c.setup(r, dir.path());
    auto m = build_weights_manifest(r.repo, r.snapshot, "n");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_string(), c.error);
  }
}

// Empty files still count as transferable, so the snapshot is accepted with two files and a zero
// total.
TEST(BuildTest, EmptyFilesGiveTotalZero) {
  testing::TempDir dir;
  RepoOnDisk r(dir.path());
  r.file("a", "");
  r.file("b", "");
  auto m = build_weights_manifest(r.repo, r.snapshot, "n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total_size, 0U);
  EXPECT_EQ(m->files.size(), 2U);
}

// kSnapshotMaxDepth nested directories holding a file pass; a directory one level deeper fails
// even though it is empty.
TEST(WalkTest, DepthLimit) {
  testing::TempDir dir;
  RepoOnDisk r(dir.path());
  std::string rel;
  for (int i = 0; i < kSnapshotMaxDepth; ++i) rel += "d/";
  r.file(rel + "f", "x");  // inside 64 nested directories
  auto ok = walk_model_snapshot(r.repo, r.snapshot);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->size(), 1U);
  fs::create_directories(r.snapshot / (rel + "e"));  // a directory 65 levels down
  auto deep = walk_model_snapshot(r.repo, r.snapshot);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "model snapshot exceeds the maximum depth of 64");
}

TEST(WalkTest, FileLimit) {
  testing::TempDir dir;
  RepoOnDisk r(dir.path());
  for (std::size_t i = 0; i < cache::kManifestMaxFiles; ++i) {
    // Each file is created empty with open and closed at once, giving exactly kManifestMaxFiles
    // entries.
    const int fd = ::open((r.snapshot / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto ok = walk_model_snapshot(r.repo, r.snapshot);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), cache::kManifestMaxFiles);
  r.file("one-more", "");
  auto over = walk_model_snapshot(r.repo, r.snapshot);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "model snapshot exceeds the limit of 100000 files");
}

// A 256-buffer file is hashed over many reads while another thread keeps moving its modification
// time; the build must fail and leave no verification marker.
TEST(BuildTest, AFileTouchedWhileHashedFails) {
  testing::TempDir dir;
  RepoOnDisk r(dir.path());
  r.file("big", std::string(256 * kHashReadBuffer, 'b'));
  const fs::path big = r.snapshot / "big";
  std::atomic<bool> stop{false};
  // Keeps moving the modification time without changing the size.
  std::thread toucher([&] {
    for (long i = 1; !stop.load(); ++i) {
      // UTIME_OMIT leaves the access time alone; the modification seconds climb from 1000001, so
      // each call writes a new value while the size stays the same.
      const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000 + i, 0}};
      ::utimensat(AT_FDCWD, big.c_str(), times, 0);
    }
  });
  auto m = build_weights_manifest(r.repo, r.snapshot, "n");
  // The toucher is stopped and joined before the checks, so it is not running when the test ends.
  stop = true;
  toucher.join();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(), "model file \"big\" changed while it was hashed");
  EXPECT_FALSE(read_verification_marker(r.repo));
}

}  // namespace
}  // namespace mrvn::weights
