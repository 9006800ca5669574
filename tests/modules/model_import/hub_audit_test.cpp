/*
 * Tests how a cached hub repository is audited into importable units: hashed unit ids, GGUF quant
 * labels taken from file stems, the grouping of GGUF shards with the files every unit shares, the
 * reasons that withdraw move or link, and the refusals of broken or escaping snapshots.
 * HubAuditTest builds repositories under a temporary source folder with make_hub_repo. It audits
 * them against that folder's own device, so link and move start out available. A last group checks
 * that an audit fed one earlier tree walk gives the same answers and errors as an audit that walks
 * for itself.
 */
#include "modules/model_import/plan/hub_audit.hpp"

#include <gtest/gtest.h>

#include "modules/model_import/import_tree.hpp"
#include "modules/model_import/plan/unit_id.hpp"
#include "modules/model_import/source/source_paths.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

using namespace test;

// An id hashes a domain and four fields, each prefixed by its length; the fixed hex digests pin
// that encoding, so any change to it is caught.
TEST(ImportUnitId, HashesTheDomainAndFourLengthPrefixedFields) {
  EXPECT_EQ(hash_import_unit_id("repository", "acme/tiny", std::string(40, 'a'), ""),
            "ca6ec47e14b7bfedb647a1aa662e1d502ac70939494cf8db47fcf629102f19d6");
  EXPECT_EQ(hash_import_unit_id("raw_weights", "/srv/w", "", ""),
            "00534051b81f2862cb3ac7729a15ca935281568b0765daf79f45e236d1b70b27");
  // The lengths keep fields apart.
  EXPECT_NE(hash_import_unit_id("ab", "c", "", ""), hash_import_unit_id("a", "bc", "", ""));
}

// The label is the quantization token found in the stem. A split suffix such as -00001-of-00002 is
// skipped, and a token followed by other words, as in q4_0-fixed, still counts. A stem with no
// token, such as model-q4x or mistral-7b, becomes its own label.
TEST(GgufLabels, FromStems) {
  const std::pair<const char*, const char*> cases[] = {
      {"Llama-3.1-8B-Instruct-Q8_0", "Q8_0"},
      {"model.f16", "f16"},
      {"model-IQ2_XXS", "IQ2_XXS"},
      {"model-q4_0-fixed", "q4_0"},
      {"model-q4x", "model-q4x"},
      {"mistral-7b", "mistral-7b"},
      {"Model-Q4_K_M-00001-of-00002", "Q4_K_M"},
      {"gpt-oss-MXFP4", "MXFP4"},
      {"x-BF16", "BF16"},
      {"q5_1", "q5_1"},
  };
  for (const auto& [stem, label] : cases) EXPECT_EQ(gguf_quant_label(stem), label) << stem;
  // Extension checks ignore case, and is_gguf_file looks only at the last path component, so a
  // .gguf directory name does not count.
  EXPECT_EQ(strip_gguf_extension("a/Model.GGUF"), "a/Model");
  EXPECT_EQ(strip_gguf_extension("model.bin"), "model.bin");
  EXPECT_TRUE(is_mmproj_file("sub/MMPROJ-f16.gguf"));
  EXPECT_FALSE(is_gguf_file("model.gguf/readme.md"));
  EXPECT_TRUE(is_weight_file("x/model.PTH"));
}

class HubAuditTest : public ::testing::Test {
 protected:
  fs::path source() const { return dir_.path() / "src"; }
  // The temporary directory's device stands for the primary cache, so source and cache share a
  // filesystem; MoveModeReasons adds 1 to make them differ.
  std::uint64_t device() const {
    struct stat st {};
    ::stat(dir_.path().c_str(), &st);
    return st.st_dev;
  }
  // size_bytes is a caller-supplied total, fixed at 100; a test without GGUF weights shows the
  // repository keeps this figure rather than recomputing it.
  HubAuditInput input(const fs::path& repo, const std::string& id = "org/model") const {
    HubAuditInput in;
    in.repo_id = id;
    in.revision = kRev;
    in.repository_dir = repo;
    in.source_folder = source();
    in.primary_device = device();
    in.size_bytes = 100;
    return in;
  }
  std::expected<AuditedRepository, std::string> audit(const fs::path& repo) const {
    return audit_hub_repository(input(repo), never_stop());
  }

  testing::TempDir dir_;
};

TEST_F(HubAuditTest, GgufQuantsTakeTheSharedFilesAlong) {
  const fs::path repo = make_hub_repo(source() / "models--org--model", {
                                                                           {"Model-Q4_K_M-00001-of-00002.gguf", "aaaa"},
                                                                           {"Model-Q4_K_M-00002-of-00002.gguf", "bbbb"},
                                                                           {"Model-Q8_0.gguf", "ccccccccccccc"},
                                                                           {"mmproj-F16.gguf", "pp"},
                                                                           {"README.md", "r"},
                                                                       });
  auto a = audit(repo);
  ASSERT_TRUE(a.has_value()) << a.error();
  // The two Q4_K_M shards form one unit and Q8_0 forms another; mmproj and README are shared by
  // both units rather than being units themselves.
  ASSERT_EQ(a->units.size(), 2u);
  const auto& q4 = a->units[0];
  const auto& q8 = a->units[1];
  EXPECT_EQ(q4.kind, ImportUnitKind::GgufQuant);
  // A sharded group's key is the lowercased stem without its split suffix plus .gguf, while a
  // single file keeps its name unchanged, as Q8_0 shows.
  EXPECT_EQ(q4.group_key, "model-q4_k_m.gguf");
  EXPECT_EQ(q4.label, "Q4_K_M");
  EXPECT_EQ(q4.shard_count, 2u);
  // Own weights are the two shards (4 + 4 = 8), shared bytes are README's 1 plus mmproj's 2 = 3,
  // and the size is their sum, 11.
  EXPECT_EQ(q4.weight_bytes, 8u);
  EXPECT_EQ(q4.shared_bytes, 3u);
  EXPECT_EQ(q4.size_bytes, 11u);
  EXPECT_EQ(q4.id, hash_import_unit_id("gguf_quant", "org/model", kRev, "model-q4_k_m.gguf"));
  EXPECT_EQ(q8.group_key, "Model-Q8_0.gguf");
  EXPECT_EQ(q8.label, "Q8_0");
  EXPECT_EQ(q8.shard_count, 1u);
  // Files in path order: Model-Q4..1, Model-Q4..2, Model-Q8_0, README.md, mmproj-F16.
  std::vector<std::string> paths;
  // Paths sort byte-wise, so uppercase names come before README.md and the lowercase mmproj comes
  // last.
  for (const auto& f : a->files) paths.push_back(f.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"Model-Q4_K_M-00001-of-00002.gguf", "Model-Q4_K_M-00002-of-00002.gguf",
                                             "Model-Q8_0.gguf", "README.md", "mmproj-F16.gguf"}));
  // Plan entries are indices into a->files: unit 0 takes its shards 0 and 1 plus the shared files
  // 3 and 4; unit 1 takes file 2 plus 3 and 4.
  EXPECT_EQ(a->plans[0].files, (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(a->plans[0].own_files, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(a->plans[1].files, (std::vector<std::size_t>{2, 3, 4}));
  EXPECT_EQ(a->plans[1].unit_id, q8.id);
  EXPECT_EQ(a->repository.unitIds, (std::vector<std::string>{q4.id, q8.id}));
  EXPECT_EQ(a->repository.sourceRelativePath, "models--org--model");
  EXPECT_TRUE(a->repository.rootFullyListed);
  EXPECT_TRUE(a->repository.modes.move.available);
  EXPECT_TRUE(q4.modes.link.available);

  // Audited again: the same result.
  auto again = audit(repo);
  EXPECT_EQ(again->units, a->units);
  EXPECT_EQ(again->repository, a->repository);
}

TEST_F(HubAuditTest, EqualLabelsFallBackToRelativePaths) {
  const fs::path repo = make_hub_repo(source(), {{"a/model-Q4_K_M.gguf", "1"}, {"b/model-Q4_K_M.gguf", "22"}});
  auto a = audit_hub_repository(input(repo), never_stop());
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_EQ(a->units.size(), 2u);
  // Both stems give Q4_K_M, so each unit falls back to its relative path without the extension.
  EXPECT_EQ(a->units[0].label, "a/model-Q4_K_M");
  EXPECT_EQ(a->units[1].label, "b/model-Q4_K_M");
  // The repository sits at the source folder itself, so its relative path is ".".
  EXPECT_EQ(a->repository.sourceRelativePath, ".");
}

TEST_F(HubAuditTest, ARepositoryWithoutGgufWeightsIsOneUnit) {
  const fs::path repo = make_hub_repo(source() / "models--org--model", {{"mmproj-f16.gguf", "12"}, {"config.json", "3"}});
  auto a = audit(repo);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_EQ(a->units.size(), 1u);
  EXPECT_EQ(a->units[0].kind, ImportUnitKind::Repository);
  EXPECT_EQ(a->units[0].id, hash_import_unit_id("repository", "org/model", kRev, ""));
  EXPECT_EQ(a->units[0].label, "org/model");
  // The mmproj file alone makes no GGUF unit, so the whole repository becomes one Repository unit.
  // Its id has an empty last field and its label is the repo id. Its size sums the listed files (2
  // + 1 = 3), while the repository total stays the caller's 100.
  EXPECT_EQ(a->units[0].size_bytes, 3u);
  EXPECT_EQ(a->plans[0].files, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(a->repository.sizeBytes, 100u);  // the caller's figure
}

TEST_F(HubAuditTest, ListingReasonsClearRootFullyListedButKeepTheUnits) {
  const fs::path repo = source() / "models--org--model";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"second snapshot", [&] { fs::create_directories(repo / "snapshots" / std::string(40, 'b')); },
       "repository contains another snapshot revision that is not listed"},
      {"other weights", [&] { make_hub_repo(repo, {{"extra/model.safetensors", "s"}}); },
       "repository contains weights in another format that are not listed"},
      {"stray blob", [&] { write_file(repo / "blobs" / "stray", "s"); },
       "repository contains cached model blobs that are not referenced by the listed snapshot"},
      {"link in blobs", [&] { fs::create_symlink("blob-m-Q4_0.gguf", repo / "blobs" / "alias"); },
       "repository contains cached model blobs that are not referenced by the listed snapshot"},
      {"file beside blobs", [&] { write_file(repo / "notes.txt", "n"); },
       "repository contains cache content that is not represented by the listed revision"},
      {".no_exist", [&] { fs::create_directories(repo / ".no_exist"); },
       "repository contains cache content that is not represented by the listed revision"},
      {"refs/pr", [&] { fs::create_directories(repo / "refs" / "pr"); },
       "repository contains cache content that is not represented by the listed revision"},
      {"link outside", [&] {
         write_file(source() / "outside.json", "o");
         // A relative link that climbs out of the repository to a file elsewhere in the source
         // folder.
         fs::create_symlink("../../../outside.json", repo / "snapshots" / kRev / "outside.json");
       },
       "repository links to model content outside its own root"},
  };
  std::optional<std::vector<ProbeImportUnit>> units;
  // Each case rebuilds a clean repository, confirms it is fully listed, then adds one unlisted
  // item. The audit must still succeed with the same unit id, but move is withdrawn with that
  // case's reason, and each unit carries the repository's move verdict.
  for (const auto& c : cases) {
    fs::remove_all(source());
    make_hub_repo(repo, {{"m-Q4_0.gguf", "1234"}});
    auto clean = audit(repo);
    ASSERT_TRUE(clean.has_value()) << clean.error();
    ASSERT_TRUE(clean->repository.rootFullyListed) << c.name;
    c.make();
    auto a = audit(repo);
    ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error();
    EXPECT_FALSE(a->repository.rootFullyListed) << c.name;
    EXPECT_EQ(a->repository.modes.move, (ModeAvailability{false, c.reason})) << c.name;
    EXPECT_EQ(a->units[0].modes.move, a->repository.modes.move) << c.name;
    EXPECT_EQ(a->units[0].id, clean->units[0].id) << c.name;
  }

  // A missing blobs folder is fine.
  fs::remove_all(source());
  make_hub_repo(repo, {});
  write_file(repo / "snapshots" / kRev / "m-Q4_0.gguf", "1234");
  fs::remove_all(repo / "blobs");
  auto a = audit(repo);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_TRUE(a->repository.rootFullyListed);
}

TEST_F(HubAuditTest, MoveModeReasons) {
  const fs::path repo = make_hub_repo(source() / "models--org--model", {{"config.json", "c"}});
  auto in = input(repo);
  // A referenced source may not be moved even when it is fully listed.
  in.referenced = true;
  auto a = audit_hub_repository(in, never_stop());
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_TRUE(a->repository.rootFullyListed);
  EXPECT_EQ(a->repository.modes.move, (ModeAvailability{false, "referenced cache sources are read-only"}));

  in = input(repo);
  in.has_absolute_symlink = true;
  EXPECT_EQ(audit_hub_repository(in, never_stop())->repository.modes.move,
            (ModeAvailability{false, "source cannot be renamed safely because it contains an absolute symlink"}));

  in = input(repo);
  // Device + 1 fakes a separate filesystem: move and link are withdrawn with different wording at
  // both levels, while copy stays available with no reason.
  in.primary_device = device() + 1;
  a = audit_hub_repository(in, never_stop());
  EXPECT_EQ(a->repository.modes.move,
            (ModeAvailability{false, "source repository and primary cache are on different filesystems"}));
  const ModeAvailability link{false, "source files and primary cache are on different filesystems"};
  EXPECT_EQ(a->repository.modes.link, link);
  EXPECT_EQ(a->units[0].modes.link, link);
  EXPECT_EQ(a->units[0].modes.copy, (ModeAvailability{true, std::nullopt}));
}

TEST_F(HubAuditTest, Refusals) {
  const fs::path repo = source() / "models--org--model";
  fs::create_directories(repo / "snapshots");
  write_file(repo / "refs" / "main", kRev);
  // Refusals in turn: the ref names a snapshot directory that does not exist; the snapshot is a
  // symlink; it holds only an empty folder; and the source folder no longer contains the
  // repository.
  EXPECT_EQ(audit(repo).error(), "cannot inspect active snapshot " + (repo / "snapshots" / kRev).native() + ": " +
                                     system_error_text(ENOENT));
  fs::create_directories(source() / "elsewhere");
  fs::create_symlink(source() / "elsewhere", repo / "snapshots" / kRev);
  EXPECT_EQ(audit(repo).error(), "active snapshot " + (repo / "snapshots" / kRev).native() + " is not a real directory");
  fs::remove(repo / "snapshots" / kRev);
  fs::create_directories(repo / "snapshots" / kRev / "empty");
  EXPECT_EQ(audit(repo).error(), "repository org/model active snapshot contains no regular files");

  auto outside = input(repo);
  outside.source_folder = dir_.path() / "other";
  write_file(repo / "snapshots" / kRev / "a.json", "1");
  EXPECT_EQ(audit_hub_repository(outside, never_stop()).error(), "repository escaped the selected source folder");
}

// The probe audits a repository from its one summary walk; the answer and
// every error must be those of the separate walks.
TEST_F(HubAuditTest, OneWalkJudgesAsTheSeparateWalks) {
  const fs::path repo = source() / "models--org--model";
  const fs::path snap = repo / "snapshots" / kRev;
  const auto link = [&](const std::string& text, const std::string& at) { fs::create_symlink(text, snap / at); };
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"plain", [] {}},
      {"dot-dot segments into blobs", [&] {
         write_file(repo / "blobs" / "odd", "odd");
         // Links whose . and .. segments still resolve into the blobs folder.
         link("../../snapshots/" + kRev + "/../../blobs/./odd", "odd.json");
         link("../../blobs/../blobs/blob-m-Q4_0.gguf", "again.gguf");
       }},
      {"blob in a blobs subfolder", [&] {
         write_file(repo / "blobs" / "deep" / "b", "b");
         link("../../blobs/deep/b", "deep.json");
       }},
      {"stray blob in a blobs subfolder", [&] { write_file(repo / "blobs" / "deep" / "stray", "s"); }},
      {"link into another repository", [&] {
         write_file(source() / "models--org--other" / "blobs" / "x", "xx");
         link("../../../models--org--other/blobs/x", "other.json");
       }},
      {"link to a snapshot link", [&] { link("m-Q4_0.gguf", "alias.gguf"); }},
      {"absolute link", [&] { link((repo / "blobs" / "blob-sub_config.json").native(), "abs.json"); }},
      {"target met after the link", [&] {
         write_file(repo / "zz" / "late", "late");
         link("../../zz/late", "late.json");
       }},
      {"link through a linked folder", [&] {
         // A path that reaches blobs through a symlinked folder beside it.
         fs::create_symlink("blobs", repo / "bl");
         link("../../bl/blob-m-Q4_0.gguf", "through.gguf");
       }},
      {"dangling link", [&] { link("../../blobs/missing", "gone.json"); }},
      {"link to a folder", [&] { link("../../blobs", "folder"); }},
      {"link loop", [&] {
         link("loop-b", "loop-a");
         link("loop-a", "loop-b");
       }},
      {"link escaping the source", [&] {
         write_file(dir_.path() / "outside", "o");
         link("../../../../../outside", "escape.json");
       }},
      {"odd names", [&] {
         write_file(repo / "blobs" / "a b\nc", "n");
         link("../../blobs/a b\nc", "a b\nc");
       }},
      {"regular file in the snapshot", [&] { write_file(snap / "plain.json", "p"); }},
      {"stray blob", [&] { write_file(repo / "blobs" / "stray", "s"); }},
      {"link in blobs", [&] { fs::create_symlink("blob-m-Q4_0.gguf", repo / "blobs" / "alias"); }},
      {"second snapshot", [&] { fs::create_directories(repo / "snapshots" / std::string(40, 'b')); }},
      {"file in snapshots", [&] { write_file(repo / "snapshots" / "note", "n"); }},
      {"other weights", [&] { make_hub_repo(repo, {{"extra/model.safetensors", "s"}}); }},
      {"file beside blobs", [&] { write_file(repo / "notes.txt", "n"); }},
      {"refs/pr", [&] { fs::create_directories(repo / "refs" / "pr"); }},
      {"second ref", [&] { write_file(repo / "refs" / "dev", kRev); }},
      {"no blobs", [&] {
         fs::remove_all(repo / "blobs");
         fs::remove_all(snap);
         write_file(snap / "m-Q4_0.gguf", "1234");
       }},
      {"blobs a link to a file", [&] {
         fs::remove_all(repo / "blobs");
         fs::remove_all(snap);
         write_file(snap / "m-Q4_0.gguf", "1234");
         // blobs is replaced by a symlink to a file, after the snapshot was rebuilt from plain
         // files.
         fs::create_symlink("refs/main", repo / "blobs");
       }},
  };
  // For each case, the summary walk and the full walk must first agree on success, error text and
  // totals. Then the audit fed the walk must match the audit that walks for itself, in every
  // output or in the same error.
  for (const auto& c : cases) {
    fs::remove_all(source());
    make_hub_repo(repo, {{"m-Q4_0.gguf", "1234"}, {"sub/config.json", "c"}});
    c.make();
    auto summary = summarize_source_tree(repo, source(), device(), false, never_stop());
    auto walked = walk_repository_tree(repo, source(), device(), never_stop());
    ASSERT_EQ(walked.has_value(), summary.has_value()) << c.name;
    if (!summary) {
      EXPECT_EQ(walked.error(), summary.error()) << c.name;
      continue;
    }
    EXPECT_EQ(walked->summary.total_bytes, summary->total_bytes) << c.name;
    EXPECT_EQ(walked->summary.file_count, summary->file_count) << c.name;
    EXPECT_EQ(walked->summary.all_on_primary_filesystem, summary->all_on_primary_filesystem) << c.name;
    EXPECT_EQ(walked->summary.has_absolute_symlink, summary->has_absolute_symlink) << c.name;
    auto in = input(repo);
    in.size_bytes = summary->total_bytes;
    in.has_absolute_symlink = summary->has_absolute_symlink;
    auto separate = audit_hub_repository(in, never_stop());
    // in.walked points at the local walk result, which must stay alive until the audit that reads
    // it returns.
    in.walked = &*walked;
    auto one = audit_hub_repository(in, never_stop());
    ASSERT_EQ(one.has_value(), separate.has_value()) << c.name << ": " << (one ? separate.error() : one.error());
    if (!separate) {
      EXPECT_EQ(one.error(), separate.error()) << c.name;
      continue;
    }
    EXPECT_EQ(one->repository, separate->repository) << c.name;
    EXPECT_EQ(one->units, separate->units) << c.name;
    EXPECT_EQ(one->plans, separate->plans) << c.name;
    EXPECT_EQ(one->files, separate->files) << c.name;
    EXPECT_EQ(one->directory, separate->directory) << c.name;
  }

  // What the walk saw is what the audit judges: a blob added after it is
  // not looked for again.
  fs::remove_all(source());
  make_hub_repo(repo, {{"m-Q4_0.gguf", "1234"}});
  auto walked = walk_repository_tree(repo, source(), device(), never_stop());
  ASSERT_TRUE(walked.has_value()) << walked.error();
  write_file(repo / "blobs" / "stray", "s");
  auto in = input(repo);
  in.walked = &*walked;
  auto a = audit_hub_repository(in, never_stop());
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_TRUE(a->repository.rootFullyListed);
  // With walked cleared, the audit walks again, finds the stray blob and clears rootFullyListed.
  in.walked = nullptr;
  EXPECT_FALSE(audit_hub_repository(in, never_stop())->repository.rootFullyListed);
}

TEST_F(HubAuditTest, MoreThan2048QuantsAreRefused) {
  const fs::path repo = source() / "models--org--model";
  make_hub_repo(repo, {});
  const fs::path snap = repo / "snapshots" / kRev;
  // Empty files are enough, since only the count of quant units matters here.
  for (int i = 0; i < 2049; ++i) write_file(snap / ("m" + std::to_string(i) + "-Q4_0.gguf"), "");
  // 2049 quants exceed the limit; removing one leaves exactly 2048, which is accepted.
  EXPECT_EQ(audit(repo).error(), "repository org/model contains more than 2048 importable units");
  fs::remove(snap / "m0-Q4_0.gguf");
  auto a = audit(repo);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->units.size(), 2048u);
}

}  // namespace
}  // namespace mrvn::model_import
