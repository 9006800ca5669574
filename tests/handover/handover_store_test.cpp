/*
 * Tests the handover record store: atomically persisting and creating the record with owner-only
 * permissions, reading it back and refusing missing, malformed or linked files, taking the state
 * lock, and moving the record through its states for the old generation and for the replacement.
 * The fixture points the store at a temporary runtime directory through the MRVN_ environment
 * variables. It also keeps an OldHandover whose generation and token match the records built by
 * record(), so every advance acts on whatever put() last wrote. The last tests fork writers, kill
 * them mid-write and check that a reader only ever sees a whole record.
 */
#include "handover/store/handover_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "handover/process_identity.hpp"
#include "handover/record_builder.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::handover {
namespace {

namespace fs = std::filesystem;
using enum HandoverState;

// The exact text the store reports when a lock or record file fails its privacy check; the
// not-private cases compare error strings against it verbatim.
constexpr std::string_view kNotPrivate =
    "handover record must be a private, singly-linked regular file owned by root or the effective user";

// Uses lstat so a symbolic link reports its own mode, not its target's. The 07777 mask drops the
// file-type bits, so a regular file compares equal to 0600. If lstat fails, the failure is
// recorded and the zeroed struct yields mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Whether /proc/locks lists a blocked flock request ("->") on `path`.
bool flock_waiter_on(const fs::path& path) {
  struct stat st {};
  // A missing file counts as no waiter, so the polling loop that calls this keeps spinning until
  // the file exists.
  if (::stat(path.c_str(), &st) != 0) return false;
  // /proc/locks prints the device and inode as maj:min:inode followed by a space. The leading
  // colon and trailing space stop inode 12 from matching 123 or 412.
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    // Only a blocked request carries the "-> FLOCK" arrow; the line for the lock actually held
    // lacks it, so a held but uncontested lock never matches.
    if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
  }
  return false;
}

// Each test gets a fresh temporary runtime directory and environment, restored when the fixture is
// destroyed.
class HandoverStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("MRVN_RUNTIME_DIR", dir_.path().string());
    // The generation carries surrounding blanks on purpose. read_handover_env trims texts, so the
    // stored generation still equals old_.generation, "gen-1".
    env_.set("MRVN_HANDOVER_GENERATION", " gen-1 ");
    env_.set("MRVN_HANDOVER_TOKEN", "tok-1");
    env_.set("MRVN_HANDOVER_GATEWAY_PORT", "8302");
    env_.set("MRVN_HANDOVER_OLD_PID", "4242");
    old_.generation = "gen-1";
    old_.token = "tok-1";
    old_.record_path = record_path();
    old_.claim_path = dir_.path() / kHandoverClaimFile;
  }

  fs::path record_path() const { return dir_.path() / kHandoverRecordFile; }
  fs::path lock_path() const { return dir_.path() / kHandoverStateLockFile; }

  // Every record built here belongs to generation gen-1 with token tok-1. That is why advances
  // through old_ succeed, and why tests change those two fields to make a foreign record.
  HandoverRecord record(HandoverState state) const {
    return test::old_generation_record(state, "digest", 8301);
  }

  // ASSERT inside a void helper only leaves put itself. A failed write marks the test failed, but
  // the calling test keeps running.
  void put(const HandoverRecord& r) { ASSERT_TRUE(persist_handover_record(record_path(), r)); }
  // On a failed read the test is flagged and a default record is returned, so later comparisons
  // fail instead of dereferencing an empty result.
  HandoverRecord stored() const {
    auto r = read_handover_record(record_path());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : HandoverRecord{};
  }
  std::string stored_bytes() const { return testing::read_text(record_path().string()); }

  test::ScopedEnv env_;
  testing::TempDir dir_;
  OldHandover old_;
};

TEST_F(HandoverStore, PersistWritesAPrivateRecordAndReadsItBack) {
  // With umask 0 any mode the store merely inherited would be wide open, so finding 0600 shows the
  // store sets the mode itself.
  const mode_t old_umask = ::umask(0);
  const HandoverRecord r = record(Prepared);
  put(r);
  ::umask(old_umask);
  EXPECT_EQ(mode_of(record_path()), 0600u);
  EXPECT_EQ(stored(), r);
  EXPECT_TRUE(open_private_handover_file(record_path()));
  EXPECT_EQ(load_current_handover_record(), r);
  // Only the record is left: the temporary was renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  // A leftover temporary of an earlier writer with this pid is reused with
  // its mode narrowed before anything is written.
  const fs::path temporary = dir_.path() / (".worker-handover.json." + std::to_string(::getpid()) + ".tmp");
  // The staging name is the record's name with a leading dot, the writer's pid and ".tmp". A
  // regular file left there at 0644 must be reused and narrowed, not refused.
  testing::write_text(temporary.string(), "leftover");
  ::chmod(temporary.c_str(), 0644);
  // After this write the record is 0600 despite the temporary's 0644, and the temporary no longer
  // exists.
  put(record(Claimed));
  EXPECT_EQ(mode_of(record_path()), 0600u);
  EXPECT_EQ(stored().state, Claimed);
  EXPECT_FALSE(fs::exists(temporary));
}

TEST_F(HandoverStore, CreateMakesANewPrivateRecordOnly) {
  const mode_t old_umask = ::umask(0);
  const auto created = create_handover_record(record_path(), record(Prepared));
  ::umask(old_umask);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(stored(), record(Prepared));
  EXPECT_TRUE(open_private_handover_file(record_path()));

  const std::string before = stored_bytes();
  // A second create must refuse an existing record. The error starts with the step name and the
  // system's "File exists" text, and neither the bytes nor the directory listing change.
  auto again = create_handover_record(record_path(), record(Claimed));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), HandoverError::Kind::RecordIo);
  EXPECT_EQ(again.error().to_string().rfind("create handover record: File exists", 0), 0u) << again.error().to_string();
  EXPECT_EQ(stored_bytes(), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);

  // A dangling symbolic link at the record's name is not written through.
  fs::remove(record_path());
  const fs::path target = dir_.path() / "target";
  // The link points at a name that does not exist. Refusing it without creating that target shows
  // create does not follow a link at the record's name.
  fs::create_symlink(target, record_path());
  EXPECT_FALSE(create_handover_record(record_path(), record(Prepared)));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(HandoverStore, PersistCreatesTheDirectoryAndReportsFailedSteps) {
  const fs::path nested = dir_.path() / "a" / "b" / "worker-handover.json";
  // Both missing directories a/ and b/ are created before the record is written.
  ASSERT_TRUE(persist_handover_record(nested, record(Prepared)));
  EXPECT_EQ(read_handover_record(nested)->state, Prepared);

  // A bare file name has no directory part. The store reports that instead of falling back to the
  // working directory.
  auto no_parent = persist_handover_record("worker-handover.json", record(Prepared));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().to_string(), "handover record has no parent");

  // The target is a directory: the rename fails and the directory stays.
  fs::create_directory(record_path());
  // A directory at the record's name lets staging succeed but makes the rename fail. The error
  // names the publish step, and the directory is left in place.
  auto publish = persist_handover_record(record_path(), record(Prepared));
  ASSERT_FALSE(publish);
  EXPECT_EQ(publish.error().kind(), HandoverError::Kind::RecordIo);
  EXPECT_EQ(publish.error().to_string().rfind("publish handover record: ", 0), 0u) << publish.error().to_string();
  EXPECT_TRUE(fs::is_directory(record_path()));

  // A symbolic link planted at the temporary's name is not followed.
  fs::remove(record_path());
  put(record(Prepared));
  const fs::path victim = dir_.path() / "victim";
  testing::write_text(victim.string(), "keep");
  // Unlike the regular leftover reused in the first test, a link at the staging name makes the
  // write fail at the stage step. The victim keeps "keep", and the published record stays
  // Prepared.
  fs::create_symlink(victim, dir_.path() / (".worker-handover.json." + std::to_string(::getpid()) + ".tmp"));
  auto stage = persist_handover_record(record_path(), record(Claimed));
  ASSERT_FALSE(stage);
  EXPECT_EQ(stage.error().to_string().rfind("stage handover record: ", 0), 0u) << stage.error().to_string();
  EXPECT_EQ(testing::read_text(victim.string()), "keep");
  EXPECT_EQ(stored().state, Prepared);
}

TEST_F(HandoverStore, ReadRefusesMissingMalformedAndLinkedRecords) {
  auto missing = read_handover_record(record_path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), HandoverError::Kind::RecordIo);
  EXPECT_EQ(missing.error().to_string().rfind("read handover record: ", 0), 0u);
  // load_current_handover_record reads the record in the directory named by MRVN_RUNTIME_DIR, so
  // it fails here too.
  EXPECT_FALSE(load_current_handover_record());

  // A JSON object that repeats a key is rejected as an encoding error naming the field, rather
  // than one value silently winning.
  testing::write_text(record_path().string(), R"({"generation":"g","generation":"h"})");
  auto duplicate = read_handover_record(record_path());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), HandoverError::Kind::RecordEncoding);
  EXPECT_EQ(duplicate.error().to_string().rfind("parse handover record: duplicate field `generation`", 0), 0u)
      << duplicate.error().to_string();

  fs::remove(record_path());
  const fs::path elsewhere = dir_.path() / "elsewhere.json";
  ASSERT_TRUE(persist_handover_record(elsewhere, record(Prepared)));
  // The link leads to a valid, private record. Reading through the link is still refused, both
  // directly and through the runtime-directory loader.
  fs::create_symlink(elsewhere, record_path());
  EXPECT_FALSE(read_handover_record(record_path()));
  EXPECT_FALSE(load_current_handover_record());
}

TEST_F(HandoverStore, LoadReadsOffTheScheduler) {
  put(record(Draining));
  // The coroutine folds both results into two bools, so nothing refers to coroutine state after
  // run_async returns.
  const auto loaded = test::run_async([&](boost::asio::any_io_executor) -> boost::asio::awaitable<std::pair<bool, bool>> {
    fs::path present = record_path();
    auto found = co_await load_handover_record(std::move(present));
    fs::path absent = dir_.path() / "absent.json";
    auto missing = co_await load_handover_record(std::move(absent));
    const bool found_ok = found && found->state == Draining;
    // A missing file through the async loader gives the same read-step error as the synchronous
    // reader.
    const bool missing_ok = !missing && missing.error().to_string().rfind("read handover record: ", 0) == 0;
    co_return std::pair{found_ok, missing_ok};
  });
  EXPECT_TRUE(loaded.first);
  EXPECT_TRUE(loaded.second);
}

// Files that must not pass as private handover files, made by `make` at
// `path`; each is refused with `message` (empty: the open itself fails) and
// left as it was.
struct NotPrivateCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::string_view message;
};

// Each maker first writes an empty 0600 file and then breaks exactly one property: mode, link
// count, owner or file type. dir is captured by value so the lambdas outlive this call. For the
// directory and the symbolic link the open itself fails, which is why their message is empty.
std::vector<NotPrivateCase> not_private_cases(const fs::path& dir) {
  const auto private_file = [](const fs::path& p) {
    testing::write_text(p.string(), "");
    ::chmod(p.c_str(), 0600);
  };
  return {
      {"mode 0644", [=](const fs::path& p) { private_file(p); ::chmod(p.c_str(), 0644); }, kNotPrivate},
      {"mode 0640", [=](const fs::path& p) { private_file(p); ::chmod(p.c_str(), 0640); }, kNotPrivate},
      {"a second hard link",
       [=](const fs::path& p) { private_file(p); fs::create_hard_link(p, dir / "second-link"); }, kNotPrivate},
      {"another owner",
       [=](const fs::path& p) { private_file(p); ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, kNotPrivate},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); ::chmod(p.c_str(), 0600); }, ""},
      {"a symbolic link",
       [=](const fs::path& p) { private_file(dir / "target"); fs::create_symlink(dir / "target", p); }, ""},
  };
}

TEST_F(HandoverStore, LockRefusesFilesThatAreNotPrivateAndChangesNothing) {
  put(record(ReplacementReady));
  const std::string before = stored_bytes();
  for (const auto& c : not_private_cases(dir_.path())) {
    SCOPED_TRACE(c.name);
    // chown to another uid needs root, so that case is skipped for an ordinary user.
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
    // remove_all, because the previous case may have left a directory at the lock's name.
    fs::remove_all(lock_path());
    c.make(lock_path());
    struct stat st_before {};
    ASSERT_EQ(::lstat(lock_path().c_str(), &st_before), 0);

    auto lock = lock_handover_state(dir_.path());
    ASSERT_FALSE(lock);
    // An empty message means the open step failed. Otherwise the privacy check ran and produced a
    // Storage error with the exact text.
    if (c.message.empty()) {
      EXPECT_EQ(lock.error().to_string().rfind("open handover state lock: ", 0), 0u) << lock.error().to_string();
    } else {
      EXPECT_EQ(lock.error().kind(), HandoverError::Kind::Storage);
      EXPECT_EQ(lock.error().to_string(), c.message);
    }
    // Neither the advances nor the lock file change.
    EXPECT_FALSE(advance_old_handover_locked(old_, DrainAuthorized, 0));
    EXPECT_FALSE(open_replacement_handover_state(DrainAuthorized));
    struct stat st_after {};
    ASSERT_EQ(::lstat(lock_path().c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_mode, st_before.st_mode);
    EXPECT_EQ(st_after.st_uid, st_before.st_uid);
    EXPECT_EQ(st_after.st_nlink, st_before.st_nlink);
    EXPECT_EQ(stored_bytes(), before);
    // Clears the extra names some makers create, so the next case starts with only the lock and
    // the record.
    fs::remove(dir_.path() / "second-link");
    fs::remove(dir_.path() / "target");
  }
}

TEST_F(HandoverStore, AdvancesRefuseRecordsThatAreNotPrivateAndChangeNothing) {
  for (const auto& c : not_private_cases(dir_.path())) {
    // A directory cannot be filled with record bytes below, so that case is left to the lock test.
    if (std::string_view(c.name) == "a directory") continue;
    if (std::string_view(c.name) == "another owner" && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(record_path());
    c.make(record_path());
    // Give the planted file (or the link's target) a valid record.
    const fs::path holder = fs::is_symlink(record_path()) ? fs::read_symlink(record_path()) : record_path();
    ::chmod(holder.c_str(), 0600);
    testing::write_text(holder.string(), *encode_handover_record(record(ReplacementReady)));
    // The chmod to 0600 above also undid the mode set by make, so the two mode cases have their
    // failing mode put back here.
    if (std::string_view(c.name) == "mode 0644") ::chmod(holder.c_str(), 0644);
    if (std::string_view(c.name) == "mode 0640") ::chmod(holder.c_str(), 0640);
    const std::string before = testing::read_text(holder.string());
    struct stat st_before {};
    ASSERT_EQ(::lstat(record_path().c_str(), &st_before), 0);

    auto checked = open_private_handover_file(record_path());
    ASSERT_FALSE(checked);
    if (c.message.empty()) {
      EXPECT_EQ(checked.error().to_string().rfind("open handover record: ", 0), 0u);
    } else {
      EXPECT_EQ(checked.error().to_string(), c.message);
    }
    EXPECT_FALSE(advance_old_handover_locked(old_, DrainAuthorized, 0));
    EXPECT_FALSE(open_replacement_handover_state(DrainAuthorized));
    EXPECT_EQ(testing::read_text(holder.string()), before);
    struct stat st_after {};
    ASSERT_EQ(::lstat(record_path().c_str(), &st_after), 0);
    // An unchanged inode shows no rename replaced the refused file.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(st_after.st_mode, st_before.st_mode);
    fs::remove(dir_.path() / "second-link");
    fs::remove(dir_.path() / "target");
  }
}

TEST_F(HandoverStore, LockFileIsCreatedPrivateWhateverTheUmask) {
  // Umask 0277 strips owner write and every group and other bit. The lock still ending up 0600
  // shows the store sets the mode explicitly.
  const mode_t old_umask = ::umask(0277);
  auto lock = lock_handover_state(dir_.path());
  ::umask(old_umask);
  ASSERT_TRUE(lock) << lock.error().to_string();
  EXPECT_EQ(mode_of(lock_path()), 0600u);
  EXPECT_EQ(fs::file_size(lock_path()), 0u);
}

TEST_F(HandoverStore, LockExcludesOtherHoldersUntilReleased) {
  auto lock = lock_handover_state(dir_.path());
  ASSERT_TRUE(lock);
  // The lock is moved into a unique_ptr so reset() can release it at a chosen moment while the
  // waiter thread blocks.
  auto held = std::make_unique<HandoverStateLock>(std::move(*lock));
  // Opens a separate descriptor. flock locks belong to the open file description, so a second open
  // conflicts even within this process.
  const auto try_lock = [&] {
    UniqueFd fd(::open(lock_path().c_str(), O_RDWR | O_CLOEXEC));
    return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  };
  EXPECT_FALSE(try_lock());
  // A second taker in this process waits until the first lets go.
  std::atomic<bool> taken{false};
  // lock_handover_state blocks here. Its result is destroyed when the thread ends, releasing the
  // lock again before try_lock is retried.
  std::thread waiter([&] {
    auto second = lock_handover_state(dir_.path());
    taken = second.has_value();
  });
  // Not taken while the kernel holds it as a blocked request on the lock.
  while (!taken.load() && !flock_waiter_on(lock_path())) std::this_thread::yield();
  EXPECT_FALSE(taken.load());
  held.reset();
  waiter.join();
  EXPECT_TRUE(taken.load());
  EXPECT_TRUE(try_lock());
}

TEST_F(HandoverStore, OldGenerationAdvances) {
  put(record(DrainAuthorized));
  // Five active streams are recorded along with the state. Draining to Draining is then accepted
  // to lower the count to 2.
  ASSERT_TRUE(advance_old_handover_locked(old_, Draining, 5));
  EXPECT_EQ(stored().state, Draining);
  EXPECT_EQ(stored().active_streams, 5u);
  ASSERT_TRUE(advance_old_handover_locked(old_, Draining, 2));
  EXPECT_EQ(stored().active_streams, 2u);
  ASSERT_TRUE(advance_old_handover_locked(old_, Committing, 0));
  EXPECT_EQ(stored().state, Committing);
  EXPECT_EQ(mode_of(record_path()), 0600u);

  // Committing cannot move back to draining, and the error names both states.
  auto back = advance_old_handover_locked(old_, Draining, 1);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().to_string(), "handover state committing cannot transition to draining");

  // After an operator abort only old_resumed is accepted.
  put(record(AbortRequested));
  const std::string aborted = stored_bytes();
  // While an abort is requested, every target other than old_resumed, AbortRequested itself
  // included, fails with OperatorAborted and leaves the bytes untouched.
  for (const auto target : {Draining, Committing, AbortRequested, Complete}) {
    auto refused = advance_old_handover_locked(old_, target, 3);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), HandoverError::Kind::OperatorAborted);
    EXPECT_EQ(refused.error().to_string(), "worker handover was aborted by the operator");
    EXPECT_EQ(stored_bytes(), aborted);
  }
  ASSERT_TRUE(advance_old_handover_locked(old_, OldResumed, 0));
  EXPECT_EQ(stored().state, OldResumed);

  // A record of another generation or token is never touched.
  for (const auto& [generation, token] : {std::pair{"gen-2", "tok-1"}, std::pair{"gen-1", "tok-2"}}) {
    HandoverRecord foreign = record(DrainAuthorized);
    foreign.generation = generation;
    foreign.token = token;
    put(foreign);
    const std::string before = stored_bytes();
    auto refused = advance_old_handover_locked(old_, Draining, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "handover record no longer belongs to the old generation");
    EXPECT_EQ(stored_bytes(), before);
  }

  OldHandover bare = old_;
  // A bare file name fails with the same no-parent error persist reports.
  bare.record_path = "worker-handover.json";
  EXPECT_EQ(advance_old_handover_locked(bare, Draining, 0).error().to_string(), "handover record has no parent");
}

TEST_F(HandoverStore, ReplacementAdvances) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The replacement identifies itself by pid and process start ticks, so a reused pid would not
  // match.
  const auto ticks = *read_process_start_ticks(pid);
  put(record(Prepared));
  testing::write_text((dir_.path() / kHandoverClaimFile).string(), "claim");
  {
    // The braces release the state lock before the later calls; a second holder in this process
    // would wait on it, as the exclusion test shows.
    auto lock = lock_handover_state(dir_.path());
    ASSERT_TRUE(lock);
    ASSERT_TRUE(advance_replacement_handover(dir_.path(), *read_handover_env(), Claimed));
  }
  HandoverRecord r = stored();
  EXPECT_EQ(r.state, Claimed);
  EXPECT_EQ(r.replacement_pid, pid);
  EXPECT_EQ(r.replacement_start_ticks, ticks);
  EXPECT_EQ(r.token, "tok-1");

  // DrainAuthorized appears twice: repeating the current state is accepted. The claim file
  // survives every step until Complete.
  for (const auto target : {ReplacementReady, DrainAuthorized, DrainAuthorized}) {
    ASSERT_TRUE(open_replacement_handover_state(target));
    EXPECT_EQ(stored().state, target);
  }
  EXPECT_TRUE(fs::exists(dir_.path() / kHandoverClaimFile));
  // Completing clears the token and expiry, keeps created_at_ms, and deletes the claim file.
  ASSERT_TRUE(open_replacement_handover_state(Complete));
  r = stored();
  EXPECT_EQ(r.state, Complete);
  EXPECT_EQ(r.token, "");
  EXPECT_EQ(r.expires_at_ms, 0);
  EXPECT_EQ(r.created_at_ms, 1000);
  EXPECT_FALSE(fs::exists(dir_.path() / kHandoverClaimFile));

  // Complete is final; the token is gone, so the record no longer matches.
  auto again = open_replacement_handover_state(Complete);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "handover record no longer belongs to this replacement");

  put(record(Claimed));
  // Going from claimed straight to drain_authorized skips replacement_ready and is refused,
  // leaving the record as it was.
  auto skip = open_replacement_handover_state(DrainAuthorized);
  ASSERT_FALSE(skip);
  EXPECT_EQ(skip.error().to_string(), "handover state claimed cannot transition to drain_authorized");
  EXPECT_EQ(stored(), record(Claimed));

  // Without a token in the environment this process is not a replacement at all, and the call
  // fails before touching the record.
  env_.unset("MRVN_HANDOVER_TOKEN");
  auto not_replacement = open_replacement_handover_state(ReplacementReady);
  ASSERT_FALSE(not_replacement);
  EXPECT_EQ(not_replacement.error().to_string(), "this worker is not a handover replacement");
}

TEST_F(HandoverStore, RemoveAbortedRecordOnlyForItsOwnGeneration) {
  HandoverFlags flags;
  const auto raise = [&] {
    flags.set_handover_in_progress(true);
    flags.set_health_yield_requested(true);
  };
  const fs::path claim = dir_.path() / kHandoverClaimFile;

  HandoverRecord foreign = record(OldResumed);
  foreign.generation = "gen-2";
  HandoverRecord other_pid = record(OldResumed);
  other_pid.old_pid += 1;
  // A record of another generation, or naming a different old pid, is kept together with the claim
  // file, yet both flags are still cleared.
  for (const auto& r : {foreign, other_pid}) {
    put(r);
    testing::write_text(claim.string(), "claim");
    raise();
    remove_aborted_handover_record(old_, flags);
    EXPECT_TRUE(fs::exists(record_path()));
    EXPECT_TRUE(fs::exists(claim));
    EXPECT_FALSE(flags.handover_in_progress());
    EXPECT_FALSE(flags.health_yield_requested());
  }

  // The own generation's record is removed with its claim, whatever its state: this one is
  // Draining, not aborted.
  put(record(Draining));
  raise();
  remove_aborted_handover_record(old_, flags);
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(claim));
  EXPECT_FALSE(flags.handover_in_progress());
  EXPECT_FALSE(flags.health_yield_requested());

  // Nothing to remove: the flags are still cleared.
  raise();
  remove_aborted_handover_record(old_, flags);
  EXPECT_FALSE(flags.handover_in_progress());
}

TEST(HandoverEnvironment, ReadsTrimmedTextsAndExactNumbers) {
  struct Case {
    const char* name;
    const char* variable;
    std::optional<std::string> value;
    bool present;
  };
  // Each case overrides one variable of an otherwise valid environment; a nullopt value unsets it.
  // Texts are trimmed, but numbers must be bare digits, nonzero and in range. The baseline pid
  // 4294967295 is the largest u32 and is accepted, while 4294967296 and port 65536 are refused.
  const std::vector<Case> cases = {
      {"all valid", "MRVN_HANDOVER_TOKEN", "tok", true},
      {"blank-only token", "MRVN_HANDOVER_TOKEN", " \t ", false},
      {"unset token", "MRVN_HANDOVER_TOKEN", std::nullopt, false},
      {"port with a leading blank", "MRVN_HANDOVER_GATEWAY_PORT", " 8302", false},
      {"port 0", "MRVN_HANDOVER_GATEWAY_PORT", "0", false},
      {"port above u16", "MRVN_HANDOVER_GATEWAY_PORT", "65536", false},
      {"pid with a trailing blank", "MRVN_HANDOVER_OLD_PID", "4242 ", false},
      {"pid 0", "MRVN_HANDOVER_OLD_PID", "0", false},
      {"pid above u32", "MRVN_HANDOVER_OLD_PID", "4294967296", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env;
    env.set("MRVN_HANDOVER_GENERATION", "\t gen-9 \n");
    env.set("MRVN_HANDOVER_TOKEN", "tok");
    env.set("MRVN_HANDOVER_GATEWAY_PORT", "8302");
    env.set("MRVN_HANDOVER_OLD_PID", "4294967295");
    env.set(c.variable, c.value);
    const auto read = read_handover_env();
    ASSERT_EQ(read.has_value(), c.present);
    if (read) {
      EXPECT_EQ(read->generation, "gen-9");
      EXPECT_EQ(read->gateway_port, 8302);
      EXPECT_EQ(read->old_pid, 4294967295u);
    }
  }
}

TEST(HandoverFlagsState, AbortFlagsKeepTheirValues) {
  HandoverFlags flags;
  EXPECT_FALSE(flags.replacement_aborted());
  EXPECT_FALSE(flags.finalized_abort());
  flags.set_replacement_aborted();
  EXPECT_TRUE(flags.replacement_aborted());
  // The second set_finalized_abort replaces the first. The last value wins, including a missing
  // replacement identity.
  flags.set_finalized_abort({"gen-1", ProcessIdentity{7, 9}});
  flags.set_finalized_abort({"gen-2", std::nullopt});
  const auto last = flags.finalized_abort();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->generation, "gen-2");
  EXPECT_FALSE(last->replacement);
}

TEST_F(HandoverStore, PollDeadline) {
  using std::chrono::milliseconds;
  rt::ManualClock clock;
  const rt::TimePoint start = clock.now();
  const rt::TimePoint deadline = start + std::chrono::seconds(10);
  // The next poll is the earlier of now plus the interval and the deadline. A zero interval is
  // raised to 1ms.
  EXPECT_EQ(next_poll_deadline(clock, milliseconds(250), deadline), start + milliseconds(250));
  const rt::TimePoint near = start + milliseconds(20);
  EXPECT_EQ(next_poll_deadline(clock, std::chrono::seconds(1), near), near);
  EXPECT_EQ(next_poll_deadline(clock, milliseconds(0), deadline), start + milliseconds(1));
  // Counted from the clock's now, never past the deadline.
  clock.advance(milliseconds(9700));
  // At 9700ms, 9700 + 250 = 9950, which is before the 10000ms deadline. At 9900ms, 9900 + 250 =
  // 10150 is past it, so the deadline itself comes back.
  EXPECT_EQ(next_poll_deadline(clock, milliseconds(250), deadline), start + milliseconds(9950));
  clock.advance(milliseconds(200));
  EXPECT_EQ(next_poll_deadline(clock, milliseconds(250), deadline), deadline);
}

// A writer killed at any point leaves the old record or the new one, never
// a mix or a torn file.
TEST_F(HandoverStore, PersistIsOldOrNewAfterKill) {
  HandoverRecord a = record(DrainAuthorized);
  // 300 KiB payloads make each write long enough for a kill to land mid-write.
  a.expected_artifact_sha256 = std::string(300 * 1024, 'a');
  HandoverRecord b = record(Draining);
  b.expected_artifact_sha256 = std::string(300 * 1024, 'b');
  put(a);
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child alternates b and a forever and never returns; only SIGKILL ends it.
      for (int i = 0;; ++i) (void)persist_handover_record(record_path(), i % 2 ? a : b);
    }
    // The wait grows by 1.5ms each round, from 0.5ms to 29ms in round 19, so kills land at
    // different points of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 1500 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto r = read_handover_record(record_path());
    ASSERT_TRUE(r) << "round " << round << ": a torn record";
    EXPECT_TRUE(*r == a || *r == b) << "round " << round;
    EXPECT_EQ(mode_of(record_path()), 0600u);
  }
}

// A creator killed at any point leaves no record or the whole one.
TEST_F(HandoverStore, CreateIsNothingOrAllAfterKill) {
  HandoverRecord big = record(Prepared);
  big.expected_artifact_sha256 = std::string(300 * 1024, 'c');
  for (int round = 0; round < 12; ++round) {
    fs::remove(record_path());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Creating and unlinking in a loop means the kill finds either no record, which skips the
      // round, or one that must be whole and private.
      for (;;) {
        (void)create_handover_record(record_path(), big);
        ::unlink(record_path().c_str());
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 1500 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!fs::exists(record_path())) continue;
    auto r = read_handover_record(record_path());
    ASSERT_TRUE(r) << "round " << round << ": a torn record";
    EXPECT_EQ(*r, big);
    EXPECT_TRUE(open_private_handover_file(record_path()));
  }
}

}  // namespace
}  // namespace mrvn::handover
