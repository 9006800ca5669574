/*
 * Tests the cache layout helpers: mapping repo ids to hub directory names and back, deciding which
 * ids are safe, reading a repository's main revision from its refs, recognising staging directory
 * names, measuring tree sizes with and without following links, listing entries with lossy names,
 * and naming GGUF shard groups and quantisation tokens. Most tests run a table of cases under
 * SCOPED_TRACE, so a failing row names itself. Tests that need files build a small tree in a
 * TempDir and call the helper on it directly.
 */
#include "modules/cache/layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/subprocess.hpp"

namespace mrvn::cache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// Forty lowercase hex digits, the shortest revision form the ref tests accept.
const std::string kRev40(40, 'a');

TEST(RepoDirNameTest, FormatsAndParses) {
  // Each row gives an id, the directory name it formats to, and what parsing that name gives back;
  // the round trip is not always the identity.
  struct Case {
    std::string id;
    std::string dir;
    // nullopt would mean the name is not read as a model directory.
    std::optional<std::string> back;
  };
  const Case cases[] = {
      {"org/name", "models--org--name", "org/name"},
      {"gpt2", "models--gpt2", "gpt2"},
      {"a/b/c", "models--a--b--c", "a/b/c"},
      {"a--b/c", "models--a--b--c", "a/b/c"},  // ids holding "--" do not map back
      {"a/-b", "models--a---b", "a/-b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(format_repo_dir_name(c.id), c.dir);
    EXPECT_EQ(parse_repo_dir_name(c.dir), c.back);
  }
  // A bare "models--" with nothing after it, and any prefix other than "models--", both parse to
  // nothing.
  EXPECT_EQ(parse_repo_dir_name("models--"), std::nullopt);
  EXPECT_EQ(parse_repo_dir_name("datasets--a--b"), std::nullopt);
  EXPECT_EQ(join_hub_repo_dir("/c", "o/n"), fs::path("/c/hub/models--o--n"));
  // The suffix is appended to the last path component, so the lock file sits beside the repository
  // directory rather than inside it.
  EXPECT_EQ(append_path_suffix("/c/hub/models--a--b", ".mrvn.lock"), fs::path("/c/hub/models--a--b.mrvn.lock"));
  // A trailing slash is dropped before appending, so "models--a--b/" still yields a sibling path.
  EXPECT_EQ(append_path_suffix("/c/hub/models--a--b/", ".x"), fs::path("/c/hub/models--a--b.x"));
}

// Safe ids name one directory under hub/; "owner/name" or the hub's older
// single "name". Describing files wants both parts.
TEST(RepoIdTest, SafeAndCompleteIds) {
  // safe means the id names exactly one directory under hub/; complete additionally requires the
  // "owner/name" form.
  struct Case {
    std::string id;
    bool safe;
    bool complete;
  };
  // "gpt2" is safe but incomplete. Empty parts, ".." and "." segments, extra slashes, spaces,
  // backslashes and an embedded NUL are all refused. The four-argument string constructor keeps
  // the NUL in the id.
  const Case cases[] = {
      {"org/name", true, true},         {"Org_1/na-me.v2", true, true}, {"gpt2", true, false},
      {"", false, false},               {"/", false, false},           {"org/", false, false},
      {"/name", false, false},          {"a/b/c", false, false},       {"..", false, false},
      {"org/..", false, false},         {"./b", false, false},         {"../../../tmp/evil", false, false},
      {"o/b c", false, false},          {"o\\b", false, false},        {std::string("o/b\0", 4), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_safe_repo_id(c.id), c.safe);
    EXPECT_EQ(is_complete_safe_repo_id(c.id), c.complete);
  }
}

// Each test gets repo() as models--o--n inside its own temporary directory; ref() creates refs/
// when needed and writes one ref file.
class RefsTest : public ::testing::Test {
 protected:
  fs::path repo() const { return dir_.path() / "models--o--n"; }
  void ref(const std::string& name, const std::string& content) {
    fs::create_directories(repo() / "refs");
    write_text((repo() / "refs" / name).string(), content);
  }
  TempDir dir_;
};

// With no "main" ref, alpha's revision is returned over beta's. Once "main" exists its content
// wins, with the surrounding spaces and newline trimmed.
TEST_F(RefsTest, ReadsMainOrFirstRefTrimmed) {
  ref("alpha", std::string(40, 'b'));
  ref("beta", std::string(40, 'c'));
  EXPECT_EQ(read_main_ref_revision(repo()), std::string(40, 'b'));
  ref("main", "  " + kRev40 + "\n");
  EXPECT_EQ(read_main_ref_revision(repo()), kRev40);
}

// A publication killed between writing its next "main" and renaming it
// leaves no ref: the repository is not resolved until a publication ends.
TEST_F(RefsTest, TheNextMainOfAPublicationIsNoRef) {
  // The snapshot directory exists, so the nullopt below comes from the ref alone.
  fs::create_directories(repo() / "snapshots" / kRev40);
  ref(std::string(kNextMainRefName), kRev40);
  EXPECT_EQ(read_main_ref_revision(repo()), std::nullopt);
  EXPECT_FALSE(has_resolved_snapshot(repo()));
  // An ordinary ref still resolves while the unfinished next-main file is present, since that name
  // is skipped when picking a ref.
  ref("zeta", std::string(40, 'b'));
  EXPECT_EQ(read_main_ref_revision(repo()), std::string(40, 'b'));
  ref("main", kRev40);
  EXPECT_EQ(read_main_ref_revision(repo()), kRev40);
}

TEST_F(RefsTest, RefusesAnythingButFortyOrSixtyFourHexDigits) {
  struct Case {
    std::string name;
    std::string content;
    bool ok;
  };
  // Only 40 or 64 hex digits pass, in either case. Lengths 39, 41 and 63, a non-hex letter, an
  // embedded NUL and a path are all refused.
  const Case cases[] = {
      {"39", std::string(39, 'a'), false},
      {"41", std::string(41, 'a'), false},
      {"63", std::string(63, 'a'), false},
      {"g", std::string(39, 'a') + "g", false},
      {"upper", std::string(40, 'A'), true},
      {"64", std::string(64, 'f'), true},
      {"nul", std::string(20, 'a') + std::string(1, '\0') + std::string(19, 'a'), false},
      {"dotdot", "../../../etc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ref("main", c.content);
    auto got = read_main_ref_revision(repo());
    EXPECT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      // Accepted content is returned as written, so uppercase digits are not lowercased.
      EXPECT_EQ(*got, c.content);
    }
    // is_snapshot_revision applies the same rule to a bare string.
    EXPECT_EQ(is_snapshot_revision(c.content), c.ok);
  }
}

TEST_F(RefsTest, ResolvedSnapshotNeedsTheRevisionDirectory) {
  // No ref at all, then a ref whose snapshots/<rev> is missing: neither counts as resolved.
  EXPECT_FALSE(has_resolved_snapshot(repo()));
  ref("main", kRev40);
  EXPECT_FALSE(has_resolved_snapshot(repo()));
  fs::create_directories(dir_.path() / "elsewhere");
  fs::create_directories(repo() / "snapshots");
  // A symlink under snapshots/ that points to a directory elsewhere is enough for the revision
  // directory to exist.
  fs::create_directory_symlink(dir_.path() / "elsewhere", repo() / "snapshots" / kRev40);
  EXPECT_TRUE(has_resolved_snapshot(repo()));
}

TEST(RepoDirNameTest, KnowsTheStagingNamesOfThisCache) {
  const std::string rev40(40, 'a');
  const std::string rev64(64, 'F');
  struct Case {
    std::string name;
    bool staging;
  };
  // A staging name is a repository name followed by ".staging-tmp", optionally with "-old" or "-"
  // plus a 40- or 64-digit revision. Any other tail, and an empty repository part as in
  // "models--.staging-tmp", are refused.
  const Case cases[] = {
      {"models--o--m.staging-tmp", true},
      {"models--o--m.staging-tmp-old", true},
      {"models--o--m.staging-tmp-" + rev40, true},
      {"models--o--m.staging-tmp-" + rev64, true},
      {"models--o--m.staging-tmp-final", false},
      {"models--o--m.staging-tmp-" + rev40 + "x", false},
      {"models--o--m.staging-tmpx", false},
      {"models--o--m", false},
      {"models--.staging-tmp", false},
      {"other.staging-tmp", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_repo_staging_dir_name(c.name), c.staging) << c.name;
    // is_staging_dir_name_of also demands that the prefix be exactly the given repository name
    // followed by a dot.
    EXPECT_EQ(is_staging_dir_name_of(c.name, "models--o--m"), c.staging && c.name.starts_with("models--o--m."))
        << c.name;
  }
  // A longer name that merely starts with the repository name does not match.
  EXPECT_FALSE(is_staging_dir_name_of("models--o--mm.staging-tmp", "models--o--m"));

  // The places only the worker writes, with those of the model import.
  const Case worker[] = {
      {".staging-tmp", true},
      {"models--o--m.staging-tmp-old", true},
      {".mrvn-removed-models--o--m", true},
      {".models--o--m.mrvn-import-" + rev40, true},
      {".models--o--m.mrvn-import-" + rev64 + ".identity", true},
      {".models--o--m.mrvn-import-abc", false},
      {"models--o--m.mrvn-import-" + rev40, false},
      {".other.mrvn-import-" + rev40, false},
      {".models--o--m.mrvn-import-" + rev40 + ".identity.tmp", false},
      {"models--o--m", false},
      {"models--o--m.mrvn.lock", false},
      {".staging-tmp-x", false},
  };
  for (const auto& c : worker) {
    EXPECT_EQ(is_worker_staging_name(c.name), c.staging) << c.name;
    // Import staging names are the subset of worker names that contain kImportStagingInfix. They
    // are hidden, carry a full revision, and may end in ".identity" but not ".identity.tmp".
    EXPECT_EQ(is_import_staging_name(c.name), c.staging && c.name.find(kImportStagingInfix) != std::string::npos)
        << c.name;
  }
}

TEST(MeasureTest, CountsSevenLevelsAndFollowsLinksOnlyWhenAsked) {
  TempDir dir;
  // Builds six nested "d" directories, with a seventh below them.
  fs::path six = dir.path();
  for (int i = 0; i < 6; ++i) six /= "d";
  fs::create_directories(six / "d");
  write_text((six / "f").string(), "12345");          // inside six subdirectories: counted
  write_text((six / "d" / "g").string(), "1234567");  // inside seven: not counted
  write_text((dir.path() / "big").string(), std::string(1000, 'x'));
  fs::create_directories(dir.path() / "other");
  fs::create_symlink("../big", dir.path() / "other" / "link");
  // 1005 = 5 bytes of f (inside six subdirectories) + 1000 of big. g, seven levels down, is
  // skipped, and the symlink in "other" is not followed.
  EXPECT_EQ(measure_tree_bytes(dir.path()), 1005U);
  EXPECT_EQ(measure_tree_bytes(dir.path() / "other"), 0U);
  // Followed: every level, and "big" again through the link.
  EXPECT_EQ(measure_tree_bytes_following_links(dir.path()), 2012U);
  // The same link measured from "other" leads out of it.
  EXPECT_EQ(measure_tree_bytes_following_links(dir.path() / "other"), 0U);
  // The measured directory itself is not followed when it is a link.
  fs::create_directory_symlink(dir.path(), dir.path() / "other" / "self");
  // The starting path is itself a symlink, so both variants measure it as 0.
  EXPECT_EQ(measure_tree_bytes(dir.path() / "other" / "self"), 0U);
  EXPECT_EQ(measure_tree_bytes_following_links(dir.path() / "other" / "self"), 0U);
}

TEST(MeasureTest, FollowingLinksSurvivesALinkLoop) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  write_text((dir.path() / "a" / "b" / "f").string(), "abc");
  // "up" and "root" point back to ancestors, forming loops.
  fs::create_directory_symlink("..", dir.path() / "a" / "b" / "up");
  fs::create_directory_symlink("..", dir.path() / "a" / "root");
  // Only f's 3 bytes are counted, so a directory reached again through a loop adds nothing.
  EXPECT_EQ(measure_tree_bytes_following_links(dir.path()), 3U);
  EXPECT_EQ(measure_tree_unique_bytes(dir.path()), 3U);
}

TEST(MeasureTest, UniqueBytesCountEachFileOnceHoweverItIsReached) {
  TempDir dir;
  fs::create_directories(dir.path() / "blobs");
  fs::create_directories(dir.path() / "snapshots" / "r");
  write_text((dir.path() / "blobs" / "b1").string(), std::string(1000, 'x'));
  write_text((dir.path() / "blobs" / "b2").string(), "12345");
  fs::create_symlink("../../blobs/b1", dir.path() / "snapshots" / "r" / "w1");
  fs::create_symlink("../../blobs/b1", dir.path() / "snapshots" / "r" / "w1-again");
  fs::create_hard_link(dir.path() / "blobs" / "b2", dir.path() / "snapshots" / "r" / "w2");
  // 3010 = b1 counted three times (directly and through both symlinks) + b2 counted twice
  // (directly and through its hard link).
  EXPECT_EQ(measure_tree_bytes_following_links(dir.path()), 3010U);
  // 1005 = 1000 + 5: each file is counted once, whether it is reached through a symlink or a hard
  // link.
  EXPECT_EQ(measure_tree_unique_bytes(dir.path()), 1005U);
  // A file reached only through a link out of the tree adds nothing.
  TempDir outside;
  write_text((outside.path() / "far").string(), "abc");
  fs::create_symlink(outside.path() / "far", dir.path() / "snapshots" / "r" / "far");
  EXPECT_EQ(measure_tree_unique_bytes(dir.path()), 1005U);
}

TEST(ListingTest, HubRepoNamesAndSnapshotDirs) {
  TempDir dir;
  fs::create_directories(dir.path() / "models--a--b");
  // "models--c" is a plain file, yet it is listed below, so hub names are not filtered by entry
  // type.
  write_text(dir.file("models--c"), "");
  fs::create_directories(dir.path() / "datasets--x");
  fs::create_directories(dir.path() / std::string("models--\xff"));
  auto names = list_hub_repo_dir_names(dir.path());
  std::ranges::sort(names);
  // "datasets--x" is left out. The invalid byte 0xFF comes back as U+FFFD (EF BF BD) instead of
  // making the entry vanish.
  EXPECT_EQ(names, (std::vector<std::string>{"models--a--b", "models--c", "models--\xEF\xBF\xBD"}));

  const fs::path snaps = dir.path() / "snaps";
  fs::create_directories(snaps / "rev1");
  fs::create_directories(snaps / std::string("bad\xff"));
  write_text((snaps / "file").string(), "");
  fs::create_directory_symlink(snaps / "rev1", snaps / "link");
  auto dirs = list_snapshot_dirs(snaps);
  std::vector<std::string> got;
  for (auto& [name, path] : dirs) got.push_back(name);
  std::ranges::sort(got);
  // The plain file and the directory with the invalid name are excluded, while a symlink to a
  // directory is kept.
  EXPECT_EQ(got, (std::vector<std::string>{"link", "rev1"}));
  // The lossy listing returns all four entries regardless of type or name validity.
  EXPECT_EQ(list_entry_names_lossy(snaps).size(), 4U);
  // A missing directory yields an empty list rather than an error.
  EXPECT_TRUE(list_entry_names_lossy(dir.path() / "missing").empty());
}

TEST(GgufTest, GroupNames) {
  struct Case {
    std::string file;
    std::string group;
  };
  // A name ending in "-NNNNN-of-NNNNN.gguf" (five digits each, extension in any case) is cut to
  // its stem and lowercased, including non-ASCII letters. An empty stem stays empty. Other names
  // are returned unchanged, case and all.
  const Case cases[] = {
      {"Llama-3-Q4_K_M-00001-of-00002.gguf", "llama-3-q4_k_m"},
      {"llama-3-q4_k_m-00002-of-00002.GGUF", "llama-3-q4_k_m"},
      {"Llama-3-Q4_K_M.gguf", "Llama-3-Q4_K_M.gguf"},
      {"model-00001-of-00002.gguf", "model"},
      {"model-1-of-2.gguf", "model-1-of-2.gguf"},
      {"-00001-of-00002.gguf", ""},
      {"x-0000\xc3\xa9-of-00002.gguf", "x-0000\xc3\xa9-of-00002.gguf"},
      {"config.json", "config.json"},
      {"\xC3\x84RGER-00001-of-00002.gguf", "\xC3\xA4rger"},  // Unicode lower-casing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(derive_gguf_group_name(c.file), c.group);
  }
}

TEST(GgufTest, QuantPattern) {
  struct Case {
    std::string file;
    std::optional<std::string> token;
  };
  // The token is taken from capture group 1. Names with no separated token, such as "q4km" or a
  // bare "q", do not match.
  const Case cases[] = {
      {"Llama-3-Q4_K_M.gguf", "Q4_K_M"}, {"model.f16.gguf", "f16"},   {"gpt-MXFP4-00001-of-00002.gguf", "MXFP4"},
      {"x-IQ2_XS.gguf", "IQ2_XS"},       {"q4km.gguf", std::nullopt}, {"model-q.gguf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::smatch m;
    const bool found = std::regex_search(c.file, m, gguf_quant_pattern());
    ASSERT_EQ(found, c.token.has_value());
    if (found) {
      EXPECT_EQ(m[1].str(), *c.token);
    }
  }
}

}  // namespace
}  // namespace mrvn::cache
