/*
 * Tests the worker-local state file kept beside the node manifest: how its path is resolved, how
 * it is read and strictly validated, how it is written through a temporary file with mode 0600,
 * and how the manifest locks order and poison updates. Each fixture test gets a fresh temporary
 * directory and its own ManifestLocks, so a lock poisoned in one test never reaches another. The
 * helpers record inode, mtime and permission bits to tell a rename-based rewrite from a skipped
 * write. They also list leftover .tmp files to check that every save, whether it succeeds or
 * fails, cleans up after itself.
 */
#include "modules/manifest/worker_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "json/parse.hpp"
#include "support/subprocess.hpp"

namespace mrvn::manifest {
namespace {

namespace fs = std::filesystem;
using mrvn::testing::read_text;
using mrvn::testing::TempDir;
using mrvn::testing::write_text;

// Snapshot of a file's identity: the inode changes only when a rename replaces the file, the mtime
// changes when the contents are rewritten in place, and the mode holds only the permission bits.
struct FileId {
  ino_t inode;
  timespec mtime;
  mode_t mode;
};

FileId file_id(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 0777 drops the file type and the setuid and sticky bits, so the mode compares
  // directly with 0600.
  return FileId{st.st_ino, st.st_mtim, st.st_mode & 0777};
}

// Lists only direct entries of dir that end in .tmp, so it sees temporaries beside the state file
// but nothing in subdirectories.
std::vector<std::string> stray_files(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// The fixture keeps manifest() and state() as siblings in one directory, matching the rule that
// the state lives beside the manifest; save_local_models_path takes the manifest path and writes
// state().
class WorkerStateTest : public ::testing::Test {
 protected:
  std::string manifest() const { return dir_.file("manifest.json"); }
  std::string state() const { return dir_.file("worker-state.json"); }
  TempDir dir_;
  ManifestLocks locks_;
};

TEST(WorkerStatePath, BesideTheManifest) {
  EXPECT_EQ(resolve_worker_state_path("/etc/gpu-morvane/manifest.json"),
            fs::path("/etc/gpu-morvane/worker-state.json"));
  EXPECT_EQ(resolve_worker_state_path("/srv/x/node.json"), fs::path("/srv/x/worker-state.json"));
  EXPECT_EQ(resolve_worker_state_path("manifest.json"), fs::path("worker-state.json"));
  // A bare root or an empty path has no usable parent directory, so resolution falls back to the
  // default configuration directory.
  EXPECT_EQ(resolve_worker_state_path("/"), fs::path("/etc/gpu-morvane/worker-state.json"));
  EXPECT_EQ(resolve_worker_state_path(""), fs::path("/etc/gpu-morvane/worker-state.json"));
}

TEST_F(WorkerStateTest, MissingFileIsTheDefaultState) {
  // A missing file loads as the default state, and loading never creates the file.
  auto s = load_worker_state(state());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, WorkerLocalState{});
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(WorkerStateTest, SavingAModelsPathCreatesAPrivateFile) {
  // Surrounding spaces and the newline are trimmed, so the stored path is exactly /srv/models.
  ASSERT_TRUE(save_local_models_path(locks_, manifest(), "  /srv/models\n"));
  // The exact text pins two-space indentation, version as the first key and a trailing newline.
  EXPECT_EQ(read_text(state()), "{\n  \"version\": 1,\n  \"localModelsPath\": \"/srv/models\"\n}\n");
  EXPECT_EQ(file_id(state()).mode, 0600u);
  EXPECT_EQ(load_worker_state(state())->localModelsPath, "/srv/models");
  EXPECT_TRUE(stray_files(dir_.path()).empty());
}

TEST_F(WorkerStateTest, UnchangedStateInAPrivateFileIsNotRewritten) {
  ASSERT_TRUE(save_local_models_path(locks_, manifest(), "/m"));
  const auto before = file_id(state());
  // The pause makes any rewrite show a new mtime; " /m " trims to the same path, so the equal
  // inode and mtime prove the second save wrote nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(save_local_models_path(locks_, manifest(), " /m "));
  const auto after = file_id(state());
  EXPECT_EQ(after.inode, before.inode);
  EXPECT_EQ(after.mtime.tv_sec, before.mtime.tv_sec);
  EXPECT_EQ(after.mtime.tv_nsec, before.mtime.tv_nsec);
}

TEST_F(WorkerStateTest, UnchangedStateWithTheWrongModeIsRewrittenPrivate) {
  ASSERT_TRUE(save_local_models_path(locks_, manifest(), "/m"));
  ASSERT_EQ(::chmod(state().c_str(), 0644), 0);
  const auto before = file_id(state());
  ASSERT_TRUE(save_local_models_path(locks_, manifest(), "/m"));
  const auto after = file_id(state());
  // A new inode shows the file was replaced through a rename rather than chmod'ed in place; equal
  // content alone does not skip the write when the mode is wrong.
  EXPECT_NE(after.inode, before.inode);
  EXPECT_EQ(after.mode, 0600u);
}

TEST_F(WorkerStateTest, DefaultStateIsWrittenWhenTheFileIsMissing) {
  // The updater changes nothing, yet a missing file is still written, holding only the version.
  ASSERT_TRUE(update_worker_state(locks_, state(), [](WorkerLocalState&) { return IoResult<void>{}; }));
  EXPECT_EQ(read_text(state()), "{\n  \"version\": 1\n}\n");
}

TEST_F(WorkerStateTest, ReadingRules) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // prefix; empty: accepted
  };
  const Case cases[] = {
      {"full", R"({"version": 1, "localModelsPath": "/m", "ledEffects": [{"effect": "static"}]})", ""},
      {"null path is none", R"({"version": 1, "localModelsPath": null})", ""},
      {"version 2", R"({"version": 2})", "unsupported worker state version 2"},
      {"no version", R"({"localModelsPath": "/m"})", "missing field `version`"},
      {"extra key", R"({"version": 1, "extra": 1})",
       "unknown field `extra`, expected one of `version`, `localModelsPath`, `ledEffects`"},
      {"key twice", R"({"version": 1, "version": 1})", "duplicate field `version`"},
      {"second value", R"({"version": 1} {})", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\": 1}", "expected value"},
      {"not an object", "[1]", "invalid type: sequence"},
      {"ledEffects null", R"({"version": 1, "ledEffects": null})", "invalid type: null, expected a sequence"},
  };
  // Every case overwrites the same file. Each rejection must be InvalidData and only has to start
  // with the expected prefix, so any trailing detail may vary.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(state(), c.text);
    auto s = load_worker_state(state());
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().to_string();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), IoKind::InvalidData);
      EXPECT_TRUE(s.error().to_string().starts_with(c.error)) << s.error().to_string();
    }
  }
}

TEST_F(WorkerStateTest, UnsupportedVersionIsNeverOverwritten) {
  const std::string text = R"({"version": 2, "localModelsPath": "/old"})";
  write_text(state(), text);
  // The load fails on version 2, and the save stops there, so the newer file is kept byte for
  // byte.
  auto r = save_local_models_path(locks_, manifest(), "/new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unsupported worker state version 2");
  EXPECT_EQ(read_text(state()), text);
}

TEST_F(WorkerStateTest, EmptyModelsPathIsRefused) {
  for (std::string_view blank : {"", "  \n\t", "\u3000"}) {
    auto r = save_local_models_path(locks_, manifest(), blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
    EXPECT_EQ(r.error().to_string(), "local models path is empty");
  }
  // Refused input writes nothing, not even a default file.
  EXPECT_FALSE(fs::exists(state()));
}

TEST_F(WorkerStateTest, WrittenFormKeepsKeyOrderAndLedEntries) {
  WorkerLocalState s;
  s.localModelsPath = "/m";
  // The entry's keys come out in the order they were parsed, not sorted, as the expected text
  // below shows.
  s.ledEffects.push_back(*json::parse(R"({"pciBdf": "0000:01:00.0", "effect": "static", "speed": 5})"));
  ASSERT_TRUE(save_worker_state(state(), s));
  EXPECT_EQ(read_text(state()),
            "{\n  \"version\": 1,\n  \"localModelsPath\": \"/m\",\n  \"ledEffects\": [\n    {\n"
            "      \"pciBdf\": \"0000:01:00.0\",\n      \"effect\": \"static\",\n      \"speed\": 5\n    }\n  ]\n}\n");
  // The written form reads back to an equal state.
  EXPECT_EQ(*load_worker_state(state()), s);
}

TEST_F(WorkerStateTest, LedEntriesCompareAsJson) {
  WorkerLocalState a;
  a.ledEffects.push_back(*json::parse(R"({"effect": "static", "speed": 5})"));
  WorkerLocalState b;
  b.ledEffects.push_back(*json::parse(R"({"speed": 5, "effect": "static"})"));
  // Entries compare as JSON values, so key order inside an object is ignored, while an extra entry
  // makes the states differ.
  EXPECT_EQ(a, b);
  b.ledEffects.push_back(json::Value::object());
  EXPECT_NE(a, b);
}

TEST_F(WorkerStateTest, LocateEffectCannotBePersisted) {
  ASSERT_TRUE(save_local_models_path(locks_, manifest(), "/m"));
  const auto before = read_text(state());
  WorkerLocalState s;
  s.ledEffects.push_back(*json::parse(R"({"pciBdf": "0000:01:00.0", "effect": "locate"})"));
  // save_worker_state itself refuses a locate effect; the earlier file stays unchanged and no
  // temporary is left.
  auto r = save_worker_state(state(), s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
  EXPECT_EQ(r.error().to_string(), "Locate is transient and cannot be persisted");
  EXPECT_EQ(read_text(state()), before);
  EXPECT_TRUE(stray_files(dir_.path()).empty());
}

TEST_F(WorkerStateTest, PathWithoutParentIsRefused) {
  // The root path has no parent to hold a temporary or to rename into, so the save is refused as
  // InvalidInput.
  auto r = save_worker_state("/", WorkerLocalState{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::InvalidInput);
  EXPECT_EQ(r.error().to_string(), "worker state path has no parent");
}

TEST_F(WorkerStateTest, MissingDirectoriesAreCreated) {
  const auto nested = dir_.file("a/b/worker-state.json");
  // Both missing levels a/ and a/b/ are created before the file is written.
  ASSERT_TRUE(save_worker_state(nested, WorkerLocalState{}));
  EXPECT_EQ(read_text(nested), "{\n  \"version\": 1\n}\n");
}

TEST_F(WorkerStateTest, LeftoverTemporaryFileDoesNotDisturb) {
  write_text(dir_.file("worker-state.json.tmp"), "garbage");
  // A dot-prefixed name with a random middle and a .tmp suffix, as a writer killed mid-save
  // leaves; neither this nor the plain .tmp file above may block or corrupt the save.
  const std::string killed_writers = ".worker-state.json.0b1f3c1e-5d6a-4e7f-8a9b-0c1d2e3f4a5b.tmp";
  write_text(dir_.file(killed_writers), "{\"ver");
  ASSERT_TRUE(save_local_models_path(locks_, manifest(), "/m"));
  EXPECT_EQ(load_worker_state(state())->localModelsPath, "/m");
  // The next start removes what a killed writer left.
  remove_stale_worker_state_temporaries(state());
  EXPECT_FALSE(fs::exists(dir_.file(killed_writers)));
  EXPECT_EQ(load_worker_state(state())->localModelsPath, "/m");
}

TEST_F(WorkerStateTest, FailedSaveRemovesItsTemporaryFileAndKeepsTheTarget) {
  // A non-empty directory in place of the file makes the rename fail.
  fs::create_directory(state());
  write_text(state() + "/keep", "x");
  auto r = save_worker_state(state(), WorkerLocalState{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(state()));
  // The rename onto the directory fails, and the save still removes its own temporary.
  EXPECT_TRUE(stray_files(dir_.path()).empty());
}

TEST_F(WorkerStateTest, SymbolicLinkInPlaceOfTheFileIsNotFollowed) {
  write_text(dir_.file("real.json"), R"({"version": 1, "localModelsPath": "/x"})");
  fs::create_symlink(dir_.file("real.json"), state());
  auto s = load_worker_state(state());
  ASSERT_FALSE(s);
  // The load does not follow the link and fails with ELOOP, the error an open returns when it
  // refuses to follow a final symlink.
  EXPECT_EQ(s.error().raw_os_error(), ELOOP);
}

TEST_F(WorkerStateTest, ConcurrentWritersNeverMixTheirFiles) {
  // Two writers outside the lock, as during a handover: every save must
  // leave one whole state, never a mixture or a failure.
  WorkerLocalState a;
  // The two sizes differ widely (4000 against 10 characters), so any mixture of the two writes
  // would show as a wrong length or broken JSON.
  a.localModelsPath = std::string(4000, 'a');
  WorkerLocalState b;
  b.localModelsPath = std::string(10, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const WorkerLocalState& s) {
    // Each thread saves 200 times without the lock, so the renames race constantly; every save
    // must still succeed.
    for (int i = 0; i < 200; ++i) {
      if (!save_worker_state(state(), s)) ++failures;
    }
  };
  std::thread t1(writer, std::cref(a));
  std::thread t2(writer, std::cref(b));
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  auto s = load_worker_state(state());
  ASSERT_TRUE(s) << s.error().to_string();
  // The final file must equal exactly one of the two states.
  EXPECT_TRUE(*s == a || *s == b);
  EXPECT_TRUE(stray_files(dir_.path()).empty());
}

TEST_F(WorkerStateTest, LockedLoadReadsTheFile) {
  ASSERT_TRUE(save_local_models_path(locks_, manifest(), "/m"));
  EXPECT_EQ(load_worker_state_locked(locks_, state())->localModelsPath, "/m");
}

TEST_F(WorkerStateTest, PrivateModeCheck) {
  write_text(state(), "{}");
  ASSERT_EQ(::chmod(state().c_str(), 0600), 0);
  EXPECT_TRUE(check_private_file_mode(state()));
  ASSERT_EQ(::chmod(state().c_str(), 0640), 0);
  EXPECT_FALSE(check_private_file_mode(state()));
  EXPECT_FALSE(check_private_file_mode(dir_.file("missing")));
}

// While the test holds the worker-state lock, both the locked read and the update must block; once
// the guard is released both finish, and the update's /n is what remains.
TEST_F(WorkerStateTest, UpdatesAndLockedReadsWaitForTheHeldLock) {
  ASSERT_TRUE(save_local_models_path(locks_, manifest(), "/m"));
  std::atomic<int> finished{0};
  std::thread reader;
  std::thread writer;
  {
    auto held = locks_.worker_state.lock();
    ASSERT_TRUE(held);
    reader = std::thread([&] {
      if (load_worker_state_locked(locks_, state())) ++finished;
    });
    writer = std::thread([&] {
      if (save_local_models_path(locks_, manifest(), "/n")) ++finished;
    });
    // 150 ms gives both threads time to reach the lock; a nonzero count here means one ran without
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(finished.load(), 0) << "went ahead under a held lock";
  }
  reader.join();
  writer.join();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(load_worker_state(state())->localModelsPath, "/n");
}

TEST_F(WorkerStateTest, PoisonedLockFailsEveryUpdate) {
  // Poisoning is permanent and belongs to the one set of locks.
  try {
    (void)update_worker_state(locks_, state(),
                              [](WorkerLocalState&) -> IoResult<void> { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error&) {
  }
  // The exception escaped update_worker_state while it held the lock, which poisons it. From then
  // on, updates and locked reads both fail with kind Other before any file is written.
  auto r = save_local_models_path(locks_, manifest(), "/m");
  auto l = load_worker_state_locked(locks_, state());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::Other);
  EXPECT_EQ(r.error().to_string(), "worker state lock poisoned");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().to_string(), "worker state lock poisoned");
  EXPECT_FALSE(fs::exists(state())) << "nothing written";

  // Poisoning belongs to the lock object, so a fresh ManifestLocks saves normally.
  ManifestLocks other;
  EXPECT_TRUE(save_local_models_path(other, manifest(), "/m")) << "other locks are not poisoned";
}

}  // namespace
}  // namespace mrvn::manifest
