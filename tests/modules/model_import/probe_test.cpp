/*
 * Exercises the model-folder probe against a temporary tree. ProbeTest places a primary cache with
 * a hub folder and a "models" source folder under one temp directory, and each probe goes through
 * probe_model_folder_with_disks with disks whose primary is that cache. The tests pin the exact
 * refusal texts and the reply for hub caches, single hub repositories and raw weight folders,
 * covering repositories, units, byte counts, modes and ownership. They also check how repository
 * walks share work with the blocking pool, the repository and unit limits, cancellation, the
 * manifest and saved-path entry points, and slug suggestions. Tests that mount a tmpfs need root
 * and skip without it.
 */
#include "modules/model_import/source/probe.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "modules/cache/child_process.hpp"
#include "modules/model_import/import_tree.hpp"
#include "modules/model_import/plan/unit_id.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "support/installed_pool.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

using namespace test;

class ProbeTest : public ::testing::Test {
 protected:
  // Creates primary/hub up front: the Refusals test shows that a primary cache folder which does
  // not exist makes a probe of a valid folder fail with "cannot resolve primary cache folder".
  ProbeTest() { fs::create_directories(primary() / "hub"); }

  fs::path primary() const { return dir_.path() / "primary"; }
  fs::path folder() const { return dir_.path() / "models"; }

  // Uses never_stop(), so these probes are never cancelled; tests that need another stop check
  // call probe_model_folder_with_disks themselves.
  std::expected<ModelFolderProbe, module::ModuleError> probe(const fs::path& path) const {
    return probe_model_folder_with_disks(disks_, path.native(), never_stop());
  }
  // A successful probe maps to the text "(probed)", so comparing against an expected refusal still
  // fails with a readable value instead of reading an error that is not there.
  std::string error_of(const fs::path& path) const {
    auto r = probe(path);
    return r ? std::string("(probed)") : r.error().to_string();
  }

  testing::TempDir dir_;
  // Initialised from dir_, so dir_ must stay declared above it, because members are built in
  // declaration order. Tests reassign disks_ to point the probe at another primary.
  cache::ResolvedCacheDisks disks_ = disks_with_primary(dir_.path() / "primary");
};

TEST_F(ProbeTest, Refusals) {
  // Each entry built here backs one row of the cases table: a plain file, a repository inside the
  // managed hub, a repository without content, a raw folder holding only directories, and sources
  // reached through symlinked directories.
  write_file(dir_.path() / "file.bin", "x");
  fs::create_directories(primary() / "hub" / "models--o--m");
  fs::create_directories(folder() / "models--org--half" / "snapshots");
  fs::create_directories(folder() / "empty-raw" / "a" / "b");
  fs::create_directories(dir_.path() / "real-hub" / "models--o--m");
  fs::create_directories(folder() / "linked-hub");
  fs::create_symlink(dir_.path() / "real-hub", folder() / "linked-hub" / "hub");
  fs::create_directories(folder() / "incomplete" / "models--o--m" / "snapshots");
  fs::create_directories(folder() / "linked-repo");
  // The linked repository is complete, so its refusal can only come from the symlink, not from
  // missing content.
  make_hub_repo(dir_.path() / "elsewhere" / "models--o--m", {{"a.json", "1"}});
  fs::create_symlink(dir_.path() / "elsewhere" / "models--o--m", folder() / "linked-repo" / "models--o--m");

  // Each row pairs a source path with the exact error text. "/" and dir_ both contain the primary,
  // and the text expected for "/" shows the containment check answers before the browse-scope
  // check that "/etc" fails.
  const std::pair<fs::path, std::string> cases[] = {
      {primary(), "source folder cannot be the primary cache or contain it"},
      {dir_.path(), "source folder cannot be the primary cache or contain it"},
      {primary() / "hub" / "models--o--m", "source folder is already inside the managed primary hub"},
      {dir_.path() / "file.bin", "source path is not a directory"},
      {dir_.path() / "missing", "cannot resolve source folder: " + system_error_text(ENOENT)},
      {"relative", "bad payload: path must be absolute"},
      {"/etc", "source folder is outside the fixed browse scope and cache roots"},
      {"/", "source folder cannot be the primary cache or contain it"},
      {folder() / "models--org--half", "selected Hugging Face repository is incomplete"},
      {folder() / "empty-raw", "raw model folder contains no regular files"},
      {folder() / "linked-hub",
       "symlinked directory " + (folder() / "linked-hub" / "hub").native() + " is not allowed in an import source"},
      {folder() / "incomplete", "Hugging Face cache contains no complete repositories"},
      {folder() / "linked-repo",
       "repository directory " + (folder() / "linked-repo" / "models--o--m").native() + " cannot be a symlink"},
  };
  // Streaming the path names the failing row in the test output.
  for (const auto& [path, error] : cases) EXPECT_EQ(error_of(path), error) << path;

  // A primary hub that is a link to elsewhere guards where it leads.
  const fs::path linked_primary = dir_.path() / "primary2";
  fs::create_directories(linked_primary);
  fs::create_directories(dir_.path() / "real-primary-hub" / "models--o--m");
  // primary2/hub is a symlink to real-primary-hub, so a repository there lies inside the managed
  // hub only once the link is followed.
  fs::create_symlink(dir_.path() / "real-primary-hub", linked_primary / "hub");
  {
    // disks_ is saved and restored so the checks after this block see the original primary again.
    const auto saved = disks_;
    disks_ = disks_with_primary(linked_primary);
    EXPECT_EQ(error_of(dir_.path() / "real-primary-hub" / "models--o--m"),
              "source folder is already inside the managed primary hub");
    disks_ = saved;
  }

  // Besides its text, an incomplete repository is reported with kind Failed.
  auto r = probe(folder() / "models--org--half");
  EXPECT_EQ(r.error().kind(), module::ModuleError::Kind::Failed);

  // Only checked on hosts that have /home, which lies outside the browse scope like /etc.
  if (fs::is_directory("/home")) {
    EXPECT_EQ(error_of("/home"), "source folder is outside the fixed browse scope and cache roots");
  }
  // With a primary that was never created, even the existing source folder is refused, and the
  // text ends with the system text for ENOENT.
  disks_ = disks_with_primary(dir_.path() / "no-primary");
  EXPECT_EQ(error_of(folder()), "cannot resolve primary cache folder " + (dir_.path() / "no-primary").native() + ": " +
                                    system_error_text(ENOENT));
}

// Opening a FIFO for reading waits for a writer unless opened non-blocking, so this test finishing
// shows refs/main is read without waiting; the repository then counts as incomplete, both alone
// and when the whole folder is probed.
TEST_F(ProbeTest, AFifoAsRefsMainNeverBlocks) {
  const fs::path repo = make_hub_repo(folder() / "models--o--m", {{"a.json", "1"}});
  fs::remove(repo / "refs" / "main");
  ASSERT_EQ(::mkfifo((repo / "refs" / "main").c_str(), 0600), 0);
  EXPECT_EQ(error_of(repo), "selected Hugging Face repository is incomplete");
  EXPECT_EQ(error_of(folder()), "Hugging Face cache contains no complete repositories");
}

TEST_F(ProbeTest, HubCacheThroughItsHubFolder) {
  // zeta is created before alpha, yet the reply lists alpha first: repositories come in name
  // order, not creation order.
  make_hub_repo(folder() / "hub" / "models--zeta--b", {{"config.json", "12"}, {"w.safetensors", "3456"}});
  make_hub_repo(folder() / "hub" / "models--alpha--a", {{"m-Q4_0.gguf", "1234"}, {"m-Q8_0.gguf", "12345678"}});
  // A repository with only an empty snapshots folder is not counted, which leaves 2 of the 3 under
  // hub.
  fs::create_directories(folder() / "hub" / "models--incomplete--c" / "snapshots");
  make_hub_repo(folder() / "models--top--level", {{"config.json", "1"}});  // not scanned

  auto p = probe(folder());
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const auto& r = p->response;
  EXPECT_EQ(r.kind, ModelFolderKind::HubCache);
  EXPECT_EQ(r.canonicalPath, fs::canonical(folder()).native());
  EXPECT_EQ(r.sourceOwnership, SourceOwnership::External);
  EXPECT_FALSE(r.suggestedSlug.has_value());
  ASSERT_EQ(r.repositories.size(), 2u);
  EXPECT_EQ(r.repoCount, 2u);
  EXPECT_EQ(r.repositories[0].hfRepo, "alpha/a");
  EXPECT_EQ(r.repositories[0].sourceRelativePath, "hub/models--alpha--a");
  EXPECT_EQ(r.repositories[1].hfRepo, "zeta/b");
  // Regular files under each repository directory: blobs and refs/main.
  EXPECT_EQ(r.repositories[0].sizeBytes, 12u + 40u);
  // zeta/b: blobs "12" and "3456" give 2 + 4 = 6 bytes, plus 40 for refs/main.
  EXPECT_EQ(r.repositories[1].sizeBytes, 6u + 40u);
  EXPECT_EQ(r.totalBytes, 12u + 40u + 6u + 40u);
  // Each GGUF quant of alpha/a becomes its own unit labelled by its quant, while zeta/b, holding
  // no GGUF file, becomes one Repository unit: 2 + 1 = 3 units.
  ASSERT_EQ(r.units.size(), 3u);
  EXPECT_EQ(r.units[0].label, "Q4_0");
  EXPECT_EQ(r.units[1].label, "Q8_0");
  EXPECT_EQ(r.units[2].kind, ImportUnitKind::Repository);
  EXPECT_EQ(r.units[2].hf_repo, "zeta/b");
  // All three modes are available with no reason given, for the reply as a whole.
  EXPECT_EQ(r.modes, (ProbeModes{{true, std::nullopt}, {true, std::nullopt}, {true, std::nullopt}}));
  ASSERT_EQ(p->audits.size(), 2u);
  // audits follow the repositories' order and hold canonical directories: index 1 is zeta/b.
  EXPECT_EQ(p->audits[1].directory, fs::canonical(folder()) / "hub" / "models--zeta--b");

  // Probing the unchanged folder again gives the same reply.
  auto again = probe(folder());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->response, r);
  // Equal responses must also serialise to the same text.
  EXPECT_EQ(*write_probe_response(again->response), *write_probe_response(r));

  // One repository selected directly keeps its unit ids.
  auto single = probe(folder() / "hub" / "models--zeta--b");
  ASSERT_TRUE(single.has_value()) << single.error().to_string();
  EXPECT_EQ(single->response.kind, ModelFolderKind::HubRepository);
  EXPECT_EQ(single->response.repositories.at(0).sourceRelativePath, ".");
  // sourceRelativePath changes from "hub/models--zeta--b" to ".", yet this unit's id stays the
  // same as in the whole-cache probe.
  EXPECT_EQ(single->response.units.at(0).id, r.units[2].id);
}

// Repositories are looked at several at once: the reply keeps their order,
// and of two failing repositories the first one's failure is reported.
TEST_F(ProbeTest, ManyRepositoriesKeepTheirOrderAndTheFirstFailure) {
  // Repository i holds a.json of i + 1 bytes, so the total is (1 + 2 + ... + 9) + 9 × 40 = 45 +
  // 360 = 405 bytes.
  std::vector<fs::path> repos;
  std::uint64_t total = 0;
  for (int i = 0; i < 9; ++i) {
    const std::string content(static_cast<std::size_t>(i + 1), 'w');
    repos.push_back(make_hub_repo(folder() / ("models--o--m" + std::to_string(i)), {{"a.json", content}}));
    total += content.size() + 40;
  }
  auto p = probe(folder());
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  ASSERT_EQ(p->response.repositories.size(), 9u);
  // Single-digit suffixes make name order match creation order, so index i must be o/m<i> in
  // repositories, units and audits alike.
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(p->response.repositories[i].hfRepo, "o/m" + std::to_string(i));
    EXPECT_EQ(p->response.units[i].hf_repo, "o/m" + std::to_string(i));
    EXPECT_EQ(p->audits[i].directory.filename(), repos[i].filename());
  }
  EXPECT_EQ(p->response.totalBytes, total);

  // Repository 2 gets a FIFO among its blobs and repository 6 a link to a file outside the source;
  // the expected text names only the FIFO.
  const fs::path fifo = repos[2] / "blobs" / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/etc/hostname", repos[6] / "snapshots" / kRev / "out.json");
  EXPECT_EQ(error_of(folder()), "unsupported source entry " + fifo.native());
}

// The tasks of this process now.
std::set<pid_t> process_threads() {
  std::set<pid_t> out;
  // Each entry of /proc/self/task is named by the id of one thread of this process.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) out.insert(std::stoi(task.path().filename()));
  return out;
}

// Whether a task not in `before` runs in this process.
bool has_new_thread(const std::set<pid_t>& before) {
  return std::ranges::any_of(process_threads(), [&before](pid_t tid) { return !before.contains(tid); });
}

// The walks run on the calling thread and on the blocking pool's threads,
// which stay: a probe starts and ends no thread of its own.
TEST_F(ProbeTest, WalksRunOnTheCallersThreadAndThePoolsThatStay) {
  // Eight repositories give the walks enough work to hand some to the pool.
  for (int i = 0; i < 8; ++i) make_hub_repo(folder() / ("models--o--m" + std::to_string(i)), {{"a.json", "1"}});
  // A pool of its own, whose threads start only when the walks hand out
  // their first repositories.
  rt::BlockingPool pool(4);
  const mrvn::test::InstalledPool installed(pool);
  // Taken after the pool is built but before any probe, so a thread missing from this set has
  // started during a walk.
  const std::set<pid_t> before = process_threads();
  // The test's own thread runs the probe, so it also calls the stop check.
  const pid_t caller = ::gettid();
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<pid_t> threads;
  bool helped = false;
  // Once the pool's threads have started, the caller waits in its walk until
  // one of them has taken a repository: the caller cannot take them all.
  const ImportStopCheck record = [&]() -> std::optional<ImportStop> {
    std::unique_lock lock(mutex);
    threads.insert(::gettid());
    if (::gettid() != caller) {
      helped = true;
      arrived.notify_all();
    } else if (!helped && has_new_thread(before)) {
      // Bounded only so that a fault fails the test instead of hanging it.
      arrived.wait_for(lock, std::chrono::minutes(1), [&] { return helped; });
    }
    return std::nullopt;
  };
  // Two probes in a row, after which every recorded thread must still exist.
  for (int probe = 0; probe < 2; ++probe) {
    auto p = probe_model_folder_with_disks(disks_, folder().native(), record);
    ASSERT_TRUE(p.has_value()) << p.error().to_string();
    EXPECT_EQ(p->response.repositories.size(), 8u);
  }
  EXPECT_TRUE(helped);
  // More than one id means some walking ran outside the caller's thread.
  EXPECT_GT(threads.size(), 1u);
  for (const pid_t tid : threads) {
    // A thread id with no entry left under /proc/self/task has exited.
    EXPECT_TRUE(fs::exists("/proc/self/task/" + std::to_string(tid))) << "thread " << tid << " has ended";
  }
}

TEST_F(ProbeTest, TooManyRepositoriesOrUnits) {
  // Only models--o--m0 is made complete, yet the 513 repository directories already exceed the
  // limit of 512.
  for (int i = 0; i < 513; ++i) fs::create_directories(folder() / ("models--o--m" + std::to_string(i)));
  make_hub_repo(folder() / "models--o--m0", {{"a.json", "1"}});
  EXPECT_EQ(error_of(folder()), "source contains more than 512 Hugging Face repositories");

  fs::remove_all(folder());
  // 1025 quant files in each of two repositories make 2 × 1025 = 2050 units, past the limit of
  // 2048.
  for (const char* repo : {"models--o--a", "models--o--b"}) {
    make_hub_repo(folder() / repo, {});
    for (int i = 0; i < 1025; ++i) {
      write_file(folder() / repo / "snapshots" / kRev / ("m" + std::to_string(i) + "-Q4_0.gguf"), "");
    }
  }
  EXPECT_EQ(error_of(folder()), "source contains more than 2048 importable units");
}

TEST_F(ProbeTest, RawWeights) {
  // The name with spaces and capitals is what the suggested slug is built from.
  const fs::path raw = folder() / "Llama 3.1 8B-Instruct";
  write_file(raw / "model.safetensors", "12345");
  write_file(raw / "sub" / "config.json", "12");
  // A relative link inside the folder is accepted, and its target's bytes count again: 5
  // (model.safetensors) + 2 (config.json) + 5 (alias) = 12.
  fs::create_symlink("../model.safetensors", raw / "sub" / "alias.safetensors");
  auto p = probe(raw);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  const auto& r = p->response;
  EXPECT_EQ(r.kind, ModelFolderKind::RawWeights);
  EXPECT_EQ(r.suggestedSlug, "llama-3.1-8b-instruct");
  EXPECT_EQ(r.repoCount, 1u);
  // A raw folder counts as one repository, yet lists no repository entries.
  EXPECT_TRUE(r.repositories.empty());
  EXPECT_EQ(r.totalBytes, 12u);  // link targets count
  ASSERT_EQ(r.units.size(), 1u);
  EXPECT_EQ(r.units[0].kind, ImportUnitKind::RawWeights);
  // The id is hashed from "raw_weights" and the canonical path, with two empty fields.
  EXPECT_EQ(r.units[0].id, hash_import_unit_id("raw_weights", r.canonicalPath, "", ""));
  EXPECT_EQ(r.units[0].label, "llama-3.1-8b-instruct");
  EXPECT_EQ(r.units[0].size_bytes, 12u);
  const ProbeModes all{{true, std::nullopt}, {true, std::nullopt}, {true, std::nullopt}};
  EXPECT_EQ(r.modes, all);
  EXPECT_EQ(r.units[0].modes, all);

  // An absolute link, even to a file inside the folder, makes move unavailable while the probe
  // still succeeds.
  fs::create_symlink(raw / "model.safetensors", raw / "abs.safetensors");
  p = probe(raw);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->response.modes.move,
            (ModeAvailability{false, "source cannot be renamed safely (different filesystem or absolute symlink)"}));
}

TEST_F(ProbeTest, Ownership) {
  // Inside the primary cache folder but outside its hub: managed.
  make_hub_repo(primary() / "imports" / "models--o--m", {{"a.json", "1"}});
  auto managed = probe(primary() / "imports");
  ASSERT_TRUE(managed.has_value()) << managed.error().to_string();
  EXPECT_EQ(managed->response.sourceOwnership, SourceOwnership::Managed);

  // A read-only cache disk is referenced, even under a system tree: a
  // directory under /run, on a tmpfs of this test's own over /run in a mount
  // namespace that only the probing thread (and the pool it starts) enters.
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  std::string failure;
  std::optional<std::expected<ModelFolderProbe, module::ModuleError>> referenced;
  // unshare(CLONE_NEWNS) acts on the calling thread, so the namespace is made on a fresh thread
  // and the test's main thread keeps the host mounts.
  std::thread isolated([&] {
    if (::unshare(CLONE_NEWNS) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    // Making / recursively private keeps the tmpfs over /run from propagating back to the host's
    // namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      failure = std::string("mount: ") + std::strerror(errno);
      return;
    }
    const fs::path ro = "/run/mrvn-import-test";
    make_hub_repo(ro / "hub" / "models--o--m", {{"a.json", "1"}});
    // A copy of the fixture's disks with the tmpfs folder added as a read-only root.
    cache::ResolvedCacheDisks disks = disks_;
    disks.read_only_roots.push_back(ro.native());
    // The pool's threads start from this thread, in its namespace.
    rt::BlockingPool pool(2);
    const mrvn::test::InstalledPool installed(pool);
    referenced = probe_model_folder_with_disks(disks, ro.native(), never_stop());
  });
  // Joining before reading `failure` and `referenced` orders the thread's writes before these
  // reads.
  isolated.join();
  // A host that refuses the namespace or the mount makes the test skip rather than fail.
  if (!failure.empty()) GTEST_SKIP() << failure;
  ASSERT_TRUE(referenced.has_value());
  ASSERT_TRUE(referenced->has_value()) << referenced->error().to_string();
  EXPECT_EQ((*referenced)->response.sourceOwnership, SourceOwnership::Referenced);
  // The read-only repository is fully listed, yet move stays unavailable for it and therefore for
  // the whole reply.
  EXPECT_TRUE((*referenced)->response.repositories[0].rootFullyListed);
  EXPECT_EQ((*referenced)->response.repositories[0].modes.move,
            (ModeAvailability{false, "referenced cache sources are read-only"}));
  EXPECT_EQ((*referenced)->response.modes.move,
            (ModeAvailability{false, "at least one repository cannot be moved safely"}));
}

TEST_F(ProbeTest, ModesAcrossFilesystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path other = dir_.path() / "other-fs";
  // The lambda's mount and checks are judged only by the returned status, whose exit code must be
  // 0.
  const auto status = cache::test::run_in_child([&] {
    CHILD_CHECK(cache::test::mount_private_tmpfs(other, "16m"));
    make_hub_repo(other / "hub" / "models--o--m", {{"a.json", "1"}});
    auto hub = probe(other);
    CHILD_CHECK(hub.has_value());
    const auto& r = hub->response;
    // With the source on its own tmpfs, link and move are refused for the repository, its unit and
    // the whole reply, while copy stays available.
    CHILD_CHECK(r.repositories.at(0).modes.move ==
                (ModeAvailability{false, "source repository and primary cache are on different filesystems"}));
    CHILD_CHECK(r.units.at(0).modes.link ==
                (ModeAvailability{false, "source files and primary cache are on different filesystems"}));
    CHILD_CHECK(r.modes.link == (ModeAvailability{false, "at least one selected source file is on another filesystem"}));
    CHILD_CHECK(r.modes.move == (ModeAvailability{false, "at least one repository cannot be moved safely"}));
    CHILD_CHECK(r.modes.copy == (ModeAvailability{true, std::nullopt}));

    // A raw folder on the same tmpfs loses link and move the same way; move gets the rename reason
    // that also covers absolute links.
    write_file(other / "raw" / "w.bin", "12");
    auto raw = probe(other / "raw");
    CHILD_CHECK(raw.has_value());
    CHILD_CHECK(raw->response.modes.link ==
                (ModeAvailability{false, "source files and primary cache are on different filesystems"}));
    CHILD_CHECK(raw->response.modes.move ==
                (ModeAvailability{false, "source cannot be renamed safely (different filesystem or absolute symlink)"}));
    // A raw folder has one unit, whose modes equal the folder's.
    CHILD_CHECK(raw->response.units.at(0).modes == raw->response.modes);
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0);
}

TEST_F(ProbeTest, StopCheckAndManifest) {
  write_file(folder() / "w.bin", "1");
  // The flag starts true, so the probe is already cancelled and fails with the operator-cancel
  // text.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  auto stopped = probe_model_folder_with_disks(disks_, folder().native(), stop_when_cancelled(flag));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().to_string(), "Model folder import cancelled by the operator");

  // The manifest lists a read-only disk and a writable disk at the fixture's primary; the primary
  // cache folder comes out as the writable disk's path, canonicalised.
  manifest::Manifest m;
  m.dataRoot = "/var/lib/gpu-morvane";
  manifest::CacheDisk ro;
  ro.hostPath = (dir_.path() / "ro").native();
  ro.readOnly = true;
  manifest::CacheDisk writable;
  writable.hostPath = primary().native();
  m.cacheDisks = {ro, writable};
  fs::create_directories(dir_.path() / "ro" / "raw");
  write_file(dir_.path() / "ro" / "raw" / "w.bin", "1");
  // The source sits under the read-only disk, so it is Referenced and cannot be moved.
  auto p = probe_model_folder_source(&m, (dir_.path() / "ro" / "raw").native(), never_stop());
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->response.sourceOwnership, SourceOwnership::Referenced);
  EXPECT_EQ(p->response.modes.move, (ModeAvailability{false, "referenced cache sources are read-only"}));
  EXPECT_EQ(p->primary_cache_folder, fs::canonical(primary()));
}

TEST_F(ProbeTest, SavedLocalModelsFolderIsThePrimaryWithoutAWritableDisk) {
  // Unset so that values from the host's environment cannot feed into the lookups below.
  mrvn::test::ScopedEnv env;
  env.unset("MRVN_CACHE_HOST_PATH");
  env.unset("HF_HOME");
  env.unset("MRVN_MODELS_SHARED_PATH");
  const fs::path manifest_path = dir_.path() / "etc" / "manifest.json";
  // The state file sits beside manifest.json in the same etc folder, and its localModelsPath is
  // what saved_local_models_path returns.
  write_file(dir_.path() / "etc" / "worker-state.json",
             R"({"version":1,"localModelsPath":")" + primary().native() + R"("})");
  const auto saved = saved_local_models_path(manifest_path);
  ASSERT_EQ(saved, primary().native());
  // Without a state file beside the manifest there is no saved path.
  EXPECT_EQ(saved_local_models_path(dir_.path() / "nowhere" / "manifest.json"), std::nullopt);

  write_file(folder() / "w.bin", "1");
  // With no manifest, the saved path alone sets the primary cache folder.
  auto p = probe_model_folder_source(nullptr, folder().native(), never_stop(), saved);
  ASSERT_TRUE(p.has_value()) << p.error().to_string();
  EXPECT_EQ(p->primary_cache_folder, fs::canonical(primary()));
  // Being the primary, the saved folder is refused as a source.
  EXPECT_EQ(probe_model_folder_source(nullptr, primary().native(), never_stop(), saved).error().to_string(),
            "source folder cannot be the primary cache or contain it");
}

TEST(PrivateSlug, Suggestions) {
  // The rows cover lower-casing, spaces and repeated separators turned into one dash, trailing
  // separators dropped, surrounding blanks and backslash separators, non-ASCII letters dropped,
  // and "model" when nothing is left.
  const std::pair<const char*, const char*> cases[] = {
      {"/data/Llama 3.1 8B-Instruct", "llama-3.1-8b-instruct"},
      {"/data/My..Model__", "my.model"},
      {"/data/____", "model"},
      {" /data/Qwen2.5-7B/ ", "qwen2.5-7b"},
      {"C:\\models\\Mistral\\", "mistral"},
      {"/data/ÄÖ-model", "model"},
      {"/data/a--b  c", "a-b-c"},
  };
  for (const auto& [path, slug] : cases) {
    EXPECT_EQ(suggest_private_slug(path), slug) << path;
    // A suggested slug is already normalised: the import accepts it.
    EXPECT_EQ(suggest_private_slug(slug), slug) << path;
  }
  // 70 letters are cut to 64.
  EXPECT_EQ(suggest_private_slug("/" + std::string(70, 'a')), std::string(64, 'a'));
  // 63 letters plus ".b" make 65; cutting to 64 leaves a trailing ".", which is then dropped,
  // giving 63 letters.
  EXPECT_EQ(suggest_private_slug("/" + std::string(63, 'a') + ".b"), std::string(63, 'a'));
}

}  // namespace
}  // namespace mrvn::model_import
