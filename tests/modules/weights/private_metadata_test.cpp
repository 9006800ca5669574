/*
 * Checks that private model metadata loads from a hub-style cache repository only when the JSON
 * and the files on disk agree. SetUp hashes two scratch files with sha256sum and lists them in a
 * manifest. The manifest's root digest doubles as the revision and as the snapshot directory name.
 * SetUp then lays out that snapshot and writes the metadata to .mrvn-private.json in the
 * repository. Each test then loads through the fixture, validates a handle or revision directly,
 * or alters one thing in the layout and expects a refusal.
 */
#include "modules/cache/private_metadata.hpp"

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "weights_fixture.hpp"

namespace mrvn::weights {
namespace {

namespace fs = std::filesystem;
using test::sha256sum;

class PrivateMetadataTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The revision is the manifest's root, which needs the digests first.
    fs::create_directories(dir_.path() / "scratch");
    // "weights" is 7 bytes and "{}" is 2, matching the sizes 7 and 2 in the manifest and its
    // total_size of 9; the scratch copies exist only to be hashed.
    testing::write_text(dir_.file("scratch/w"), "weights");
    testing::write_text(dir_.file("scratch/c"), "{}");
    metadata_.handle = "mrvn/llama-3.1_8b";
    metadata_.manifest.files = {{"w.bin", sha256sum(dir_.path() / "scratch/w"), 7},
                                {"cfg/config.json", sha256sum(dir_.path() / "scratch/c"), 2}};
    metadata_.manifest.total_size = 9;
    metadata_.manifest.root_sha256 = cache::compute_manifest_root_sha256(metadata_.manifest.files);
    metadata_.architecture.hidden_size = 4096;
    // load() passes this revision, and the snapshot directory below is named after it, so changing
    // one without the other makes them disagree.
    revision_ = metadata_.manifest.root_sha256;
    repo_ = dir_.path() / "hub" / "models--mrvn--llama-3.1_8b";
    snapshot_ = repo_ / "snapshots" / revision_;
    fs::create_directories(snapshot_ / "cfg");
    fs::create_directories(repo_ / "blobs");
    testing::write_text((repo_ / "blobs" / "w").string(), "weights");
    // w.bin is a link into the repository's blobs while cfg/config.json is a plain file, so both
    // kinds of listed entry are present.
    fs::create_symlink(repo_ / "blobs" / "w", snapshot_ / "w.bin");
    testing::write_text((snapshot_ / "cfg" / "config.json").string(), "{}");
    write_metadata(pretty(metadata_));
  }
  static std::string pretty(const cache::PrivateModelMetadata& m) {
    return *json::write_pretty(cache::serialize_private_model_metadata_value(m));
  }
  void write_metadata(const std::string& text) { testing::write_text((repo_ / ".mrvn-private.json").string(), text); }
  // Always asks with the fixture's current handle and revision_, so a case that changes revision_
  // changes what is looked up.
  std::optional<cache::PrivateModelMetadata> load() { return cache::load_private_model_metadata(repo_, metadata_.handle, revision_); }

  testing::TempDir dir_;
  cache::PrivateModelMetadata metadata_;
  std::string revision_;
  fs::path repo_;
  fs::path snapshot_;
};

TEST_F(PrivateMetadataTest, LoadsAValidModel) {
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, metadata_);
}

TEST_F(PrivateMetadataTest, HandlesAndSlugs) {
  struct Case {
    std::string id;
    bool valid;
  };
  // From these cases: the owner must be mrvn, and the slug must be lowercase, non-empty and at
  // most 64 characters (64 passes, 65 fails), with no leading or trailing hyphen and no doubled
  // hyphen or dot.
  const Case cases[] = {
      {"mrvn/a", true},
      {"mrvn/llama-3.1_8b", true},
      {"mrvn/" + std::string(64, 'a'), true},
      {"mrvn/", false},
      {"mrvn/-a", false},
      {"mrvn/a-", false},
      {"mrvn/a--b", false},
      {"mrvn/a..b", false},
      {"mrvn/Llama", false},
      {"mrvn/" + std::string(65, 'a'), false},
      {"acme/a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    cache::PrivateModelMetadata m = metadata_;
    m.handle = c.id;
    EXPECT_EQ(cache::validate_private_model_metadata(m, c.id, revision_), c.valid);
  }
  // A well-formed handle is still refused when it differs from the handle the caller asks for.
  EXPECT_FALSE(cache::validate_private_model_metadata(metadata_, "mrvn/other", revision_));
}

TEST_F(PrivateMetadataTest, RevisionRules) {
  std::string upper = revision_;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(cache::validate_private_model_metadata(metadata_, metadata_.handle, upper));
  // Only the exact lowercase revision passes; the same digest in upper case and its first 40
  // characters are both refused.
  EXPECT_FALSE(cache::validate_private_model_metadata(metadata_, metadata_.handle, revision_.substr(0, 40)));
  EXPECT_TRUE(cache::validate_private_model_metadata(metadata_, metadata_.handle, revision_));
}

TEST_F(PrivateMetadataTest, RefusedFiles) {
  struct Case {
    std::string name;
    std::function<void(PrivateMetadataTest&)> change;
  };
  // Each case spoils one thing in an otherwise valid fixture, so the refusal can only come from
  // that change; "weights!" below is 8 bytes against the listed 7.
  const Case cases[] = {
      {"extra top-level key",
       [](PrivateMetadataTest& t) {
         auto v = cache::serialize_private_model_metadata_value(t.metadata_);
         v["extra"] = 1;
         t.write_metadata(v.dump());
       }},
      {"extra architecture key",
       [](PrivateMetadataTest& t) {
         auto v = cache::serialize_private_model_metadata_value(t.metadata_);
         v["architecture"]["other"] = 1;
         t.write_metadata(v.dump());
       }},
      {"architecture null",
       [](PrivateMetadataTest& t) {
         auto v = cache::serialize_private_model_metadata_value(t.metadata_);
         v["architecture"] = nullptr;
         t.write_metadata(v.dump());
       }},
      {"hiddenSize 0",
       [](PrivateMetadataTest& t) {
         t.metadata_.architecture.hidden_size = 0;
         t.write_metadata(pretty(t.metadata_));
       }},
      {"hiddenSize 2^31",
       [](PrivateMetadataTest& t) {
         // 2147483648 is one past the largest signed 32-bit value.
         t.metadata_.architecture.hidden_size = 2147483648ULL;
         t.write_metadata(pretty(t.metadata_));
       }},
      {"symbolic link",
       [](PrivateMetadataTest& t) {
         // The link points at the same valid JSON, so only the link itself can cause the refusal.
         fs::rename(t.repo_ / ".mrvn-private.json", t.dir_.path() / "real.json");
         fs::create_symlink(t.dir_.path() / "real.json", t.repo_ / ".mrvn-private.json");
       }},
      {"listed file outside the repository",
       [](PrivateMetadataTest& t) {
         fs::remove(t.snapshot_ / "w.bin");
         // The new target holds the same "weights" content and digest, so only its place outside
         // the repository differs.
         fs::create_symlink(t.dir_.path() / "scratch" / "w", t.snapshot_ / "w.bin");
       }},
      {"listed file of another size",
       [](PrivateMetadataTest& t) { testing::write_text((t.repo_ / "blobs" / "w").string(), "weights!"); }},
      {"reserved path",
       [](PrivateMetadataTest& t) {
         t.metadata_.manifest.files[1].path = ".mrvn.lock";
         // Root and revision are recomputed so the digests still agree with the renamed entry.
         t.metadata_.manifest.root_sha256 = cache::compute_manifest_root_sha256(t.metadata_.manifest.files);
         t.revision_ = t.metadata_.manifest.root_sha256;
         t.write_metadata(pretty(t.metadata_));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    EXPECT_FALSE(load());
    // Restore the fixture for the next case.
    fs::remove_all(dir_.path() / "hub");
    // Only the symbolic-link case creates real.json; the non-throwing result of fs::remove on a
    // missing file keeps the other cases from failing here.
    fs::remove(dir_.path() / "real.json");
    // SetUp rewrites the scratch files, rebuilds hub and reassigns metadata_ and revision_,
    // undoing every kind of change above.
    SetUp();
  }
}

TEST_F(PrivateMetadataTest, ExtraManifestKeysAndNullArchitectureAreFine) {
  auto v = cache::serialize_private_model_metadata_value(metadata_);
  // Unknown keys are tolerated inside manifest, unlike at the top level or in architecture, and a
  // null field inside architecture passes where a null architecture does not.
  v["manifest"]["note"] = "x";
  v["architecture"]["hiddenSize"] = nullptr;
  write_metadata(v.dump());
  auto loaded = load();
  ASSERT_TRUE(loaded);
  // SetUp set only hidden_size, so with it nulled the loaded architecture equals a
  // default-constructed one.
  EXPECT_EQ(loaded->architecture, cache::PrivateModelArchitecture{});
}

TEST_F(PrivateMetadataTest, SizeLimitIsExact) {
  const std::string text = pretty(metadata_);
  // Padding the JSON with spaces to exactly kPrivateMetadataMaxBytes still loads, and one byte
  // more fails, so the limit is inclusive; the subtraction needs the text to be shorter than the
  // limit.
  write_metadata(text + std::string(cache::kPrivateMetadataMaxBytes - text.size(), ' '));
  EXPECT_TRUE(load());
  write_metadata(text + std::string(cache::kPrivateMetadataMaxBytes - text.size() + 1, ' '));
  EXPECT_FALSE(load());
}

TEST(PrivateMetadataJsonTest, SerializesFiveNulls) {
  cache::PrivateModelMetadata m;
  m.handle = "mrvn/a";
  auto v = cache::serialize_private_model_metadata_value(m);
  EXPECT_EQ(
      v["architecture"].dump(),
      R"({"numAttentionHeads":null,"numKeyValueHeads":null,"maxPositionEmbeddings":null,"hiddenSize":null,"numHiddenLayers":null})");
  // This round trip goes through deserialization alone, without the checks against files on disk,
  // so an empty manifest suffices.
  auto back = cache::deserialize_private_model_metadata(v.dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace mrvn::weights
