// The import staging place and the resumable copy of selected files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <utility>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "../cache/child_process.hpp"
#include "module/ws_message.hpp"
#include "modules/cache/layout.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
#include "modules/staging/chunked/digest.hpp"
#include "runtime/channel.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;
namespace child = cache::test;

// One mebibyte: interrupted copies in these tests leave their staged files at whole multiples of
// it, so it is the copy chunk as the tests observe it.
constexpr std::uint64_t kMiB = 1048576;

// Gives deterministic bytes that do not repeat every 26: the letter is ('a' + (7i + i/4093) mod
// 26), so byte 1 is 'h' and the i/4093 term shifts the cycle every 4093 bytes. A chunk written at
// the wrong offset then shows up in a comparison with the source.
std::string pattern(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return out;
}

// Records the file as an import listing would: its size, device and inode at this moment. The
// staging code later compares a source against these to tell whether it is still the listed file.
// A failed stat is reported as a test failure, but a file with zeroed fields is still returned.
SnapshotFile listed(const fs::path& source, std::string relative) {
  struct stat st {};
  EXPECT_EQ(::stat(source.c_str(), &st), 0) << source;
  SnapshotFile file;
  file.relative_path = std::move(relative);
  file.source_path = source;
  file.size_bytes = static_cast<std::uint64_t>(st.st_size);
  file.device = st.st_dev;
  file.inode = st.st_ino;
  return file;
}

// Hex SHA-256 of the bytes, passed to copy_one as the planned digest a finished copy must match.
std::string sha256_of(const std::string& bytes) {
  staging::Digest digest(staging::Digest::Kind::Sha256);
  digest.update(bytes);
  return digest.finish_hex();
}

// Reservations are counted per device, so this is the key for reserved_on.
std::uint64_t device_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_dev;
}

// What the selected-files source of a transfer runs before its
// publication: the preparation, a reservation of what it needs on the
// place's filesystem, and the fill.
ImportResult<void> stage_files(const std::vector<SnapshotFile>& files, const fs::path& staging, ImportMode mode,
                               const ImportStopCheck& check, const arrival::ActivityHandle& activity,
                               const cache::DiskReservationsPtr& reservations) {
  // Preparation sets up the place and yields the byte count the fill will need. That count is
  // reserved on the place's filesystem before any byte is written, so the fill runs under a
  // reservation of exactly that size.
  auto need = prepare_selected_staging(files, staging, mode, activity);
  if (!need) return std::unexpected(need.error());
  auto reservation = cache::reserve_disk_space(reservations, staging, *need);
  // A reservation failure has its own error type; only its text is carried into the import error.
  if (!reservation) return std::unexpected(ImportError::message(reservation.error().to_string()));
  return fill_selected_staging(files, staging, mode, *need, check, activity, *reservation);
}

// A cancel check that fails from its `stop_at`-th call on (the copies of
// several files call it at once).
struct CountingCheck {
  // Atomic because the copies of several files call the check at once.
  std::atomic<int> calls = 0;
  // Negative means never stop.
  int stop_at = -1;
  ImportStopCheck check() {
    return [this]() -> std::optional<ImportStop> {
      // The pre-increment makes calls 1-based: with stop_at 4, calls 1 to 3 pass, and call 4 and
      // every later call report a cancel.
      const int call = ++calls;
      if (stop_at >= 0 && call >= stop_at) return ImportStop::cancelled();
      return std::nullopt;
    };
  }
};

// Each test works in its own temporary directory, with a source tree under src and a hub under
// hub. Activity reports go to a channel the test can drain.
class ImportStagingTest : public ::testing::Test {
 protected:
  // The activity is started with a module context whose sender is this channel's, so every report
  // the staging code makes can be read back from channel_.receiver.
  ImportStagingTest()
      : channel_(rt::make_channel<module::WsMessage>(64)),
        activity_(arrival::start_model_activity(module::ModuleContext{"node", {}, {}, {}, {}, channel_.sender, nullptr, {},
                                                                      rt::process_clock()},
                                                "op-1", "/src")) {
    fs::create_directories(src());
    fs::create_directories(hub());
  }
  fs::path src() const { return dir_.path() / "src"; }
  fs::path hub() const { return dir_.path() / "hub"; }
  // The name import_staging_path gives to target models--o--m with id R: a hidden sibling of the
  // target, as the naming test shows for models--org--name and abc.
  fs::path place() const { return hub() / ".models--o--m.mrvn-import-R"; }
  fs::path write_source(const std::string& relative, const std::string& bytes) {
    const fs::path path = src() / relative;
    fs::create_directories(path.parent_path());
    write_text(path.string(), bytes);
    return path;
  }
  // Runs the whole selected-files staging into place(), by default with a check that never stops
  // it.
  ImportResult<void> stage(const std::vector<SnapshotFile>& files, ImportMode mode,
                           const ImportStopCheck& check = never_stop()) {
    return stage_files(files, place(), mode, check, activity_, reservations_);
  }
  // Copies one file outside the staging flow. A zero-byte reservation on the test directory is
  // enough here, and the planned size is given twice in the ResumableCopy, around the phase label.
  ImportResult<void> copy_one(const SnapshotFile& file, const fs::path& dest, std::uint64_t planned,
                              std::optional<std::string> sha = std::nullopt,
                              const ImportStopCheck& check = never_stop()) {
    auto reservation = cache::reserve_disk_space(reservations_, dir_.path(), 0);
    EXPECT_TRUE(reservation);
    ResumableCopy copy{dest, planned, "copying", planned, std::move(sha)};
    return resumable_copy_file(file, copy, check, activity_, *reservation);
  }

  testing::TempDir dir_;
  rt::Channel<module::WsMessage> channel_;
  arrival::ActivityHandle activity_;
  // Shared by stage and copy_one so tests can check that reservations are handed back.
  cache::DiskReservationsPtr reservations_ = std::make_shared<cache::DiskReservations>();
};

TEST_F(ImportStagingTest, NamesOfThePlaceAndItsIdentityFile) {
  EXPECT_EQ(*import_staging_path(hub() / "models--org--name", "abc"), hub() / ".models--org--name.mrvn-import-abc");
  EXPECT_EQ(*import_staging_identity_path(place()), hub() / ".models--o--m.mrvn-import-R.identity");
  // A byte that is not valid UTF-8 in the target name is refused before any path is made.
  EXPECT_EQ(import_staging_path(hub() / "bad\xff", "abc").error().text(), "model target name is not valid UTF-8");
  // "/" has no file name to derive a place from and gets the same error text.
  EXPECT_EQ(import_staging_path("/", "abc").error().text(), "model target name is not valid UTF-8");
  EXPECT_EQ(import_staging_identity_path(hub() / ".x\xfe").error().text(), "import staging name is not valid UTF-8");
  // The hub watcher leaves both alone as the worker's own.
  const auto named = import_staging_path(hub() / "models--org--name", std::string(40, 'a'));
  // Both the place and its identity file must be recognised as import staging names, or the hub
  // watcher would treat them as hub entries.
  EXPECT_TRUE(cache::is_import_staging_name(named->filename().native()));
  EXPECT_TRUE(cache::is_import_staging_name(import_staging_identity_path(*named)->filename().native()));
}

// A staging place may hold a user's moved tree: its reset removes links
// in it, and the place itself as a link, never what they lead to.
TEST_F(ImportStagingTest, AResetNeverFollowsALinkOutOfThePlace) {
  // The file behind every link: it must keep its content through each reset.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "inner");
  write_text((outside / "inner" / "keep").string(), "k");
  const fs::path identity = *import_staging_identity_path(place());
  // Each case plants a different kind of link. The cases run in order on the same path, which
  // works because each reset removes the place entirely.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"links inside",
       [&] {
         fs::create_directories(place() / "snapshots" / "R");
         fs::create_directory_symlink(outside, place() / "blobs");
         fs::create_directory_symlink(outside / "inner", place() / "snapshots" / "R" / "sub");
       }},
      {"the place a link", [&] { fs::create_directory_symlink(outside, place()); }},
      {"the identity a link", [&] { fs::create_symlink(outside / "inner" / "keep", identity); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    make();
    auto reset = reset_import_staging(place());
    ASSERT_TRUE(reset) << reset.error().text();
    // symlink_status, so a leftover link, even a dangling one, counts as still existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(place())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(identity)));
    EXPECT_EQ(read_text((outside / "inner" / "keep").string()), "k");
  }
}

// Preparation keeps what a place holds only when the place is a real directory and its identity
// file is a real file reading the selected-files identity. Any other place is emptied and made
// again.
TEST_F(ImportStagingTest, PreparationKeepsOnlyARealPlaceWithTheSameIdentity) {
  const fs::path identity = *import_staging_identity_path(place());
  const fs::path elsewhere = dir_.path() / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"identity with a line end", [&] { write_text(identity.string(), "selected-files-v1\n"); }, true},
      {"another identity", [&] { write_text(identity.string(), "selected-files-v2"); }, false},
      {"no identity file", [&] { fs::remove(identity); }, false},
      {"identity is a link",
       [&] {
         write_text((dir_.path() / "id").string(), "selected-files-v1");
         fs::remove(identity);
         fs::create_symlink(dir_.path() / "id", identity);
       },
       false},
      {"place is a link to a directory",
       [&] {
         write_text(identity.string(), "selected-files-v1");
         fs::create_directories(elsewhere);
         write_text((elsewhere / "keep").string(), "x");
         // The real place is moved aside rather than deleted, so the link that takes its name is
         // what preparation meets.
         fs::rename(place(), dir_.path() / "aside");
         fs::create_directory_symlink(elsewhere, place());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all on a link removes only the link, so elsewhere survives for the final check.
    fs::remove_all(place());
    fs::remove_all(dir_.path() / "aside");
    fs::create_directories(place());
    write_text((place() / "partial").string(), "abc");
    c.arrange();
    // Per the assertion on identity below, kSelectedFilesIdentity writes the text
    // "selected-files-v1".
    ASSERT_TRUE(prepare_import_staging(place(), kSelectedFilesIdentity));
    EXPECT_EQ(fs::exists(place() / "partial"), c.kept);
    // After preparation the place and identity are real entries in every case.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(place())));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(identity)));
    // Even the kept case with a line end ends without it, so the identity file is rewritten each
    // time.
    EXPECT_EQ(read_text(identity.string()), "selected-files-v1");
  }
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));  // a link's target is never touched
  EXPECT_TRUE(fs::exists(dir_.path() / "id"));
}

TEST_F(ImportStagingTest, ParentDirectoriesAreRealAndPlainNamesOnly) {
  const fs::path root = dir_.path() / "root";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root);
  // A link stands where the first parent directory goes.
  fs::create_directory_symlink(outside, root / "a");
  ASSERT_TRUE(create_import_parent_directories(root, "a/b/file.bin"));
  // The link was replaced by a real directory, and nothing was created through it in outside.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "a")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "a" / "b")));
  EXPECT_TRUE(fs::is_empty(outside));
  // A name with no parent succeeds with nothing to create.
  ASSERT_TRUE(create_import_parent_directories(root, "single.bin"));
  // Any "." or ".." component is refused rather than resolved.
  for (const char* bad : {"a/../b/f", "./f/g", "a/./f"}) {
    SCOPED_TRACE(bad);
    auto made = create_import_parent_directories(root, bad);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text(), "private import path is no longer canonical");
  }
}

TEST_F(ImportStagingTest, MeasuringTellsFilesInsideFromLinksAndOthers) {
  fs::create_directories(place() / "sub");
  write_text((place() / "sub" / "f").string(), "12345");
  write_text((dir_.path() / "out").string(), "123");
  fs::create_symlink(dir_.path() / "out", place() / "link");
  fs::create_directory_symlink(dir_.path(), place() / "dirlink");
  // Inside only for a regular file reached without passing a link within the place.
  EXPECT_TRUE(measure_staged_file(place(), "sub/f").inside);
  EXPECT_EQ(measure_staged_file(place(), "sub/f").size, 5u);
  EXPECT_FALSE(measure_staged_file(place(), "link").inside);  // a link is not a staged file
  // Through a directory link the file is not inside, yet its size is still reported: 3, the size
  // of the target.
  EXPECT_FALSE(measure_staged_file(place(), "dirlink/out").inside);
  EXPECT_EQ(measure_staged_file(place(), "dirlink/out").size, 3u);
  EXPECT_FALSE(measure_staged_file(place(), "missing").inside);
  // A place that does not exist measures nothing inside.
  EXPECT_FALSE(measure_staged_file(dir_.path() / "nowhere", "sub/f").inside);
}

TEST_F(ImportStagingTest, AnInterruptedCopyIsResumedWritingOnlyTheMissingBytes) {
  // Three chunks for the big file, one partial chunk for the small one.
  const std::string big = pattern(3 * kMiB);
  const std::string small = pattern(1000);
  const std::vector<SnapshotFile> files = {listed(write_source("w/model.bin", big), "w/model.bin"),
                                                 listed(write_source("config.json", small), "config.json")};
  const fs::path big_staged = place() / "w" / "model.bin";
  const fs::path small_staged = place() / "config.json";
  // A missing staged file counts as zero bytes left.
  const auto staged_size = [](const fs::path& path) -> std::uint64_t {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
  };
  // Cancelled once the copies (which run side by side) have made four
  // checks: what they left are whole chunks.
  CountingCheck counting;
  // Four checks across both files cut the copy short midway.
  counting.stop_at = 4;
  auto first = stage(files, ImportMode::Copy, counting.check());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is_cancelled());
  const std::uint64_t big_left = staged_size(big_staged);
  const std::uint64_t small_left = staged_size(small_staged);
  // What the cancel left of the big file is whole chunks and not the whole file.
  ASSERT_EQ(big_left % kMiB, 0u);
  ASSERT_LT(big_left, big.size());
  // The small file is a single chunk, so it is either untouched or complete.
  ASSERT_TRUE(small_left == 0 || small_left == small.size());
  EXPECT_EQ(reservations_->reserved_on(device_of(place())), 0u);  // given back when the copy ended

  // Mark the staged prefixes: a retry that wrote them again would undo this.
  for (const auto& [path, left] : {std::pair{big_staged, big_left}, std::pair{small_staged, small_left}}) {
    // A file with nothing left would be copied from scratch, so there is no prefix to mark.
    if (left == 0) continue;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.put('#');
  }
  CountingCheck retry;
  ASSERT_TRUE(stage(files, ImportMode::Copy, retry.check()));
  for (const auto& [path, bytes, left] :
       {std::tuple{big_staged, big, big_left}, std::tuple{small_staged, small, small_left}}) {
    SCOPED_TRACE(path);
    const std::string staged = read_text(path.string());
    ASSERT_EQ(staged.size(), bytes.size());
    // A '#' still first means the retry kept the prefix rather than copying it again. A file with
    // nothing left starts with the source's own byte.
    EXPECT_EQ(staged[0], left == 0 ? bytes[0] : '#');
    EXPECT_EQ(staged.substr(1), bytes.substr(1));
  }
  EXPECT_EQ(read_text((*import_staging_identity_path(place())).string()), "selected-files-v1");
  // Only the missing chunks were copied: 3 checks each, and one before
  // each file and one after each file that had bytes missing.
  const auto checks_of = [](std::uint64_t size, std::uint64_t left) {
    const std::uint64_t chunks = (size - left + kMiB - 1) / kMiB;
    return static_cast<int>(1 + (chunks > 0 ? 1 + 3 * chunks : 0));
  };
  EXPECT_EQ(retry.calls.load(), checks_of(big.size(), big_left) + checks_of(small.size(), small_left));
}

TEST_F(ImportStagingTest, WhatStandsAtTheDestinationIsReplacedWhenItCannotBeAPrefix) {
  const std::string bytes = pattern(5000);
  const SnapshotFile file = listed(write_source("f.bin", bytes), "f.bin");
  const fs::path dest = dir_.path() / "dest";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"longer than planned", [&] { write_text(dest.string(), bytes + "tail"); }},
      {"a directory",
       [&] {
         fs::create_directories(dest / "inner");
         write_text((dest / "inner" / "x").string(), "x");
       }},
      {"a link", [&] { fs::create_symlink(file.source_path, dest); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all clears whatever the previous case left, a file or a directory.
    fs::remove_all(dest);
    c.arrange();
    ASSERT_TRUE(copy_one(file, dest, bytes.size()));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
    EXPECT_EQ(read_text(dest.string()), bytes);
  }
  EXPECT_EQ(read_text(file.source_path.string()), bytes);
}

// A copy belongs to the worker and is readable by its group or by others
// only where its source was; a part an earlier attempt left readable by all
// ends as the source allows.
TEST_F(ImportStagingTest, ACopyNeverOpensWhatItsSourceKeptClosed) {
  // chown to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  // The test's own directory is private: open the way to the sources.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(src().c_str(), 0755), 0);
  // An owner id other than the worker's, so the source is not the worker's file.
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    mode_t file_mode;
    uid_t owner;
    mode_t dir_mode;  // of the directory holding the file
    mode_t expected;
  };
  // Expected modes follow 0600 | (source mode & 0044): owner read and write are kept, and only the
  // group and others read bits are taken from the source. For example, 0666 gives 0644 and 0755
  // gives 0644.
  const std::vector<Case> cases = {
      {"another user's private file", 0600, kOther, 0755, 0600},
      {"readable by its group only", 0640, kOther, 0755, 0640},
      {"readable by all", 0644, kOther, 0755, 0644},
      {"readable by all, writable by all", 0666, kOther, 0755, 0644},
      {"readable by others only", 0604, kOther, 0755, 0604},
      {"executable and readable by all", 0755, 0, 0755, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = write_source(std::string(c.name) + "/f.bin", "weights");
    ASSERT_EQ(::chown(source.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(source.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(source.parent_path().c_str(), c.dir_mode), 0);
    const fs::path dest = dir_.path() / (std::string(c.name) + ".copy");
    // A part left by an earlier attempt, readable by all.
    write_text(dest.string(), "wei");
    ASSERT_EQ(::chmod(dest.c_str(), 0644), 0);
    ASSERT_TRUE(copy_one(listed(source, "f.bin"), dest, 7));
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    // The copy belongs to the worker even where the source belonged to another user.
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(read_text(dest.string()), "weights");
  }
}

TEST_F(ImportStagingTest, ExpectedDigestOfACompleteFileAndOfAWrongOne) {
  const std::string bytes = pattern(2 * kMiB + 3);
  const SnapshotFile file = listed(write_source("f.bin", bytes), "f.bin");
  const fs::path dest = dir_.path() / "dest";
  ASSERT_TRUE(copy_one(file, dest, bytes.size()));
  const auto before = fs::last_write_time(dest);
  const std::string right = sha256_of(bytes);
  // With the right digest, a complete file is only hashed.
  ASSERT_TRUE(copy_one(file, dest, bytes.size(), right));
  EXPECT_EQ(fs::last_write_time(dest), before);  // complete and matching: not written

  // A digest of all zeros cannot match, so the copy is refused and its file removed.
  auto wrong = copy_one(file, dest, bytes.size(), std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "copied file " + dest.string() + " does not match its planned sha256");
  EXPECT_FALSE(fs::exists(dest));

  // A resumed prefix is hashed too.
  write_text(dest.string(), bytes.substr(0, kMiB + 5));
  ASSERT_TRUE(copy_one(file, dest, bytes.size(), right));
  EXPECT_EQ(read_text(dest.string()), bytes);
}

TEST_F(ImportStagingTest, SourcesThatAreNoLongerTheListedFileAreNeverRead) {
  const std::string bytes = pattern(4000);
  const fs::path dest = dir_.path() / "dest";
  const fs::path secret = dir_.path() / "secret";
  write_text(secret.string(), "secret bytes");

  // Shorter than listed: copied as far as it goes, then refused.
  SnapshotFile shorter = listed(write_source("short.bin", bytes), "short.bin");
  // Listed ten bytes longer than the file really is.
  shorter.size_bytes = bytes.size() + 10;
  auto copied = copy_one(shorter, dest, shorter.size_bytes);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "copy source " + shorter.source_path.string() + " ended before its planned size");
  // Bytes copied before the short end are kept.
  EXPECT_EQ(fs::file_size(dest), bytes.size());
  fs::remove(dest);

  struct Case {
    const char* name;
    std::function<void(SnapshotFile&)> change;
  };
  // Each change leaves the path in place but breaks its match with the listing: another inode, a
  // link, or a new size.
  const std::vector<Case> cases = {
      {"swapped for a link",
       [&](SnapshotFile& f) {
         fs::remove(f.source_path);
         fs::create_symlink(secret, f.source_path);
       }},
      {"replaced by another file",
       [&](SnapshotFile& f) {
         write_text((dir_.path() / "other").string(), bytes);
         fs::rename(dir_.path() / "other", f.source_path);
       }},
      {"grown", [&](SnapshotFile& f) { write_text(f.source_path.string(), bytes + "more"); }},
  };
  for (const Case& c : cases) {
    for (ImportMode mode : {ImportMode::Copy, ImportMode::Link}) {
      SCOPED_TRACE(std::string(c.name) + (mode == ImportMode::Copy ? " (copy)" : " (link)"));
      SnapshotFile file = listed(write_source("f.bin", bytes), "f.bin");
      c.change(file);
      auto staged = stage({file}, mode);
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error().text(), "copy source " + file.source_path.string() +
                                           " is no longer the file the import listed");
      // Nothing was staged under the file's name in either mode.
      EXPECT_FALSE(fs::exists(fs::symlink_status(place() / "f.bin")));
      // Removed so the next write_source makes a fresh file with a new identity.
      fs::remove(file.source_path);
    }
  }
}

TEST_F(ImportStagingTest, LinkModeLinksTheListedFilesIntoAFreshPlace) {
  const SnapshotFile a = listed(write_source("a/w.bin", pattern(100)), "a/w.bin");
  const SnapshotFile b = listed(write_source("c.json", pattern(10)), "c.json");
  fs::create_directories(place());
  write_text((place() / "stale").string(), "x");
  ASSERT_TRUE(stage({a, b}, ImportMode::Link));
  struct stat st {};
  ASSERT_EQ(::stat((place() / "a" / "w.bin").c_str(), &st), 0);
  // The same inode as the source shows a hard link, not a copy.
  EXPECT_EQ(st.st_ino, a.inode);
  // Link mode starts from an emptied place, so leftovers are gone.
  EXPECT_FALSE(fs::exists(place() / "stale"));

  // Move mode is refused for a selected-files transfer.
  auto moved = stage({a}, ImportMode::Move);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "partial move cannot stage selected files");
  SnapshotFile huge = a;
  // Sizes that overflow when summed are refused before any staging.
  huge.size_bytes = UINT64_MAX;
  EXPECT_EQ(stage({a, huge}, ImportMode::Copy).error().text(), "selected import size overflow");
}

// What stands in the place once it is prepared (a link where a directory
// goes, an entry at a file's name) is replaced; nothing is written through a
// link; a path that is not plain names is refused.
TEST_F(ImportStagingTest, LinkingReplacesWhatStandsInTheWay) {
  const SnapshotFile a = listed(write_source("a/w.bin", pattern(100)), "a/w.bin");
  const SnapshotFile b = listed(write_source("a/b/x.bin", pattern(20)), "a/b/x.bin");
  const SnapshotFile c = listed(write_source("c.json", pattern(10)), "c.json");
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  // Obstacles are planted after preparation, since preparation would clear them.
  auto need = prepare_selected_staging({a, b, c}, place(), ImportMode::Link, activity_);
  ASSERT_TRUE(need);
  // A link to outside stands where directory a goes.
  fs::create_directory_symlink(outside, place() / "a");
  // A directory stands at a file's name.
  fs::create_directories(place() / "c.json" / "d");
  auto reservation = cache::reserve_disk_space(reservations_, place(), 0);
  ASSERT_TRUE(reservation);
  // A need of zero bytes and a reservation of nothing are enough for linking here.
  auto linked = fill_selected_staging({a, b, c}, place(), ImportMode::Link, 0, never_stop(), activity_, *reservation);
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(place() / "a")));
  EXPECT_TRUE(fs::is_empty(outside));
  for (const SnapshotFile& file : {a, b, c}) {
    struct stat st {};
    // lstat, so the entry itself, not something behind a link, must carry the source's inode.
    ASSERT_EQ(::lstat((place() / file.relative_path).c_str(), &st), 0) << file.relative_path;
    EXPECT_EQ(st.st_ino, file.inode) << file.relative_path;
  }

  for (const char* bad : {"a/../b/f", "./f/g", "a/./f"}) {
    SCOPED_TRACE(bad);
    SnapshotFile odd = c;
    odd.relative_path = bad;
    auto refused = stage({odd}, ImportMode::Link);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "private import path is no longer canonical");
  }
}

TEST_F(ImportStagingTest, CancellingACopyEndsItWithinOneChunk) {
  const std::string big = pattern(4 * kMiB);
  const SnapshotFile file = listed(write_source("big.bin", big), "big.bin");
  const fs::path dest = dir_.path() / "dest";
  // Each stop point from the first check to the sixth.
  for (int stop_at = 1; stop_at <= 6; ++stop_at) {
    SCOPED_TRACE(stop_at);
    fs::remove(dest);
    CountingCheck counting;
    counting.stop_at = stop_at;
    auto copied = copy_one(file, dest, big.size(), std::nullopt, counting.check());
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), "Model folder import cancelled by the operator");
    // Three checks per chunk: before it, after the read, after the write.
    EXPECT_EQ(fs::file_size(dest), kMiB * static_cast<std::uint64_t>(stop_at / 3));
    // No check is made after the one that stopped the copy.
    EXPECT_EQ(counting.calls, stop_at);
  }
}

TEST_F(ImportStagingTest, APhaseRestartsTheCounterAndProgressEndsAtAStop) {
  // Drains reports from starting the activity, so the next one is the phase's.
  while (channel_.receiver.try_recv()) {
  }
  // Puts bytes into the counters so the phase has something to reset.
  arrival::report_activity_bytes(activity_, "before", 500, 1000);  // counted in the first second
  // A new phase sets both the total and the current window back to zero.
  report_activity_phase(activity_, "copying selected model files");
  {
    auto counters = activity_.counters->lock_ignoring_poison();
    EXPECT_EQ(counters->transferred, 0u);
    EXPECT_EQ(counters->window_bytes, 0u);
  }
  auto phase = channel_.receiver.try_recv();
  ASSERT_TRUE(phase.has_value());
  const json::Value activity = module::payload_of(*phase)["activity"];
  EXPECT_EQ(activity["detail"], "copying selected model files");
  // A phase report carries no byte count.
  EXPECT_FALSE(activity.contains("transferredBytes"));

  EXPECT_TRUE(report_import_progress(never_stop(), activity_, "copying", 10, 100));
  const ImportStopCheck cancelled = [] { return std::optional<ImportStop>(ImportStop::cancelled()); };
  const ImportStopCheck other = [] { return std::optional<ImportStop>(ImportStop::because("source vanished")); };
  // A cancel becomes a cancelled error.
  auto stopped = report_import_progress(cancelled, activity_, "copying", 0, 100);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_cancelled());
  // Any other stop ends with its own reason as the error text.
  auto ended = report_import_progress(other, activity_, "copying", 0, 100);
  ASSERT_FALSE(ended);
  EXPECT_FALSE(ended.error().is_cancelled());
  EXPECT_EQ(ended.error().text(), "source vanished");
}

// Each staging phase ends with a snapshot of its whole count, even when it
// took less than the second between throttled snapshots.
TEST_F(ImportStagingTest, EveryStagingPhaseEndsWithItsWholeCount) {
  // Both files together are 2 MiB + 17 bytes, the total each phase must report at its end.
  const SnapshotFile a = listed(write_source("a/w.bin", pattern(2 * kMiB + 7)), "a/w.bin");
  const SnapshotFile b = listed(write_source("c.json", pattern(10)), "c.json");
  for (const ImportMode mode : {ImportMode::Copy, ImportMode::Link}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // A fresh place per mode, so Link really links instead of keeping copies.
    fs::remove_all(place());
    while (channel_.receiver.try_recv()) {
    }
    ASSERT_TRUE(stage({a, b}, mode));
    std::optional<json::Value> last;
    while (auto message = channel_.receiver.try_recv()) last = module::payload_of(*message)["activity"];
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((*last)["detail"], mode == ImportMode::Copy ? "copying selected model files" : "linking selected model files");
    EXPECT_EQ((*last)["totalBytes"], 2 * kMiB + 17);
    EXPECT_EQ((*last)["transferredBytes"], 2 * kMiB + 17);
  }
}

// On a small filesystem of its own: a link across filesystems fails and
// never copies; a disk that fills while copying ends the copy.
TEST_F(ImportStagingTest, OnASmallFilesystemLinksFailAndTheReserveEndsTheCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  const fs::path mnt = dir_.path() / "small";
  const SnapshotFile file = listed(write_source("w.bin", pattern(6 * kMiB)), "w.bin");
  // In a child, so the private mount stays out of the test process.
  const auto status = child::run_in_child([&] {
    // A 120 MiB filesystem against a 6 MiB file.
    CHILD_CHECK(child::mount_private_tmpfs(mnt, "120m"));
    const fs::path staging_place = mnt / "hub" / ".models--o--m.mrvn-import-R";
    auto reservations = std::make_shared<cache::DiskReservations>();
    // A hard link cannot cross into another filesystem, and link mode never falls back to copying.
    auto linked = stage_files({file}, staging_place, ImportMode::Link, never_stop(), activity_, reservations);
    CHILD_CHECK(!linked);
    CHILD_CHECK(linked.error().text().starts_with("hardlink " + file.source_path.string() + " without fallback: "));
    CHILD_CHECK(!fs::exists(staging_place / "w.bin"));

    // Once the first chunk is in, something else takes 20 MiB.
    int calls = 0;
    // Call 1 is before the file and calls 2 to 4 cover the first chunk, so call 5 comes after that
    // chunk is written and before the next.
    const ImportStopCheck filler = [&]() -> std::optional<ImportStop> {
      if (++calls == 5) write_text((mnt / "filler").string(), std::string(20 * kMiB, 'f'));
      return std::nullopt;
    };
    auto copied = stage_files({file}, staging_place, ImportMode::Copy, filler, activity_, reservations);
    CHILD_CHECK(!copied);
    CHILD_CHECK(copied.error().text() ==
                "disk reserve exhausted on " + staging_place.string() + ": GPU Morvane must leave 100 MiB free");
    // The copy stopped after the chunk it had finished.
    CHILD_CHECK(fs::file_size(staging_place / "w.bin") == kMiB);
    // The reservation is given back even though the copy failed.
    CHILD_CHECK(reservations->reserved_on(device_of(mnt)) == 0);
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0);
}

}  // namespace
}  // namespace mrvn::model_import
