/*
 * Tests how a model snapshot's weights are verified against their manifest, and how a verification
 * marker lets later runs skip hashing. The VerifyTest fixture builds an on-disk repository and its
 * manifest. Each test drives verify_snapshot_weights through the synchronous verify wrapper,
 * counting hashed bytes through the task's report callback and reacting to individual reads
 * through on_bytes_. The marker beside the repository is then read, assessed, checked, edited or
 * planted over, to show when it vouches (Current), when it is Stale or Unsettled, and when hashing
 * must run. Further tests cover the key that tags markers, the marker's file format and path, file
 * fingerprints and elapsed-time text.
 */
#include "modules/weights/marker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "lib/files.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "test_marker_key.hpp"
#include "weights_fixture.hpp"

namespace mrvn::weights {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::RepoOnDisk;

// Runs one verification to completion and returns its result, so tests can treat the asynchronous
// verifier as a plain call.
WeightsResult<void> verify(VerifyTask task) {
  // task is captured by reference and moved into the verifier inside the coroutine. This works
  // because run_async hands back the coroutine's result, so the reference outlives its use.
  return mrvn::test::run_async([&task](asio::any_io_executor) -> asio::awaitable<WeightsResult<void>> {
    co_return co_await verify_snapshot_weights(std::move(task));
  });
}

// Fixture: a two-file repository (a.bin and sub/b.json), its manifest built for "node-1", and
// counters fed by every verification's progress reports.
class VerifyTest : public ::testing::Test {
 public:
  void SetUp() override {
    // 2 * kHashReadBuffer + 3 bytes is 2097155, per the mismatch text below. So a.bin is hashed in
    // three reads: two full buffers and a last read of 3 bytes.
    repo_.file("a.bin", std::string(2 * kHashReadBuffer + 3, 'a'));
    repo_.blob_link("sub/b.json", "blob-b", "{\"b\":2}");
    auto built = build_weights_manifest(repo_.repo, repo_.snapshot, "node-1");
    ASSERT_TRUE(built);
    manifest_ = *built;
    // Removed so that every test starts without a marker, whatever building the manifest left
    // behind.
    remove_weights_verification_marker(repo_.repo);
  }
  // Builds a task for the fixture's repository; skip_marker true makes the verifier hash
  // everything even when the marker is current.
  VerifyTask task(bool skip_marker = false) {
    VerifyTask t;
    t.manifest = manifest_;
    t.repo_dir = repo_.repo;
    t.snapshot_root = repo_.snapshot;
    t.skip_marker = skip_marker;
    t.node_id = "node-1";
    // Called from several hashing threads at once.
    t.report = [this](std::string_view detail, std::uint64_t n, std::uint64_t total) {
      // Every report must carry the same detail and the manifest's total. n is the byte count of
      // one read, summed into hashed_ so tests can compare against total_size.
      EXPECT_EQ(detail, "verifying weights");
      EXPECT_EQ(total, manifest_.total_size);
      hashed_ += n;
      // on_bytes_ runs inside a hashing thread, so whatever it does (sleep, cancel, touch a file)
      // happens between two reads of a file.
      if (on_bytes_) on_bytes_(n);
    };
    return t;
  }
  /// Replaces the repository with `count` files "f{first + i}" holding
  /// `content(i)` and builds their manifest; no marker is left.
  void use_files(int count, const std::function<std::string(int)>& content, int first = 0) {
    // The old repository is removed first so its files do not linger in the new one, which is
    // rebuilt in the same temporary directory.
    fs::remove_all(repo_.repo);
    repo_ = RepoOnDisk(dir_.path());
    // Names start at first: count 3 with first 100 gives f100, f101 and f102.
    for (int i = 0; i < count; ++i) repo_.file("f" + std::to_string(first + i), content(i));
    auto built = build_weights_manifest(repo_.repo, repo_.snapshot, "node-1");
    ASSERT_TRUE(built);
    manifest_ = *built;
    remove_weights_verification_marker(repo_.repo);
  }
  // Sets only the modification time of a snapshot entry, to secs seconds after the epoch. Flag 0
  // follows links, so a linked entry changes its target's time.
  void touch(const std::string& rel, long secs) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (repo_.snapshot / rel).c_str(), times, 0), 0);
  }

  // Gives the key path the tag tests return to through key_.path(). As the first member it is
  // built before the other members and destroyed after them.
  test::TestMarkerKey key_;
  testing::TempDir dir_;
  // Initialised from dir_, which is declared just above and therefore constructed first.
  RepoOnDisk repo_{dir_.path()};
  cache::WeightsManifest manifest_;
  // Atomic because report is called from several hashing threads.
  std::atomic<std::uint64_t> hashed_ = 0;
  /// Called with the bytes of every read.
  std::function<void(std::uint64_t)> on_bytes_;
};

// Things planted at the marker's name neither block the reader, nor are
// followed, nor are read without bound: they count as no marker, and the
// verification replaces them by a real one. The reads run in a child with
// a watchdog first, so that a blocking read fails instead of hanging.
TEST_F(VerifyTest, APlantedMarkerCountsAsAbsentAndIsReplaced) {
  // A first verification writes a real marker, which is then moved aside to serve as a link
  // target.
  ASSERT_TRUE(verify(task()));
  const fs::path marker = make_verification_marker_path(repo_.repo);
  const fs::path real = dir_.path() / "real-marker";
  fs::rename(marker, real);
  const std::vector<std::pair<std::string, std::function<void()>>> plants = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", marker); }},
      {"link to a valid marker", [&] { fs::create_symlink(real, marker); }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    // Clears what the previous case or the last verification left at the marker's name.
    fs::remove(marker);
    plant();
    // The reads run in a child. If one blocked on the FIFO or read /dev/zero without end, the
    // 120-second alarm would kill the child; it would not exit normally and the assertion below
    // would fail instead of the test hanging.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::alarm(120);
      // Exit code 0 only when both the read and the check see no marker.
      _exit(!read_verification_marker(repo_.repo) &&
                    !check_verification_marker(repo_.repo, repo_.snapshot, manifest_)
                ? 0
                : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    hashed_ = 0;
    // With the planted thing counting as absent, the whole manifest is hashed. The new marker is a
    // regular entry, not a link, and checks as current.
    ASSERT_TRUE(verify(task()));
    EXPECT_EQ(hashed_.load(), manifest_.total_size);
    EXPECT_FALSE(fs::is_symlink(marker));
    EXPECT_TRUE(check_verification_marker(repo_.repo, repo_.snapshot, manifest_));
  }
}

// The first run hashes every byte and records node-1, the second finds the marker current and
// hashes nothing, and skip_marker makes the third hash everything again.
TEST_F(VerifyTest, AnUnchangedSnapshotSkipsHashingUnlessAskedNotTo) {
  ASSERT_TRUE(verify(task()));
  EXPECT_EQ(hashed_, manifest_.total_size);
  const auto marker = read_verification_marker(repo_.repo);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->node_id, "node-1");
  hashed_ = 0;
  ASSERT_TRUE(verify(task()));
  EXPECT_EQ(hashed_, 0U);
  ASSERT_TRUE(verify(task(/*skip_marker=*/true)));
  EXPECT_EQ(hashed_, manifest_.total_size);
}

TEST_F(VerifyTest, AnyChangeOfSizeOrTimeForcesAHash) {
  ASSERT_TRUE(verify(task()));
  struct Case {
    std::string name;
    std::function<void(VerifyTest&)> change;
    bool verifies;
  };
  // Changes accumulate: each case starts from what the previous case and its verification left, so
  // "removed" runs with a.bin still truncated.
  const Case cases[] = {
      {"touched", [](VerifyTest& t) { t.touch("a.bin", 1234567); }, true},
      {"blob touched through its link", [](VerifyTest& t) { t.touch("sub/b.json", 7654321); }, true},
      {"truncated", [](VerifyTest& t) { fs::resize_file(t.repo_.snapshot / "a.bin", 2 * kHashReadBuffer + 2); }, false},
      {"removed", [](VerifyTest& t) { fs::remove(t.repo_.snapshot / "sub" / "b.json"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    // Any change of size or time stops the marker from checking as current.
    EXPECT_FALSE(check_verification_marker(repo_.repo, repo_.snapshot, manifest_));
    hashed_ = 0;
    auto result = verify(task());
    // Touched files still hold the right bytes, so they verify and a fresh marker is written;
    // truncated or removed ones fail.
    EXPECT_EQ(result.has_value(), c.verifies);
    if (c.verifies) {
      EXPECT_GT(hashed_, 0U);
      EXPECT_TRUE(check_verification_marker(repo_.repo, repo_.snapshot, manifest_));
    }
  }
}

// Each case damages a fresh copy of the fixture's repository, verifies it against manifest_ (built
// from the same contents), and compares the mismatch text.
TEST_F(VerifyTest, MismatchTexts) {
  struct Case {
    std::string name;
    std::function<void(VerifyTest&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"directory",
       [](VerifyTest& t) {
         fs::remove(t.repo_.snapshot / "sub" / "b.json");
         // A directory at a file's path is reported as a missing file.
         fs::create_directories(t.repo_.snapshot / "sub" / "b.json");
       },
       "missing file \"sub/b.json\""},
      {"one byte short", [](VerifyTest& t) { fs::resize_file(t.repo_.snapshot / "a.bin", 2 * kHashReadBuffer + 2); },
       "file \"a.bin\" has 2097154 bytes, the manifest declares 2097155"},
      {"other content",
       [](VerifyTest& t) {
         testing::write_text((t.repo_.snapshot / "a.bin").string(), std::string(2 * kHashReadBuffer + 3, 'z'));
       },
       "file \"a.bin\" content does not match its sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dir is declared before r, so r is destroyed first.
    testing::TempDir dir;
    RepoOnDisk r(dir.path());
    r.file("a.bin", std::string(2 * kHashReadBuffer + 3, 'a'));
    r.blob_link("sub/b.json", "blob-b", "{\"b\":2}");
    // The swap puts the fresh copy where task() and the change look. The second swap restores the
    // fixture's repository before any assertion can return early.
    std::swap(repo_, r);
    c.change(*this);
    auto result = verify(task());
    std::swap(repo_, r);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), WeightsError::Kind::Mismatch);
    EXPECT_EQ(result.error().to_string(), c.text);
  }
}

TEST_F(VerifyTest, AnInconsistentManifestFailsBeforeAnyFileIsOpened) {
  ASSERT_TRUE(verify(task()));
  VerifyTask t = task();
  // Only the root hash is replaced; the expected error names a root hash mismatch.
  t.manifest.root_sha256 = std::string(64, '0');
  // A marker written for the altered manifest, so a marker mismatch cannot be what stops the run.
  ASSERT_TRUE(write_verification_marker(repo_.repo, t.manifest, repo_.snapshot, "n"));
  hashed_ = 0;
  auto result = verify(t);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "the weights manifest is inconsistent (root hash mismatch) — re-import the model through Models -> Import");
  // No byte is hashed: the manifest's consistency is checked before any file is opened.
  EXPECT_EQ(hashed_, 0U);
}

TEST_F(VerifyTest, CancellationEndsHashingWithinOneReadOfEveryFile) {
  // Four files hashed at once; the first read of any of them cancels.
  ASSERT_NO_FATAL_FAILURE(
      use_files(4, [](int i) { return std::string(3 * kHashReadBuffer, static_cast<char>('a' + i)); }));
  // Shared with the task, which the hashing threads consult between reads.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  VerifyTask t = task(/*skip_marker=*/true);
  t.cancelled = cancelled;
  // The first read of any file sets the flag.
  on_bytes_ = [&cancelled](std::uint64_t) { *cancelled = true; };
  auto result = verify(t);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WeightsError::Kind::Cancelled);
  EXPECT_EQ(result.error().to_string(), "Model transfer cancelled by the operator");
  // At least the read that set the flag is counted. Each file being hashed at once may finish only
  // the read it was in, so with parallelism p the count is at most min(4, p) buffers, below the 12
  // buffers of the four files.
  EXPECT_GE(hashed_, kHashReadBuffer);
  EXPECT_LE(hashed_, std::min<std::size_t>(4, verify_parallelism(4)) * kHashReadBuffer);
  // A cancelled run records no marker.
  EXPECT_FALSE(read_verification_marker(repo_.repo));
}

TEST_F(VerifyTest, AFileChangedDuringItsHashIsNeverRecordedAsVerified) {
  // The file is touched right after its last read: the fingerprints taken
  // before hashing no longer hold, so nothing is recorded.
  on_bytes_ = [&](std::uint64_t read) {
    // a.bin's reads are two full buffers and then 3 bytes, while b.json holds 7 bytes. So a read
    // of 3 bytes can only be a.bin's last.
    if (read == 3) touch("a.bin", 99999);  // the last read of a.bin
  };
  auto result = verify(task());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "file \"a.bin\" changed while it was hashed");
  EXPECT_FALSE(read_verification_marker(repo_.repo));
}

TEST_F(VerifyTest, ManyFilesAtOnceReportTheFirstFailureInManifestOrder) {
  // Forty files, f100 to f139, of 1000 to 1039 bytes, in a fresh repository.
  ASSERT_NO_FATAL_FAILURE(use_files(40, [](int i) { return std::string(1000 + i, 'a'); }, 100));
  ASSERT_TRUE(verify(task()));
  EXPECT_EQ(hashed_, manifest_.total_size);
  ASSERT_TRUE(check_verification_marker(repo_.repo, repo_.snapshot, manifest_));
  // Every record of the new marker belongs to its file.
  const auto marker = read_verification_marker(repo_.repo);
  ASSERT_TRUE(marker);
  // Records are in manifest order: the record at each index has the path and size of the
  // manifest's file at that index, whichever thread hashed it.
  for (std::size_t i = 0; i < manifest_.files.size(); ++i) {
    EXPECT_EQ(marker->files[i].path, manifest_.files[i].path);
    EXPECT_EQ(marker->files[i].size, manifest_.files[i].size);
  }
  // Damage three files: the earliest in manifest order is reported.
  for (const char* name : {"f137", "f112", "f125"}) {
    // Same size, other bytes: only the hash can tell, and skip_marker below forces it.
    testing::write_text((repo_.snapshot / name).string(), std::string(fs::file_size(repo_.snapshot / name), 'z'));
  }
  auto result = verify(task(/*skip_marker=*/true));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "file \"f112\" content does not match its sha256");
}

TEST_F(VerifyTest, AnAbortedVerificationStopsItsHashingThreads) {
  // Two files of 64 buffers each, 128 reads in all.
  ASSERT_NO_FATAL_FAILURE(use_files(2, [](int) { return std::string(64 * kHashReadBuffer, 'a'); }));
  auto first_read = std::make_shared<std::atomic<bool>>(false);
  // Each read marks that hashing has begun and then sleeps 2 ms, so hashing is still under way
  // when the abort comes.
  on_bytes_ = [first_read](std::uint64_t) {
    *first_read = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  VerifyTask t = task();
  mrvn::test::run_async([&t, &first_read](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto run = [](VerifyTask v) -> asio::awaitable<void> { (void)co_await verify_snapshot_weights(std::move(v)); };
    // Spawned as its own task so it can be aborted from outside while it hashes.
    auto verification = rt::spawn(ex, run(std::move(t)), "verify");
    co_await mrvn::test::eventually([&first_read] { return first_read->load(); });
    verification.abort();
    auto joined = co_await verification.join();
    // The join reports cancellation rather than a result.
    EXPECT_TRUE(!joined && joined.error().is_cancelled());
  });
  // The threads stop within a read: the count settles well below the total
  // (unstopped, 128 reads of 2 ms each would reach it).
  for (std::uint64_t last = UINT64_MAX; last != hashed_;) {
    last = hashed_;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(hashed_, 2 * 64 * kHashReadBuffer);
  // The aborted run leaves no marker.
  EXPECT_FALSE(read_verification_marker(repo_.repo));
}

// A file whose digest was proven when it was written is compared, not
// read, as long as it is still that file and the proof is the manifest's
// digest; otherwise it is hashed like any other.
TEST_F(VerifyTest, ProvenFilesAreReadOnlyWhenTheProofNoLongerHolds) {
  // Same size as the a.bin that SetUp writes.
  const std::uint64_t a_size = 2 * kHashReadBuffer + 3;
  const fs::path a = repo_.snapshot / "a.bin";
  // Sets a path's modification time to when, leaving its access time as it is.
  const auto set_mtime = [](const fs::path& path, const struct timespec& when) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    std::string name;
    std::function<void(ProvenDigests&)> change;
    bool a_read;
    std::string error;  // empty: verifies
  };
  // The manifest's digest of a.bin in upper case, which the case using it expects to still count
  // as the proof.
  const std::string upper_digest = [&] {
    std::string d = manifest_.files[0].sha256;
    for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return d;
  }();
  const std::vector<Case> cases = {
      {"unchanged", [](ProvenDigests&) {}, false, ""},
      {"digest in upper case", [&](ProvenDigests& p) { p["a.bin"].sha256 = upper_digest; },
       false, ""},
      {"another digest proven", [](ProvenDigests& p) { p["a.bin"].sha256 = std::string(64, '0'); },
       true, ""},
      {"proven under another path", [](ProvenDigests& p) { p = {{"b.bin", p["a.bin"]}}; }, true, ""},
      {"rewritten in place",
       [&](ProvenDigests&) {
         testing::write_text(a.string(), std::string(a_size, 'z'));
         touch("a.bin", 1234567);
       },
       true, "file \"a.bin\" content does not match its sha256"},
      {"replaced by another file of the same size and time",
       [&](ProvenDigests& p) {
         const fs::path other = repo_.snapshot / "a.bin.new";
         testing::write_text(other.string(), std::string(a_size, 'z'));
         const std::int64_t ns = p["a.bin"].identity.fingerprint.mtime_ns;
         // Splits the proven time into seconds and remainder, so the new file gets the proven
         // mtime. For example, 1234567890123456789 ns gives 1234567890 s and 123456789 ns.
         set_mtime(other, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)});
         // The rename puts another file of equal size and time at a.bin. Because the test expects
         // it to be read, the proven identity must hold more than size and mtime.
         fs::rename(other, a);
       },
       true, "file \"a.bin\" content does not match its sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores a.bin's correct bytes, which earlier cases may have overwritten, and removes the
    // marker so only the proof can spare a read.
    testing::write_text(a.string(), std::string(a_size, 'a'));
    remove_weights_verification_marker(repo_.repo);
    // The identity is taken after the rewrite, so an unchanged proof describes the file as it now
    // stands.
    const auto identity = read_file_identity(a);
    ASSERT_TRUE(identity);
    ProvenDigests proven = {{"a.bin", ProvenFile{manifest_.files[0].sha256, *identity}}};
    ASSERT_EQ(manifest_.files[0].path, "a.bin");
    c.change(proven);
    // skip_marker rules out the marker as a reason to skip a.bin.
    VerifyTask t = task(/*skip_marker=*/true);
    t.proven = std::make_shared<const ProvenDigests>(std::move(proven));
    hashed_ = 0;
    auto result = verify(std::move(t));
    if (c.a_read) {
      // A failing a.bin may stop b.json's hashing.
      EXPECT_GE(hashed_, a_size);
    } else {
      // Not reading a.bin leaves only sub/b.json: total_size minus a_size, which is 7 bytes.
      EXPECT_EQ(hashed_, manifest_.total_size - a_size);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_TRUE(check_verification_marker(repo_.repo, repo_.snapshot, manifest_));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
      EXPECT_FALSE(read_verification_marker(repo_.repo));
    }
  }
}

// A marker matches only its own manifest: a different marker version, reordered manifest files or
// a missing file record each fail to match.
TEST_F(VerifyTest, MarkersThatDoNotMatch) {
  ASSERT_TRUE(verify(task()));
  auto marker = read_verification_marker(repo_.repo);
  ASSERT_TRUE(marker);
  EXPECT_TRUE(match_marker_to_manifest(*marker, repo_.repo, manifest_, repo_.snapshot));
  VerificationMarker v1 = *marker;
  v1.version = 1;
  EXPECT_FALSE(match_marker_to_manifest(v1, repo_.repo, manifest_, repo_.snapshot));
  VerificationMarker reordered = *marker;
  // Needs at least two files, which the fixture's repository provides.
  std::swap(reordered.manifest.files[0], reordered.manifest.files[1]);
  EXPECT_FALSE(match_marker_to_manifest(reordered, repo_.repo, manifest_, repo_.snapshot));
  VerificationMarker fewer = *marker;
  fewer.files.pop_back();
  EXPECT_FALSE(match_marker_to_manifest(fewer, repo_.repo, manifest_, repo_.snapshot));
}

// Nobody can set a change time: a file rewritten, or replaced by another,
// with its size and modification time put back no longer matches the
// marker and is hashed again.
TEST_F(VerifyTest, AFileChangedSinceItsVerificationIsHashedAgainWhateverItsTimes) {
  const std::uint64_t a_size = 2 * kHashReadBuffer + 3;
  const fs::path a = repo_.snapshot / "a.bin";
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"rewritten in place", [&] { testing::write_text(a.string(), std::string(a_size, 'z')); },
       "file \"a.bin\" content does not match its sha256"},
      {"replaced by a copy of itself",
       [&] {
         // A copy of itself: the same bytes in a new file.
         fs::copy_file(a, repo_.snapshot / "a.new");
         fs::rename(repo_.snapshot / "a.new", a);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(a.string(), std::string(a_size, 'a'));
    // Writes a marker for the freshly written a.bin.
    ASSERT_TRUE(verify(task(/*skip_marker=*/true)));
    ASSERT_TRUE(check_verification_marker(repo_.repo, repo_.snapshot, manifest_));
    struct stat before {};
    ASSERT_EQ(::stat(a.c_str(), &before), 0);
    c.change();
    // Puts back a.bin's former access and modification times.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
    // Size and mtime now equal the recorded ones, so the fingerprint alone cannot reveal the
    // change.
    ASSERT_EQ(read_file_fingerprint(a), fingerprint_of(before));
    // The marker is still Stale because its records hold more than the fingerprint;
    // MarkerFileFormat shows they carry ctime_ns and ino.
    EXPECT_EQ(assess_verification_marker(repo_.repo, repo_.snapshot, manifest_), MarkerStanding::Stale);
    hashed_ = 0;
    auto result = verify(task());
    // a.bin is hashed in both cases: the copy has the right bytes and verifies, while the rewrite
    // fails.
    EXPECT_GE(hashed_, a_size);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().to_string();
      EXPECT_TRUE(check_verification_marker(repo_.repo, repo_.snapshot, manifest_));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

// The marker an older worker wrote, without change times and inodes.
void make_older_marker(const fs::path& repo) {
  auto marker = read_verification_marker(repo);
  ASSERT_TRUE(marker);
  // Each record must have carried a change time and an inode, so the stripping is shown to remove
  // something.
  for (MarkerFile& record : marker->files) {
    EXPECT_TRUE(record.ctime_ns && record.ino) << record.path;
    record.ctime_ns.reset();
    record.ino.reset();
  }
  const std::string text = serialize_verification_marker(*marker);
  // The stripped fields leave no trace in the text.
  EXPECT_EQ(text.find("ctime_ns"), std::string::npos);
  // Overwrites the marker in place with the stripped text.
  testing::write_text(make_verification_marker_path(repo).string(), text);
}

TEST_F(VerifyTest, AnOlderMarkerStillLoadsAndCostsOneFullVerification) {
  ASSERT_TRUE(verify(task()));
  ASSERT_NO_FATAL_FAILURE(make_older_marker(repo_.repo));
  const auto older = read_verification_marker(repo_.repo);
  ASSERT_TRUE(older);
  ASSERT_EQ(older->files.size(), manifest_.files.size());
  EXPECT_FALSE(older->files[0].ctime_ns);
  // Records without change time and inode cannot vouch, so the standing is Unsettled and the check
  // fails.
  EXPECT_EQ(assess_verification_marker(repo_.repo, repo_.snapshot, manifest_), MarkerStanding::Unsettled);
  EXPECT_FALSE(check_verification_marker(repo_.repo, repo_.snapshot, manifest_));
  // A record in the array form, as an older worker could write it.
  auto record = json::decode_text<MarkerFile>(R"(["a.bin",3,12])");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (MarkerFile{"a.bin", 3, 12, std::nullopt, std::nullopt}));

  hashed_ = 0;
  // One full hash, after which the rewritten marker is current and the next run hashes nothing.
  ASSERT_TRUE(verify(task()));
  EXPECT_EQ(hashed_, manifest_.total_size);
  hashed_ = 0;
  ASSERT_TRUE(verify(task()));
  EXPECT_EQ(hashed_, 0U);
}

// A file another user owns, or that group or others may write, can change
// through a writable mapping without its times telling: its records never
// vouch by themselves, however fresh.
TEST_F(VerifyTest, FilesOthersCouldChangeAreHashedAtEveryVerification) {
  // Giving a file to another user id needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  const fs::path a = repo_.snapshot / "a.bin";
  const std::uint64_t a_size = 2 * kHashReadBuffer + 3;
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"owned by another user", [&] { ASSERT_EQ(::chown(a.c_str(), 65534, 65534), 0); }},
      {"writable by its group", [&] { ASSERT_EQ(::chmod(a.c_str(), 0664), 0); }},
      {"writable by all", [&] { ASSERT_EQ(::chmod(a.c_str(), 0646), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a root-owned file with mode 0644 and no marker.
    ASSERT_EQ(::chown(a.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(a.c_str(), 0644), 0);
    remove_weights_verification_marker(repo_.repo);
    c.change();
    // Two rounds: even the marker the first round writes leaves a.bin unsettled, so the second
    // round hashes it again.
    for (int round = 0; round < 2; ++round) {
      hashed_ = 0;
      ASSERT_TRUE(verify(task()));
      EXPECT_GE(hashed_, a_size) << round;
      EXPECT_EQ(assess_verification_marker(repo_.repo, repo_.snapshot, manifest_), MarkerStanding::Unsettled);
    }
  }
}

// The marker lies beside its repository, where whoever has the cache
// bound into a container can rewrite it: it vouches only with the worker's
// tag over its fields and its repository's name. Without one it is
// unsettled: the files are hashed in full, and the marker written then is
// tagged and vouches (when there is a key to tag it with).
TEST_F(VerifyTest, OnlyTheWorkersTagMakesAMarkerVouch) {
  const std::uint64_t f0_size = 2 * kHashReadBuffer + 3;
  // f0 needs three reads; f1 holds 7 bytes.
  ASSERT_NO_FATAL_FAILURE(use_files(2, [&](int i) { return std::string(i == 0 ? f0_size : 7, 'a'); }));
  const fs::path f0 = repo_.snapshot / "f0";
  // A sibling of the repository, used by the case that moves it.
  const fs::path other_repo = repo_.repo.parent_path() / "models--o--n";
  // Rewrites the marker after one edit, keeping everything else, including the tag, as it was.
  const auto edit_marker = [this](const std::function<void(VerificationMarker&)>& edit) {
    auto marker = read_verification_marker(repo_.repo);
    ASSERT_TRUE(marker);
    edit(*marker);
    testing::write_text(make_verification_marker_path(repo_.repo).string(), serialize_verification_marker(*marker));
  };
  struct Case {
    std::string name;
    /// Gives the repository whose marker is then looked at.
    std::function<fs::path()> change;
    std::string error;  // of the verification that follows; empty: it verifies
    bool vouches_after;
  };
  const std::vector<Case> cases = {
      {"a file replaced and its record rewritten to match, the tag kept",
       [&] {
         testing::write_text((repo_.snapshot / "f0.new").string(), std::string(f0_size, 'z'));
         fs::rename(repo_.snapshot / "f0.new", f0);
         // The record is rewritten from the replaced file, so its size and times match. Only the
         // tag, made over the old fields, disagrees.
         edit_marker([&](VerificationMarker& m) { m.files[0] = *read_marker_record(f0, "f0"); });
         return repo_.repo;
       },
       "file \"f0\" content does not match its sha256", false},
      {"no tag, as an older worker wrote it",
       [&] {
         edit_marker([](VerificationMarker& m) { m.tag.reset(); });
         return repo_.repo;
       },
       "", true},
      {"one digit of the tag changed",
       [&] {
         // Flips the last character: '0' becomes '1', and anything else becomes '0'.
         edit_marker([](VerificationMarker& m) { m.tag->back() = m.tag->back() == '0' ? '1' : '0'; });
         return repo_.repo;
       },
       "", true},
      {"a tag that is no digest",
       [&] {
         edit_marker([](VerificationMarker& m) { m.tag = "\xE2\x9C\x93 not a tag"; });
         return repo_.repo;
       },
       "", true},
      {"moved with its repository to another name",
       [&] {
         // Marker and repository are moved together to models--o--n, while the tag was made over
         // the old name.
         fs::rename(make_verification_marker_path(repo_.repo), make_verification_marker_path(other_repo));
         fs::rename(repo_.repo, other_repo);
         return other_repo;
       },
       "", true},
      {"no key", [&] {
         // With no key, the rewritten marker carries no tag and stays Unsettled.
         use_marker_key_at(std::nullopt);
         return repo_.repo;
       },
       "", false},
      {"a directory where the key should be", [&] {
         // A directory stands where the key file would be, so no key can be had.
         fs::create_directories(dir_.path() / "blocked" / "weights-marker.key");
         use_marker_key_at(dir_.path() / "blocked" / "weights-marker.key");
         return repo_.repo;
       },
       "", false},
      {"another key", [&] {
         // The marker, tagged under the fixture's key, does not vouch under another key; the
         // marker written afterwards is tagged again.
         use_marker_key_at(dir_.path() / "other" / "weights-marker.key");
         return repo_.repo;
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with the fixture's key, since an earlier case may have switched to another
    // key or to none.
    use_marker_key_at(key_.path());
    // Undoes the previous case's move.
    if (fs::exists(other_repo)) {
      fs::rename(other_repo, repo_.repo);
      remove_weights_verification_marker(other_repo);
    }
    // Restores f0's correct bytes, which the first case replaces.
    testing::write_text(f0.string(), std::string(f0_size, 'a'));
    // A forced verification writes a fresh marker that is tagged and current.
    ASSERT_TRUE(verify(task(/*skip_marker=*/true)));
    ASSERT_TRUE(read_verification_marker(repo_.repo)->tag);
    ASSERT_EQ(assess_verification_marker(repo_.repo, repo_.snapshot, manifest_), MarkerStanding::Current);

    const fs::path repo = c.change();
    // The snapshot of the same name under whichever repository the case returned.
    const fs::path snapshot = repo / "snapshots" / repo_.snapshot.filename();
    EXPECT_EQ(assess_verification_marker(repo, snapshot, manifest_), MarkerStanding::Unsettled);
    VerifyTask t = task();
    t.repo_dir = repo;
    t.snapshot_root = snapshot;
    hashed_ = 0;
    auto result = verify(std::move(t));
    // Every case hashes at least f0 in full.
    EXPECT_GE(hashed_, f0_size);
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error().to_string();
    // A successful run hashes the whole manifest.
    EXPECT_EQ(hashed_, manifest_.total_size);
    EXPECT_EQ(read_verification_marker(repo)->tag.has_value(), c.vouches_after);
    EXPECT_EQ(assess_verification_marker(repo, snapshot, manifest_),
              c.vouches_after ? MarkerStanding::Current : MarkerStanding::Unsettled);
  }
}

// The key: made once, mode 0600, and read back the same. What stands at its
// name and is not a key only the worker could have made is removed and a
// new key made; nothing is opened through a link, nor left behind.
TEST(MarkerKeyTest, AKeyIsMadeOnceAndAnythingElseAtItsNameIsReplaced) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "state" / "weights-marker.key";
  const fs::path elsewhere = dir.path() / "elsewhere";
  // Checks the key's file: a regular file, not a link, with mode 0600, owned by the effective
  // user, holding exactly the key's bytes, and the only entry in its directory, so no temporary is
  // left.
  const auto expect_key_file = [&](const MarkerKey& key) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600U);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(testing::read_text(path.string()), std::string(key.begin(), key.end()));
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
  };
  auto made = load_or_create_marker_key(path);
  ASSERT_TRUE(made) << made.error();
  ASSERT_NO_FATAL_FAILURE(expect_key_file(*made));
  // A second load returns the same key rather than making a new one.
  EXPECT_EQ(load_or_create_marker_key(path), made);

  const std::string old_key(made->begin(), made->end());
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"readable by others", [&] { testing::write_text(path.string(), old_key); fs::permissions(path, fs::perms(0644)); }},
      {"one byte short", [&] { testing::write_text(path.string(), old_key.substr(1)); fs::permissions(path, fs::perms(0600)); }},
      {"a link to a key", [&] {
         testing::write_text(elsewhere.string(), old_key);
         fs::permissions(elsewhere, fs::perms(0600));
         fs::create_symlink(elsewhere, path);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
  };
  // Giving the file to another user needs root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", [&] {
                       testing::write_text(path.string(), old_key);
                       fs::permissions(path, fs::perms(0600));
                       ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    ASSERT_NO_FATAL_FAILURE(c.plant());
    auto replaced = load_or_create_marker_key(path);
    ASSERT_TRUE(replaced) << replaced.error();
    // The replacement is a new key, not the planted bytes.
    EXPECT_NE(std::string(replaced->begin(), replaced->end()), old_key);
    ASSERT_NO_FATAL_FAILURE(expect_key_file(*replaced));
  }
  // The link's target still holds the old key: nothing was written through the link.
  EXPECT_EQ(testing::read_text(elsewhere.string()), old_key);

  fs::remove(path);
  fs::create_directory(path);
  // A directory at the key's name is not removed: loading fails and the directory stays.
  EXPECT_FALSE(load_or_create_marker_key(path));
  EXPECT_TRUE(fs::is_directory(path));
}

// Processes that make the key at once agree on one: the first link wins and
// the others read it.
TEST(MarkerKeyTest, CreatorsAtOnceAgreeOnOneKey) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "weights-marker.key";
  constexpr int kCreators = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kCreators; ++i) {
    const pid_t pid = ::fork();
    // Each child writes the key it got, or an empty text on failure, to its own file, and exits 1
    // on failure.
    if (pid == 0) {
      auto key = load_or_create_marker_key(path);
      const std::string out = key ? std::string(key->begin(), key->end()) : std::string();
      testing::write_text(dir.file("seen-" + std::to_string(i)), out);
      _exit(key ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string key = testing::read_text(path.string());
  ASSERT_EQ(key.size(), kMarkerKeyBytes);
  // Every child saw the key that stayed on disk.
  for (int i = 0; i < kCreators; ++i) EXPECT_EQ(testing::read_text(dir.file("seen-" + std::to_string(i))), key) << i;
  // The directory holds the key and the eight seen files only, so no temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), kCreators + 1);
}

// Counts calls of the verify hash hook; atomic so it can be bumped from any thread.
std::atomic<int> g_hashed_files{0};
// Installed as the hook; each call adds one, and the name is ignored.
void count_hashed_file(std::string_view) { ++g_hashed_files; }

// The destination check's confirmation: a current marker at once, a stale
// or missing one never, an unsettled one after hashing every file (and
// then it is written anew, current, under its node id).
TEST_F(VerifyTest, ConfirmingAMarkerHashesOnlyAnUnsettledOne) {
  // Runs one confirmation with the hook installed and returns whether it confirmed and how many
  // files were hashed. The hook is removed right after.
  const auto confirm = [this] {
    g_hashed_files = 0;
    set_verify_hash_hook_for_test(count_hashed_file);
    const bool confirmed = confirm_verification_marker(repo_.repo, repo_.snapshot, manifest_);
    set_verify_hash_hook_for_test(nullptr);
    return std::pair{confirmed, g_hashed_files.load()};
  };
  const int files = static_cast<int>(manifest_.files.size());
  // With no marker, nothing is confirmed and nothing is hashed.
  EXPECT_EQ(confirm(), std::pair(false, 0)) << "no marker";
  ASSERT_TRUE(verify(task()));
  EXPECT_EQ(confirm(), std::pair(true, 0)) << "current";

  ASSERT_NO_FATAL_FAILURE(make_older_marker(repo_.repo));
  // The older marker is unsettled, so every manifest file is hashed; it then confirms and is
  // rewritten as current under node-1.
  EXPECT_EQ(confirm(), std::pair(true, files)) << "older";
  EXPECT_EQ(assess_verification_marker(repo_.repo, repo_.snapshot, manifest_), MarkerStanding::Current);
  EXPECT_EQ(read_verification_marker(repo_.repo)->node_id, "node-1");

  // Other bytes with size and time put back: only the hash tells.
  ASSERT_NO_FATAL_FAILURE(make_older_marker(repo_.repo));
  const fs::path a = repo_.snapshot / "a.bin";
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  testing::write_text(a.string(), std::string(2 * kHashReadBuffer + 3, 'z'));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, a.c_str(), times, 0), 0);
  // Other bytes under restored times pass the fingerprint but fail the hash. Only the result is
  // compared, not the hashed count.
  EXPECT_EQ(confirm().first, false) << "older, other bytes";

  touch("a.bin", 1234567);
  // A touched file makes the marker stale: it is refused without hashing.
  EXPECT_EQ(confirm(), std::pair(false, 0)) << "stale";
}

TEST_F(VerifyTest, MarkerFileFormat) {
  ASSERT_TRUE(verify(task()));
  const fs::path path = make_verification_marker_path(repo_.repo);
  // The marker sits beside the repository directory, named after it with ".mrvn.manifest.ok"
  // appended.
  EXPECT_EQ(path, repo_.repo.parent_path() / "models--o--m.mrvn.manifest.ok");
  auto text = files::read_file(path);
  ASSERT_TRUE(text);
  // The text opens with marker version 2 wrapping the manifest's version 1 file list. Then come
  // the node id and per-file records with path, size, mtime_ns, ctime_ns and ino, and no trailing
  // newline.
  EXPECT_TRUE(text->starts_with(R"({"version":2,"manifest":{"version":1,"files":[)")) << *text;
  EXPECT_NE(text->find(R"(,"node_id":"node-1","files":[{"path":"a.bin","size":2097155,"mtime_ns":)"),
            std::string::npos);
  EXPECT_NE(text->find(R"(,"ctime_ns":)"), std::string::npos);
  EXPECT_NE(text->find(R"(,"ino":)"), std::string::npos);
  EXPECT_FALSE(text->ends_with("\n"));
  // The array form is read too; a truncated marker counts as absent.
  auto parsed = json::decode_text<VerificationMarker>(*text);
  ASSERT_TRUE(parsed);
  // Only half of the text is written back, so the marker cannot be parsed.
  testing::write_text(path.string(), text->substr(0, text->size() / 2));
  EXPECT_FALSE(read_verification_marker(repo_.repo));
  remove_weights_verification_marker(repo_.repo);
  // Removing a marker that is already gone is accepted.
  remove_weights_verification_marker(repo_.repo);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(VerifyTest, APlantedLinkAtTheTemporaryIsNotWrittenThrough) {
  // The temporary's name is the marker's path with ".tmp" appended.
  const fs::path temp = fs::path(make_verification_marker_path(repo_.repo).string() + ".tmp");
  testing::write_text(dir_.file("victim"), "keep");
  // A link planted there, pointing at a file that must stay unchanged.
  fs::create_symlink(dir_.path() / "victim", temp);
  ASSERT_TRUE(write_verification_marker(repo_.repo, manifest_, repo_.snapshot, "n"));
  EXPECT_EQ(testing::read_text(dir_.file("victim")), "keep");
  // After the write the link itself is gone, and the marker was still written and checks as
  // current.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
  EXPECT_TRUE(check_verification_marker(repo_.repo, repo_.snapshot, manifest_));
}

TEST(MarkerPathTest, NonUtf8NamesAreReplaced) {
  // A byte in the repository name that is not valid UTF-8 is replaced in the marker's name; the
  // rest of the name is kept.
  EXPECT_EQ(make_verification_marker_path(std::string("/c/hub/models--a\xff")),
            fs::path("/c/hub/models--a\xEF\xBF\xBD.mrvn.manifest.ok"));
}

TEST(FingerprintTest, RegularFilesOnly) {
  testing::TempDir dir;
  testing::write_text(dir.file("f"), "abc");
  // Sets mtime to 12 s and 345 ns, which reads back as 12 * 1000000000 + 345 = 12000000345 ns.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {12, 345}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("f").c_str(), times, 0), 0);
  EXPECT_EQ(read_file_fingerprint(dir.file("f")), (FileFingerprint{3, 12000000345}));
  // A directory has no fingerprint.
  EXPECT_EQ(read_file_fingerprint(dir.path()), std::nullopt);
  const struct timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("f").c_str(), before_epoch, 0), 0);
  // A time before the epoch reads back as 0.
  EXPECT_EQ(read_file_fingerprint(dir.file("f"))->mtime_ns, 0);
}

TEST(ElapsedTest, Units) {
  // Input is in nanoseconds and the unit follows the magnitude: 1500000000 ns shows as 1.5s, and
  // 250000000 ns as 250ms.
  EXPECT_EQ(format_elapsed(1500000000), "1.5s");
  EXPECT_EQ(format_elapsed(250000000), "250ms");
  EXPECT_EQ(format_elapsed(12000), "12µs");
  EXPECT_EQ(format_elapsed(80), "80ns");
}

}  // namespace
}  // namespace mrvn::weights
