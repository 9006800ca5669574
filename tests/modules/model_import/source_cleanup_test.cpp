// Deleting imported units from a probed model folder: whole repositories,
// single GGUF quants, raw folders, repeats, refusals of folders that
// changed since the probe, and removal that never follows a link or
// crosses into another filesystem.
#include "modules/model_import/cleanup/source_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <set>

#include "modules/cache/child_process.hpp"
#include "modules/model_import/cleanup/tree_removal.hpp"
#include "modules/model_import/import_tree.hpp"
#include "modules/model_import/source/probe.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

using namespace test;

/// Every path below `root` (links not followed), with a file's content.
std::map<std::string, std::string> snapshot_of(const fs::path& root) {
  // Keys are paths relative to root with "/" separators. A file maps to its bytes, a link to "-> "
  // and its target, and anything else to "/". Comparing two snapshots therefore catches any change
  // to names, contents or link targets.
  std::map<std::string, std::string> out;
  // symlink_status treats a dangling link as existing, and a missing root gives an empty map
  // rather than an iterator error.
  if (!fs::exists(fs::symlink_status(root))) return out;
  // The iterator does not follow directory links by default, so a link to a directory appears once
  // as a link and its target is not walked.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink()) {
      out[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      out[relative] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[relative] = "/";
    }
  }
  return out;
}

class SourceCleanupTest : public ::testing::Test {
 protected:
  // As in the probe tests, primary/hub exists before any probe.
  SourceCleanupTest() { fs::create_directories(primary() / "hub"); }

  fs::path primary() const { return dir_.path() / "primary"; }
  fs::path folder() const { return dir_.path() / "models"; }

  // Uses EXPECT so it can still return: a failed probe yields an empty response and the test goes
  // on with it.
  ProbeModelFolderResponse probe(const fs::path& path) const {
    auto p = probe_model_folder_with_disks(disks_, path.native(), never_stop());
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    return p ? p->response : ProbeModelFolderResponse{};
  }

  // The request carries the probed canonical path, the whole probed response as what the source
  // must still look like, and the selected unit ids.
  static DeleteModelFolderUnitsPayload request(const ProbeModelFolderResponse& expected,
                                               std::vector<std::string> selected) {
    return DeleteModelFolderUnitsPayload{expected.canonicalPath, expected, std::move(selected)};
  }

  /// The reply, or the error's wire text.
  std::expected<ModelFolderCleanupReply, std::string> cleanup(const DeleteModelFolderUnitsPayload& r) const {
    if (auto ok = validate_cleanup_request(r); !ok) return std::unexpected(ok.error().to_string());
    auto out = cleanup_model_folder_source(disks_, r);
    if (!out) return std::unexpected(out.error().to_string());
    return *out;
  }

  // Returns the unit ids of the repository named repo, or none if the probe has no such
  // repository.
  static std::vector<std::string> ids_of(const ProbeModelFolderResponse& r, const std::string& repo) {
    for (const auto& repository : r.repositories) {
      if (repository.hfRepo == repo) return repository.unitIds;
    }
    return {};
  }

  testing::TempDir dir_;
  cache::ResolvedCacheDisks disks_ = disks_with_primary(dir_.path() / "primary");
};

TEST_F(SourceCleanupTest, SelectingEveryUnitOfAFullyListedRepositoryRemovesItsDirectory) {
  // Two full repositories under hub; only acme/a is selected, and b is compared afterwards.
  const fs::path a = make_hub_repo(folder() / "hub" / "models--acme--a", {{"config.json", "{}"}, {"w.safetensors", "12"}});
  const fs::path b = make_hub_repo(folder() / "hub" / "models--acme--b", {{"config.json", "{}"}, {"w.bin", "3"}});
  const auto expected = probe(folder());
  ASSERT_TRUE(expected.repositories.at(0).rootFullyListed);
  const auto a_ids = ids_of(expected, "acme/a");
  const auto b_before = snapshot_of(b);

  auto reply = cleanup(request(expected, a_ids));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The reply's first list holds deleted ids and the second already-absent ids, as the repeat
  // below shows.
  EXPECT_EQ(*reply, (ModelFolderCleanupReply{a_ids, {}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(a)));
  EXPECT_EQ(snapshot_of(b), b_before);

  // The same request again: the unit is already absent.
  auto again = cleanup(request(expected, a_ids));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, (ModelFolderCleanupReply{{}, a_ids}));
  // Leaving b's unit unselected while the whole folder is gone fails.
  fs::remove_all(folder());
  EXPECT_EQ(cleanup(request(expected, a_ids)).error(),
            "cleanup source disappeared while unselected units were expected to remain");
  std::vector<std::string> all = ids_of(expected, "acme/b");
  all.insert(all.begin(), a_ids.begin(), a_ids.end());
  // Selecting every unit of a missing folder succeeds and reports all of them as already absent.
  auto gone = cleanup(request(expected, all));
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_EQ(*gone, (ModelFolderCleanupReply{{}, all}));
}

TEST_F(SourceCleanupTest, OneGgufQuantOfTwoKeepsTheOtherWhole) {
  // The two Q4_K_M shards form one unit and Q8_0 another; mmproj-F16.gguf, config.json and
  // tok/tokenizer.json are not units of their own, so the probe finds 2.
  const fs::path repo = make_hub_repo(folder() / "models--acme--g", {
                                                                       {"Model-Q4_K_M-00001-of-00002.gguf", "q4-one"},
                                                                       {"Model-Q4_K_M-00002-of-00002.gguf", "q4-two"},
                                                                       {"Model-Q8_0.gguf", "q8-weights-long"},
                                                                       {"mmproj-F16.gguf", "proj"},
                                                                       {"config.json", "{}"},
                                                                       {"tok/tokenizer.json", "tok"},
                                                                   });
  // The second Q4 shard shares its blob with the readme (same content).
  write_file(repo / "blobs" / "blob-README.md", "q4-two");
  const fs::path snapshot = repo / "snapshots" / kRev;
  fs::create_symlink("../../blobs/blob-README.md", snapshot / "README.md");
  // Shard 2's own blob is removed and its snapshot entry relinked to blob-README.md, so one blob
  // now backs both the shard and the README.
  fs::remove(repo / "blobs" / "blob-Model-Q4_K_M-00002-of-00002.gguf");
  fs::remove(snapshot / "Model-Q4_K_M-00002-of-00002.gguf");
  fs::create_symlink("../../blobs/blob-README.md", snapshot / "Model-Q4_K_M-00002-of-00002.gguf");

  const auto expected = probe(repo);
  ASSERT_EQ(expected.units.size(), 2u);
  ASSERT_TRUE(expected.repositories.at(0).rootFullyListed);
  const ProbeImportUnit& q4 = expected.units[0];
  const ProbeImportUnit& q8 = expected.units[1];
  ASSERT_EQ(q4.label, "Q4_K_M");
  ASSERT_EQ(q8.label, "Q8_0");

  // Removing Q4_K_M takes shard 1's blob and both shard links but keeps blob-README.md, which
  // README.md still links to; Q8_0, mmproj, config and tokenizer are left as they were.
  auto reply = cleanup(request(expected, {q4.id}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (ModelFolderCleanupReply{{q4.id}, {}}));
  std::map<std::string, std::string> left = snapshot_of(repo);
  // refs are left out of the comparison, which covers only blobs and snapshots.
  left.erase("refs");
  left.erase("refs/main");
  const std::map<std::string, std::string> kept = {
      {"blobs", "/"},
      {"blobs/blob-Model-Q8_0.gguf", "q8-weights-long"},
      {"blobs/blob-README.md", "q4-two"},
      {"blobs/blob-config.json", "{}"},
      {"blobs/blob-mmproj-F16.gguf", "proj"},
      {"blobs/blob-tok_tokenizer.json", "tok"},
      {"snapshots", "/"},
      {"snapshots/" + kRev, "/"},
      {"snapshots/" + kRev + "/Model-Q8_0.gguf", "-> ../../blobs/blob-Model-Q8_0.gguf"},
      {"snapshots/" + kRev + "/README.md", "-> ../../blobs/blob-README.md"},
      {"snapshots/" + kRev + "/config.json", "-> ../../blobs/blob-config.json"},
      {"snapshots/" + kRev + "/mmproj-F16.gguf", "-> ../../blobs/blob-mmproj-F16.gguf"},
      {"snapshots/" + kRev + "/tok", "/"},
      {"snapshots/" + kRev + "/tok/tokenizer.json", "-> ../../../blobs/blob-tok_tokenizer.json"},
  };
  EXPECT_EQ(left, kept);

  // The kept quant probes as before; a repeat answers the quant as absent.
  const auto after = probe(repo);
  ASSERT_EQ(after.units.size(), 1u);
  // The remaining quant probes exactly as before, id and size included, so the old expected
  // response still matches it.
  EXPECT_EQ(after.units[0], q8);
  auto again = cleanup(request(expected, {q4.id}));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, (ModelFolderCleanupReply{{}, {q4.id}}));

  // Then the last quant with the first: the whole repository goes.
  auto rest = cleanup(request(expected, {q8.id, q4.id}));
  ASSERT_TRUE(rest.has_value()) << rest.error();
  EXPECT_EQ(*rest, (ModelFolderCleanupReply{{q8.id}, {q4.id}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo)));
}

TEST_F(SourceCleanupTest, AQuantOfARepositoryNotFullyListedLeavesItsSharedFiles) {
  const fs::path repo = make_hub_repo(folder() / "models--acme--g", {
                                                                       {"m-Q4_0.gguf", "q4"},
                                                                       {"m-Q8_0.gguf", "q8-long"},
                                                                       {"config.json", "{}"},
                                                                   });
  // An extra blob that no snapshot entry points at makes rootFullyListed false.
  write_file(repo / "blobs" / "stray", "x");  // content the snapshot does not list
  const auto expected = probe(repo);
  ASSERT_FALSE(expected.repositories.at(0).rootFullyListed);
  const std::vector<std::string> both = {expected.units[0].id, expected.units[1].id};

  // Deleting Q4_0 alone removes its blob and leaves config.json's blob in place.
  auto reply = cleanup(request(expected, {expected.units[0].id}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(fs::exists(repo / "blobs" / "blob-config.json"));
  EXPECT_FALSE(fs::exists(repo / "blobs" / "blob-m-Q4_0.gguf"));

  // Every unit selected without a fully listed root: file by file, the
  // unlisted blob stays.
  auto all = cleanup(request(expected, both));
  ASSERT_TRUE(all.has_value()) << all.error();
  // Q4_0 is already gone, so only Q8_0 counts as deleted; config.json's blob and link go as well,
  // while the stray blob and the snapshot directory stay.
  EXPECT_EQ(all->deletedUnitIds, std::vector<std::string>{expected.units[1].id});
  const std::map<std::string, std::string> left = snapshot_of(repo);
  EXPECT_EQ(left.count("blobs/stray"), 1u);
  EXPECT_EQ(left.count("blobs/blob-config.json"), 0u);
  EXPECT_EQ(left.count("snapshots/" + kRev + "/config.json"), 0u);
  EXPECT_EQ(left.count("snapshots/" + kRev), 1u);
  // Only empty directories are left of the snapshot now: a repeat reports
  // both as absent.
  fs::create_directories(repo / "snapshots" / kRev / "empty");
  auto repeat = cleanup(request(expected, both));
  ASSERT_TRUE(repeat.has_value()) << repeat.error();
  std::vector<std::string> sorted = both;
  std::ranges::sort(sorted);
  EXPECT_EQ(*repeat, (ModelFolderCleanupReply{{}, sorted}));
}

TEST_F(SourceCleanupTest, ARawFolderGoesOnlyWhileAFreshProbeEqualsTheExpectedOne) {
  const fs::path raw = folder() / "tiny";
  write_file(raw / "model.safetensors", "12345");
  write_file(raw / "sub" / "config.json", "{}");
  fs::create_symlink("../model.safetensors", raw / "sub" / "alias.safetensors");
  const auto expected = probe(raw);
  ASSERT_EQ(expected.kind, ModelFolderKind::RawWeights);
  const std::string id = expected.units.at(0).id;

  // One byte more than at probe time: a fresh probe differs from the expected one, so nothing is
  // removed.
  write_file(raw / "model.safetensors", "123456");
  EXPECT_EQ(cleanup(request(expected, {id})).error(), "model-folder cleanup source changed since the probe");
  EXPECT_TRUE(fs::exists(raw / "model.safetensors"));
  // Restoring the same five bytes makes a fresh probe equal again, and the cleanup below proceeds.
  write_file(raw / "model.safetensors", "12345");

  auto reply = cleanup(request(expected, {id}));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, (ModelFolderCleanupReply{{id}, {}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(raw)));
  // Only the raw folder goes; its parent stays.
  EXPECT_TRUE(fs::is_directory(folder()));
  // A repeat finds the folder gone and reports the unit as already absent.
  auto again = cleanup(request(expected, {id}));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, (ModelFolderCleanupReply{{}, {id}}));
}

TEST_F(SourceCleanupTest, RefusalsLeaveTheFolderAsItWas) {
  const fs::path hub = folder() / "hub";
  // Each case names itself, changes the request or the disk, and gives the exact error expected.
  struct Case {
    std::string name;
    std::function<void(DeleteModelFolderUnitsPayload&)> change;
    std::string error;
  };
  const fs::path repo_a = repo_dir_of(hub, "acme/a");
  const fs::path repo_g = repo_dir_of(hub, "acme/g");
  // Rebuilds both repositories from scratch, so every case starts from the tree that was probed.
  const auto set_up = [&] {
    fs::remove_all(folder());
    make_hub_repo(repo_a, {{"config.json", "{}"}, {"w.safetensors", "1234"}});
    make_hub_repo(repo_g, {{"m-Q4_0.gguf", "q4"}, {"m-Q8_0.gguf", "q8-long"}, {"config.json", "{}"}});
  };
  set_up();
  const auto expected = probe(folder());
  // Units in order: acme/a as one repository unit, then acme/g's Q4_0 and Q8_0.
  ASSERT_EQ(expected.units.size(), 3u);
  ASSERT_EQ(expected.units[1].label, "Q4_0");
  const std::string q8_id = expected.units[2].id;
  const std::string q8_blob = "blobs/blob-m-Q8_0.gguf";
  // A trailing "/" is not the canonical text. A Referenced payload is refused during validation,
  // before any disk check. A read-only root added over folder() no longer matches the ownership
  // probed. A directory holding only snapshots already counts as a new repository. Changed blob
  // bytes in acme/a are new content. "q8-lon" is one byte shorter than the probed "q8-long". A
  // .no_exist directory at acme/g's root changes its root coverage.
  const std::vector<Case> cases = {
      {"path not the canonical one", [&](auto& r) { r.path += "/"; },
       "bad payload: path must equal the canonical path returned by the cleanup probe"},
      {"through a link", [&](auto& r) {
         // Both the request path and the expected canonical path name the folder through a link,
         // so the folder resolves to a path other than the one given.
         fs::create_symlink(folder(), dir_.path() / "alias");
         r.path = (dir_.path() / "alias").native();
         r.expected.canonicalPath = r.path;
       },
       "cleanup source no longer resolves to its probed path"},
      {"a referenced preflight", [&](auto& r) { r.expected.sourceOwnership = SourceOwnership::Referenced; },
       "bad payload: referenced cache sources are read-only"},
      {"now inside a read-only cache", [&](auto&) { disks_.read_only_roots.push_back(folder().native()); },
       "cleanup source ownership or authorized roots changed since the probe"},
      {"holding a read-only cache", [&](auto&) {
         // A read-only root inside the source is refused with the read-only text, as is the local
         // shared origin path in the next case.
         fs::create_directories(folder() / "ro-cache");
         disks_.read_only_roots.push_back((folder() / "ro-cache").native());
       },
       "referenced cache sources are read-only"},
      {"holding the local shared origin", [&](auto&) {
         fs::create_directories(folder() / "origin");
         manifest::SharedOrigin origin;
         origin.value = manifest::SharedOrigin::Path{(folder() / "origin").native()};
         disks_.shared_origin = origin;
       },
       "referenced cache sources are read-only"},
      {"a new repository", [&](auto&) { fs::create_directories(hub / "models--acme--new" / "snapshots"); },
       "cleanup source contains a new repository since the probe"},
      {"a changed identity", [&](auto&) {
         // A new 40-character revision in refs/main, with the snapshot renamed to match, gives
         // acme/a another identity.
         const std::string other(40, 'b');
         write_file(repo_a / "refs" / "main", other);
         fs::rename(repo_a / "snapshots" / kRev, repo_a / "snapshots" / other);
       },
       "repository acme/a changed identity since the cleanup probe"},
      {"new content", [&](auto&) { write_file(repo_a / "blobs" / "blob-config.json", "{\"grown\":1}"); },
       "repository acme/a contains new content since the cleanup probe"},
      {"a changed unit", [&](auto&) { write_file(repo_g / q8_blob, "q8-lon"); },
       "cleanup unit " + q8_id + " changed since the probe"},
      {"an unselected unit gone", [&](auto&) {
         // Removing the Q8_0 blob and link takes away a unit that was left unselected and so was
         // meant to remain.
         fs::remove(repo_g / q8_blob);
         fs::remove(repo_g / "snapshots" / kRev / "m-Q8_0.gguf");
       },
       "unselected cleanup unit " + q8_id + " disappeared since the probe"},
      {"a new unit", [&](auto&) {
         write_file(repo_g / "blobs" / "blob-config.json", "{");  // the same bytes in all
         write_file(repo_g / "blobs" / "q2", "q");
         // A new Q2_K quant link adds a unit that acme/g did not have when probed.
         fs::create_symlink("../../blobs/q2", repo_g / "snapshots" / kRev / "m-Q2_K.gguf");
       },
       "repository acme/g contains a new unit since the cleanup probe"},
      {"root coverage changed", [&](auto&) { fs::create_directories(repo_g / ".no_exist"); },
       "repository acme/g root coverage changed since the cleanup probe"},
      {"a repository replaced by a link", [&](auto&) {
         // acme/a moves away and a link to the moved copy takes its place, so the content read
         // through it is unchanged.
         fs::rename(repo_a, dir_.path() / "moved-a");
         fs::create_symlink(dir_.path() / "moved-a", repo_a);
       },
       "cleanup repository acme/a is not a real directory"},
  };
  for (const auto& c : cases) {
    set_up();
    // Leftovers of the link cases are removed so the next case starts clean.
    fs::remove(dir_.path() / "alias");
    fs::remove_all(dir_.path() / "moved-a");
    // disks_ is saved before a case may change it and restored after.
    const auto saved = disks_;
    // Selects acme/a's unit and Q4_0, leaving Q8_0 unselected.
    auto r = request(expected, {expected.units[0].id, expected.units[1].id});
    c.change(r);
    // Taken after the change, so the check below covers only what the cleanup itself did.
    const auto before = snapshot_of(dir_.path());
    auto out = cleanup(r);
    EXPECT_FALSE(out.has_value()) << c.name;
    if (!out) {
      EXPECT_EQ(out.error(), c.error) << c.name;
    }
    EXPECT_EQ(snapshot_of(dir_.path()), before) << c.name;
    disks_ = saved;
  }
}

TEST_F(SourceCleanupTest, ARawFolderHoldingAReadOnlyCacheIsNeverRemoved) {
  const fs::path raw = folder() / "raw";
  // A read-only root under the raw folder makes removal refused, even though the probe calls the
  // source External.
  write_file(raw / "w.bin", "12");
  write_file(raw / "cache" / "hub" / "keep.bin", "3");
  disks_.read_only_roots.push_back((raw / "cache").native());
  const auto expected = probe(raw);
  ASSERT_EQ(expected.sourceOwnership, SourceOwnership::External);
  EXPECT_EQ(cleanup(request(expected, {expected.units.at(0).id})).error(), "referenced cache sources are read-only");
  EXPECT_TRUE(fs::exists(raw / "cache" / "hub" / "keep.bin"));
}

TEST_F(SourceCleanupTest, ARawFolderTurnedHostileAfterTheProbeIsKept) {
  const fs::path raw = folder() / "raw";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error_starts_with;
  };
  // Each plant happens after the probe, so only the cleanup's own checks can catch it.
  const std::vector<Case> cases = {
      {"depth 17", [&] {
         fs::path deep = raw;
         // 17 nested "d" directories, one past the depth of 16 named in the error.
         for (int i = 0; i < 17; ++i) deep /= "d";
         fs::create_directories(deep);
       },
       "source tree exceeds the maximum depth of 16"},
      {"a non-UTF-8 name", [&] { write_file(raw / "\xff", "1"); }, "source contains a non-UTF-8 path"},
      {"a backslash name", [&] { write_file(raw / "a\\b", "1"); }, "invalid source path"},
      {"a link loop", [&] { fs::create_symlink("loop", raw / "loop"); }, "cannot resolve symlink"},
      {"a link out of the folder", [&] { fs::create_symlink(dir_.path() / "outside.bin", raw / "out"); },
       "symlink " + (fs::canonical(dir_.path()) / "models" / "raw" / "out").native()},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((raw / "fifo").c_str(), 0600), 0); }, "unsupported source entry"},
  };
  // The outside file exists so the escaping link resolves; it must still be there after each
  // refusal.
  write_file(dir_.path() / "outside.bin", "keep");
  for (const auto& c : cases) {
    fs::remove_all(raw);
    write_file(raw / "w.bin", "12");
    const auto expected = probe(raw);
    c.plant();
    const auto before = snapshot_of(dir_.path());
    auto out = cleanup(request(expected, {expected.units.at(0).id}));
    ASSERT_FALSE(out.has_value()) << c.name;
    // A prefix match, since several messages carry a path or details after the fixed start.
    EXPECT_TRUE(out.error().starts_with(c.error_starts_with)) << c.name << ": " << out.error();
    EXPECT_EQ(snapshot_of(dir_.path()), before) << c.name;
  }
}

TEST(TreeRemoval, LinksAreRemovedNeverFollowed) {
  testing::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "precious.bin", "keep");
  const fs::path tree = dir.path() / "tree";
  write_file(tree / "a" / "b" / "file", "x");
  fs::create_directory_symlink(outside, tree / "a" / "dir-link");
  fs::create_symlink(outside / "precious.bin", tree / "a" / "b" / "file-link");
  // DirectoryChain::open gives the parent directory's fd; remove_tree_at takes it, the entry name
  // under it, and the full path.
  auto parent = DirectoryChain::open(dir.path());
  ASSERT_TRUE(parent.has_value());
  // The tree holds a link to a directory and a link to a file outside it; both links go while the
  // outside file stays.
  ASSERT_TRUE(remove_tree_at(parent->fd(), "tree", tree).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(snapshot_of(outside), (std::map<std::string, std::string>{{"precious.bin", "keep"}}));

  // A link at the top is removed itself.
  fs::create_directory_symlink(outside, dir.path() / "top-link");
  ASSERT_TRUE(remove_tree_at(parent->fd(), "top-link", dir.path() / "top-link").has_value());
  EXPECT_TRUE(fs::exists(outside / "precious.bin"));

  // A directory on the way that became a link is not opened.
  fs::create_directory_symlink(outside, dir.path() / "swapped");
  // (O_DIRECTORY with O_NOFOLLOW answers a link with ENOTDIR.)
  const std::set<int> refused = {ELOOP, ENOTDIR};
  EXPECT_TRUE(refused.contains(DirectoryChain::open(dir.path() / "swapped").error()));
  // descend is given the device of the directory it starts from, read by fstat; a link where a
  // directory was expected is refused there too.
  auto into = DirectoryChain::open(dir.path());
  ASSERT_TRUE(into.has_value());
  struct stat st {};
  ASSERT_EQ(::fstat(into->fd(), &st), 0);
  EXPECT_TRUE(refused.contains(into->descend("swapped", st.st_dev).error()));
}

TEST(TreeRemoval, AnotherFilesystemIsNeverCrossed) {
  testing::TempDir dir;
  const auto status = cache::test::run_in_child([&] {
    const fs::path primary = dir.path() / "primary";
    fs::create_directories(primary / "hub");
    const fs::path raw = dir.path() / "models" / "raw";
    write_file(raw / "w.bin", "12");
    // The tmpfs is mounted before probing: the probe accepts the folder, but the cleanup refuses
    // to remove it.
    CHILD_CHECK(cache::test::mount_private_tmpfs(raw / "mounted", "4m"));
    write_file(raw / "mounted" / "other.bin", "3");
    const auto disks = disks_with_primary(primary);
    auto probed = probe_model_folder_with_disks(disks, raw.native(), never_stop());
    CHILD_CHECK(probed.has_value());
    DeleteModelFolderUnitsPayload r{probed->response.canonicalPath, probed->response,
                                    {probed->response.units.at(0).id}};
    CHILD_CHECK(validate_cleanup_request(r).has_value());
    auto out = cleanup_model_folder_source(disks, r);
    CHILD_CHECK(!out.has_value());
    // The error names the mount point under the canonical path, and nothing was removed first.
    CHILD_CHECK(out.error().text() == "cannot remove raw model source: " + (fs::canonical(raw) / "mounted").native() +
                                          " lies on another filesystem");
    // Checked before anything was removed.
    CHILD_CHECK(fs::exists(raw / "w.bin"));
    CHILD_CHECK(fs::exists(raw / "mounted" / "other.bin"));

    // A hub repository whose blobs directory is a mount: the whole
    // repository is refused before anything goes.
    const fs::path hub = dir.path() / "models" / "hub-src";
    const fs::path repo = make_hub_repo(hub / "models--acme--a", {{"config.json", "{}"}});
    auto hub_probe = probe_model_folder_with_disks(disks, hub.native(), never_stop());
    CHILD_CHECK(hub_probe.has_value());
    // The mount over refs comes after the probe, and refs/main is written again on it with the
    // same revision, so the repository still reads the same.
    CHILD_CHECK(cache::test::mount_private_tmpfs(repo / "refs", "1m"));
    write_file(repo / "refs" / "main", kRev);
    DeleteModelFolderUnitsPayload whole{hub_probe->response.canonicalPath, hub_probe->response,
                                        {hub_probe->response.units.at(0).id}};
    auto refused = cleanup_model_folder_source(disks, whole);
    CHILD_CHECK(!refused.has_value());
    CHILD_CHECK(refused.error().text().find("lies on another filesystem") != std::string::npos);
    // Neither the blob on the original filesystem nor refs/main on the mount was removed.
    CHILD_CHECK(fs::exists(repo / "blobs" / "blob-config.json"));
    CHILD_CHECK(fs::exists(repo / "refs" / "main"));
    return 0;
  });
  EXPECT_EQ(status.exit_code, 0);
}

TEST(CleanupReply, KeysInOrder) {
  // deletedUnitIds must come before alreadyAbsentUnitIds in items() order, and the ids keep the
  // order they were given in.
  auto out = cleanup_reply_json(ModelFolderCleanupReply{{"b"}, {"a", "c"}});
  ASSERT_TRUE(out.has_value());
  std::vector<std::string> keys;
  for (const auto& [key, value] : out->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"deletedUnitIds", "alreadyAbsentUnitIds"}));
  EXPECT_EQ((*out)["alreadyAbsentUnitIds"], json::Value::parse(R"(["a","c"])"));
}

}  // namespace
}  // namespace mrvn::model_import
