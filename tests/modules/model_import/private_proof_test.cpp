// The content proof of a raw-weights folder: walk, hashing, config.json
// shape and the private metadata file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "module/ws_message.hpp"
#include "modules/model_import/engine/private/private_proof.hpp"
#include "modules/staging/chunked/digest.hpp"
#include "modules/weights/manifest.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "support/async_test.hpp"
#include "support/installed_pool.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// One mebibyte (2^20 bytes). The counting test below implies that files are read in chunks of this
// size, so the file sizes in these tests fix how many reads each file takes.
constexpr std::uint64_t kMiB = 1048576;

// Computes a reference digest with a separate staging::Digest over the whole string, so each
// file's recorded sha256 is checked against an independent hash of the bytes read back from disk.
std::string sha256_of(const std::string& bytes) {
  staging::Digest digest(staging::Digest::Kind::Sha256);
  digest.update(bytes);
  return digest.finish_hex();
}

// A stop check that runs `hook` with its call number and stops from call
// `stop_at` on. Files are hashed on several threads at once: calls are
// counted atomically and the hook runs under a lock.
struct ScriptedCheck {
  // Total number of checks made so far. The tests compare it with exact counts after a run, so
  // every call must be counted, whichever thread makes it.
  std::atomic<int> calls{0};
  // A negative value means the check never stops; otherwise every call numbered stop_at or later
  // returns cancelled, not only the first.
  int stop_at = -1;
  // Optional. An empty hook is skipped, so a counting or stopping check needs no hook.
  std::function<void(int)> hook;
  std::mutex hook_mutex;
  // The returned lambda captures this, so the ScriptedCheck must outlive the hashing call that
  // uses it; each test keeps it on the stack for the whole run.
  ImportStopCheck check() {
    return [this]() -> std::optional<ImportStop> {
      // Pre-increment makes the first call number 1. When a run stops at once, calls therefore
      // ends equal to stop_at.
      const int call = ++calls;
      if (hook) {
        std::lock_guard lock(hook_mutex);
        hook(call);
      }
      // The hook runs before the stop decision, so a test can change files at exactly the call it
      // stops on or just before.
      if (stop_at >= 0 && call >= stop_at) return ImportStop::cancelled();
      return std::nullopt;
    };
  }
};

// Installs a dedicated blocking pool for the duration of the call and runs the private hash
// through run_async. The executor argument is ignored, and the result comes back to the
// synchronous test.
ImportResult<PrivateContentProof> prove(const fs::path& folder, const std::optional<std::string>& slug,
                                        const ImportStopCheck& check, const arrival::ActivityHandle& activity) {
  ::mrvn::test::OwnPool own;
  return ::mrvn::test::run_async(
      [&](boost::asio::any_io_executor) { return hash_private_model(folder, slug, check, activity); });
}

// Each test gets a fresh temporary directory with an empty src folder and a model activity whose
// messages go to a channel holding up to 256 messages.
class PrivateProofTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (dir_, channel_, activity_), so the channel's sender
  // already exists when the activity is started with it.
  PrivateProofTest()
      : channel_(rt::make_channel<module::WsMessage>(256)),
        activity_(arrival::start_model_activity(module::ModuleContext{"node", {}, {}, {}, {}, channel_.sender, nullptr, {},
                                                                      rt::process_clock()},
                                                "op-1", "/src")) {
    fs::create_directories(src());
  }
  fs::path src() const { return dir_.path() / "src"; }
  // Creates missing parent directories so nested paths such as sub/tokenizer.json can be written
  // in one call. It returns the full path so tests can later alter the file.
  fs::path put(const std::string& relative, const std::string& bytes) {
    const fs::path path = src() / relative;
    fs::create_directories(path.parent_path());
    write_text(path.string(), bytes);
    return path;
  }
  // By default the run never stops and uses slug my-model, which yields the handle mrvn/my-model.
  ImportResult<PrivateContentProof> hash(const ImportStopCheck& check = never_stop(),
                                         std::optional<std::string> slug = std::string("my-model")) {
    return prove(src(), slug, check, activity_);
  }
  // When the proof unexpectedly succeeds, the test failure is recorded and an empty string is
  // returned, so the callers' string checks fail instead of reading an error that is not there.
  std::string error_of(const ImportStopCheck& check = never_stop()) {
    auto proof = hash(check);
    EXPECT_FALSE(proof);
    return proof ? std::string() : proof.error().text();
  }

  testing::TempDir dir_;
  rt::Channel<module::WsMessage> channel_;
  arrival::ActivityHandle activity_;
};

TEST_F(PrivateProofTest, HashesTheFolderIntoItsManifestAndMetadata) {
  // 2 MiB plus 17 bytes needs two full reads and a short tail, so chunk boundaries and partial
  // chunks are both hashed.
  const std::string big(2 * kMiB + 17, 'w');
  put("model.safetensors", big);
  put("sub/tokenizer.json", "{}");
  // A .mrvn-private.json at the top of the source is imported as an ordinary file, unlike the
  // sub/.mrvn.lock entry refused in the next test.
  put(".mrvn-private.json", "not reserved");
  // The hidden size given as the string "4096 " with a trailing space is accepted as 4096. An
  // n_ctx of 0 is not positive, so the position limit stays null. Key-value heads fall back to the
  // 32 attention heads.
  put("config.json", R"({"num_attention_heads": 32, "hidden_size": "4096 ", "n_ctx": 0})");
  fs::create_symlink("model.safetensors", src() / "alias.safetensors");

  auto proof = hash();
  ASSERT_TRUE(proof) << proof.error().text();
  // Byte-wise path order: '.' sorts before letters, and sub/tokenizer.json sorts after
  // model.safetensors because 's' follows 'm'.
  const std::vector<std::string> order = {".mrvn-private.json", "alias.safetensors", "config.json",
                                          "model.safetensors", "sub/tokenizer.json"};
  ASSERT_EQ(proof->files.size(), order.size());
  const auto& manifest = proof->metadata.manifest;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const PrivateSourceFile& file = proof->files[i];
    EXPECT_EQ(file.relative_path, order[i]);
    const std::string content = read_text(file.source_path.string());
    EXPECT_EQ(file.sha256, sha256_of(content)) << order[i];
    EXPECT_EQ(file.size, content.size());
    // The manifest lists exactly the proof's files, entry for entry, in the same order.
    EXPECT_EQ(manifest.files[i], (cache::ManifestFile{file.relative_path, file.sha256, file.size}));
    total += file.size;
  }
  // A relative link is taken under its own path, with its target's content.
  EXPECT_EQ(proof->files[1].source_path, fs::canonical(src() / "model.safetensors"));
  EXPECT_EQ(proof->files[1].sha256, sha256_of(big));
  EXPECT_FALSE(proof->has_absolute_link);
  EXPECT_EQ(manifest.version, 1u);
  EXPECT_EQ(manifest.total_size, total);
  // The root digest is recomputed here from the listed files, so any manifest entry that differs
  // from what was hashed would change it.
  EXPECT_EQ(manifest.root_sha256, cache::compute_manifest_root_sha256(manifest.files));
  EXPECT_TRUE(cache::check_manifest_consistency(manifest));
  EXPECT_EQ(proof->metadata.version, 1u);
  EXPECT_EQ(proof->metadata.handle, "mrvn/my-model");
  EXPECT_EQ(proof->source_folder, src());
  const auto& shape = proof->metadata.architecture;
  EXPECT_EQ(shape.num_attention_heads, 32u);
  EXPECT_EQ(shape.num_key_value_heads, 32u);
  EXPECT_EQ(shape.hidden_size, 4096u);
  EXPECT_EQ(shape.max_position_embeddings, std::nullopt);
  EXPECT_EQ(shape.num_hidden_layers, std::nullopt);
}

// An absolute link whose target lies inside the folder is accepted, but the proof records that it
// met one.
TEST_F(PrivateProofTest, AnAbsoluteLinkInsideIsTakenAndMarked) {
  put("w.bin", "abc");
  fs::create_symlink(fs::canonical(src() / "w.bin"), src() / "abs.bin");
  auto proof = hash();
  ASSERT_TRUE(proof) << proof.error().text();
  EXPECT_TRUE(proof->has_absolute_link);
  ASSERT_EQ(proof->files.size(), 2u);
  // abs.bin sorts before w.bin, and it carries the target's digest.
  EXPECT_EQ(proof->files[0].relative_path, "abs.bin");
  EXPECT_EQ(proof->files[0].sha256, sha256_of("abc"));
}

TEST_F(PrivateProofTest, RefusesWhatCannotBeImported) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // The outside file sits beside src in the temporary directory, so a link to it leaves the source
  // folder.
  const fs::path outside = dir_.path() / "outside.bin";
  write_text(outside.string(), "x");
  std::string deep;
  // Seventeen d/ levels plus the file go one past the stated depth limit of 16.
  for (int i = 0; i < 17; ++i) deep += "d/";
  const std::vector<Case> cases = {
      {"only an empty directory", [&] { fs::create_directories(src() / "empty"); },
       "raw model folder contains no files to import"},
      {"link out of the folder", [&] { fs::create_symlink(outside, src() / "out.bin"); },
       "private model symlink out.bin escapes its source"},
      {"link to a directory",
       [&] {
         // The directory d is created first so the link resolves and the error is about its target
         // being a directory, not about a missing path.
         put("d/f", "1");
         fs::create_symlink("d", src() / "dir-link");
       },
       "private model symlink dir-link does not target a regular file"},
      {"reserved entry", [&] { put("sub/.mrvn.lock", "1"); },
       "private model source contains reserved GPU Morvane entry sub/.mrvn.lock"},
      {"a pipe",
       [&] {
         put("a", "1");
         // The regular file a is added so the failure comes from the FIFO and not from the folder
         // having no files.
         ASSERT_EQ(::mkfifo((src() / "pipe").c_str(), 0600), 0);
       },
       "unsupported private model entry pipe"},
      {"too deep", [&] { put(deep + "f", "1"); }, "source tree exceeds the maximum depth of 16"},
      {"dangling link", [&] { fs::create_symlink("missing", src() / "gone"); },
       "resolve private model symlink: "},
      {"link loop",
       [&] {
         fs::create_symlink("loop-b", src() / "loop-a");
         fs::create_symlink("loop-a", src() / "loop-b");
       },
       "resolve private model symlink: "},
      {"name not canonical", [&] { put("a\\b", "1"); },
       "invalid private model file path: expected a canonical relative path"},
      {"name not UTF-8", [&] { put("bad\xff", "1"); }, "private model path is not valid UTF-8"},
  };
  // Each case runs in a freshly emptied src, so files from one case never affect the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src());
    fs::create_directories(src());
    c.arrange();
    auto proof = hash();
    ASSERT_FALSE(proof);
    // A system error's wording is not fixed: only its prefix is compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(proof.error().text().starts_with(c.error)) << proof.error().text();
    } else {
      EXPECT_EQ(proof.error().text(), c.error);
    }
  }
}

TEST_F(PrivateProofTest, RequiresTheSlug) {
  put("a", "1");
  // A missing slug is refused with its own message even when the folder holds a valid file.
  EXPECT_EQ(hash(never_stop(), std::nullopt).error().text(), "private import lost its slug");
}

TEST_F(PrivateProofTest, TakesSlugAndCancellationFromTheOperation) {
  put("a", "1");
  ImportModelFolderPayload request;
  request.slug = "op-model";
  // The operation supplies both the slug and the cancel flag. Hashing it twice shows that the flag
  // is read on each run.
  auto operation = std::make_shared<ImportOperation>(request);
  const auto run = [&] {
    ::mrvn::test::OwnPool own;
    return ::mrvn::test::run_async(
        [&](boost::asio::any_io_executor) { return hash_private_model(src(), operation, activity_); });
  };
  auto proof = run();
  ASSERT_TRUE(proof) << proof.error().text();
  EXPECT_EQ(proof->metadata.handle, "mrvn/op-model");
  // Requesting cancel on the same operation makes the next run fail with a cancelled error instead
  // of a proof.
  request_import_cancel(*operation);
  EXPECT_TRUE(run().error().is_cancelled());
}

TEST_F(PrivateProofTest, ChecksCancellationAtEveryEntryAndChunk) {
  put("a.bin", std::string(3 * kMiB, 'a'));
  put("b.bin", "b");
  ScriptedCheck counting;
  // Counting only, no stop: a full run over these two files makes 2 + 8 + 4 = 14 checks.
  ASSERT_TRUE(hash(counting.check()));
  // 2 entries; per file one check before it and two around each chunk read
  // (3 data reads and the final empty read of a.bin, 1 and 1 for b.bin).
  EXPECT_EQ(counting.calls, 2 + (1 + 3 * 2 + 1) + (1 + 2 + 1));

  // One file, hashed alone: every check stops at once.
  fs::remove(src() / "b.bin");
  // With only a.bin left, a full run makes 1 + 8 = 9 checks. Each stop point is below 9, and calls
  // ending equal to stop_at shows that no check runs after the first stop.
  for (int stop_at : {1, 2, 4, 7, 8}) {
    SCOPED_TRACE(stop_at);
    ScriptedCheck stopping;
    stopping.stop_at = stop_at;
    auto proof = hash(stopping.check());
    ASSERT_FALSE(proof);
    EXPECT_TRUE(proof.error().is_cancelled());
    EXPECT_EQ(stopping.calls, stop_at);
  }
}

// Files hashed at once, the later ones smaller (so they finish first):
// the manifest still lists them in path order, each with the digest
// `sha256sum` gives.
TEST_F(PrivateProofTest, FilesHashedAtOnceKeepTheManifestInPathOrder) {
  // Twelve files of (12 - i) half-MiB plus i bytes: part-a is 6 MiB (6291456 bytes) and part-l is
  // 524299 bytes. Each has its own fill character, so every digest differs.
  for (int i = 0; i < 12; ++i) {
    put("part-" + std::string(1, static_cast<char>('a' + i)) + ".bin",
        std::string((12 - i) * kMiB / 2 + static_cast<std::size_t>(i), static_cast<char>('0' + i)));
  }
  auto proof = hash();
  ASSERT_TRUE(proof) << proof.error().text();
  testing::ProcessSpec sums;
  // sha256sum in binary mode prints 64 hex digits, a space and a '*' before each name, one file
  // per line, in the order the shell glob lists them.
  sums.argv = {"/bin/sh", "-c", "sha256sum -b part-*.bin"};
  sums.cwd = src().string();
  const testing::ProcessResult summed = testing::run_process(sums);
  ASSERT_EQ(summed.exit_code, 0) << summed.err;
  std::vector<cache::ManifestFile> expected;
  std::istringstream lines(summed.out);
  for (std::string line; std::getline(lines, line);) {
    // Offset 66 skips the 64 hex digits, the space and the '*' marker, leaving the file name.
    const std::string path = line.substr(66);
    expected.push_back({path, line.substr(0, 64), fs::file_size(src() / path)});
  }
  ASSERT_EQ(expected.size(), 12u);
  EXPECT_EQ(proof->metadata.manifest.files, expected);
  // The root digest computed from the external sums must match too, so both the order and every
  // digest agree with sha256sum.
  EXPECT_EQ(proof->metadata.manifest.root_sha256, cache::compute_manifest_root_sha256(expected));
}

// The error is that of the first failing file in path order, also when a
// later file fails sooner: b is appended to as hashing starts (found once
// its 64 MiB are read, or at once), c is truncated (found at once).
TEST_F(PrivateProofTest, TheFirstFailingFileInPathOrderIsReported) {
  put("a.bin", "fine");
  // A large b keeps its hashing running long after the small files, while a and c finish or fail
  // early.
  const fs::path b = put("b.bin", std::string(64 * kMiB, 'b'));
  const fs::path c = put("c.bin", std::string(kMiB, 'c'));
  ScriptedCheck check;
  // Calls 1-3 are the walk's.
  check.hook = [&](int call) {
    // Call 4 is the first check after the three walk checks. Both files are changed there, before
    // any hashing has read them.
    if (call != 4) return;
    std::ofstream(b, std::ios::app) << "more";
    fs::resize_file(c, 10);
  };
  const std::string error = error_of(check.check());
  // The reported error names b, which precedes c in path order, even though c's truncation can be
  // found first.
  EXPECT_TRUE(error.starts_with(b.string() + " changed")) << error;
  EXPECT_TRUE(error.ends_with("; probe the folder again")) << error;
}

// Cancelled while several files are being hashed: every hashing thread
// stops at its next check, so none reads more than the chunk it was
// reading.
TEST_F(PrivateProofTest, CancellationStopsEveryFileWithinOneChunk) {
  // Six 16 MiB files are 16 reads each, long enough that several hashing threads are mid-file when
  // the stop comes.
  for (char name : std::string("abcdef")) put(std::string(1, name) + ".bin", std::string(16 * kMiB, name));
  // The number of threads used to hash six files bounds how many checks can overshoot the stop.
  const std::size_t threads = private_hash_parallelism(6);
  // 6 walk calls, then well into the hashing.
  ScriptedCheck check;
  // 6 + 20 = 26: six walk checks, then twenty checks into the hashing.
  check.stop_at = 6 + 20;
  auto proof = hash(check.check());
  ASSERT_FALSE(proof);
  EXPECT_TRUE(proof.error().is_cancelled());
  EXPECT_GE(check.calls, check.stop_at);
  // After call 26 stops, each of the other threads may still make one more check before seeing the
  // stop, so at most threads - 1 extra calls are allowed.
  EXPECT_LE(check.calls, check.stop_at + static_cast<int>(threads) - 1);
}

TEST_F(PrivateProofTest, RefusesAFileThatChanged) {
  struct Case {
    const char* name;
    int at_call;
    std::function<void(const fs::path&)> change;
    std::string error;
  };
  // Call 1 is the walk's, 2 the check before the file, 3 the one before its
  // first read.
  const std::vector<Case> cases = {
      {"truncated before hashing", 2, [](const fs::path& p) { fs::resize_file(p, 10); },
       " changed size before hashing; probe the folder again"},
      {"appended while hashed", 3, [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; },
       " changed while it was being hashed; probe the folder again"},
      {"swapped for a file of the same size", 2,
       [](const fs::path& p) {
         // The replacement has the same size as the original, so it is caught as a different file
         // rather than by a size change.
         write_text(p.string() + ".new", std::string(kMiB + 1, 'z'));
         fs::rename(p.string() + ".new", p);
       },
       " changed since it was listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src());
    // kMiB + 1 bytes needs two reads, so a change made at call 3 lands after the first read check
    // but before hashing completes.
    const fs::path file = put("w.bin", std::string(kMiB + 1, 'w'));
    ScriptedCheck check;
    check.hook = [&](int call) {
      // The hook changes the file only at its chosen call number, once per case.
      if (call == c.at_call) c.change(file);
    };
    const std::string error = error_of(check.check());
    EXPECT_TRUE(error.ends_with(c.error)) << error;
    // Every change error must name the full path of the affected file.
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
  }
}

// Each key is tried in order until one holds a positive integer. Zero, negatives, non-integral
// numbers, values above 2147483647, booleans, null and strings that are not a single signed-plus
// or bare decimal are all skipped. A nested object, when given, is searched before the top level.
TEST(PrivateConfigLookup, TakesThePositiveIntegersOfTheFirstKeyThatHasOne) {
  struct Case {
    const char* nested;
    const char* top;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<std::string_view> keys = {"a", "b"};
  const std::vector<Case> cases = {
      {nullptr, R"({"a": 7})", 7},
      {nullptr, R"({"a": 0, "b": 5})", 5},
      {nullptr, R"({"a": -3})", std::nullopt},
      {nullptr, R"({"a": 4.0})", std::nullopt},
      {nullptr, R"({"a": 2147483647})", 2147483647},
      {nullptr, R"({"a": 2147483648})", std::nullopt},
      {nullptr, R"({"a": " +12\t"})", 12},
      {nullptr, R"({"a": "-12"})", std::nullopt},
      {nullptr, R"({"a": "1 2"})", std::nullopt},
      {nullptr, R"({"a": "", "b": "0x10"})", std::nullopt},
      {nullptr, R"({"a": true, "b": null})", std::nullopt},
      {nullptr, R"({"a": "99999999999999999999999"})", std::nullopt},
      {R"({"b": 3})", R"({"a": 9})", 3},
      {R"({"b": 0})", R"({"a": 9})", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top);
    auto top = json::parse(c.top);
    ASSERT_TRUE(top);
    std::optional<json::Value> nested;
    // The nested text is assumed to parse; nullptr is passed below when a case has no nested part.
    if (c.nested) nested = *json::parse(c.nested);
    EXPECT_EQ(lookup_config_value(nested ? &*nested : nullptr, *top, keys), c.expected);
  }
}

// read_private_architecture reads config.json from the given folder. The case list is in field
// order: attention heads, key-value heads, position limit, hidden size, layers.
TEST(PrivateConfigShape, ReadsTheNestedConfigFirstAndIsNullWhenUnusable) {
  testing::TempDir dir;
  const fs::path config = dir.path() / "config.json";
  struct Case {
    const char* name;
    std::string text;
    cache::PrivateModelArchitecture expected;
  };
  const cache::PrivateModelArchitecture none;
  const std::vector<Case> cases = {
      {"nested wins",
       R"({"hidden_size": 1, "llm_config": [], "text_config": {"hidden_size": 2048, "n_head": 16, "num_kv_heads": 4},
           "language_config": {"n_layer": 5}, "num_layers": 24, "max_sequence_length": 8192})",
       {16, 4, 8192, 2048, 24}},
      {"key value heads null with attention heads null", R"({"n_embd": 768})",
       {std::nullopt, std::nullopt, std::nullopt, 768, std::nullopt}},
      {"not an object", "[1]", none},
      {"malformed", "{", none},
      {"too large", R"({"hidden_size": 4096, "pad": ")" + std::string(kPrivateConfigMaxBytes, ' ') + "\"}", none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(config.string(), c.text);
    EXPECT_EQ(read_private_architecture(dir.path()), c.expected);
  }
  fs::remove(config);
  // With no config.json present, the result is the same all-null shape as for an unusable file.
  EXPECT_EQ(read_private_architecture(dir.path()), none);

  // A link is followed; a FIFO is never waited on.
  write_text((dir.path() / "real.json").string(), R"({"hidden_size": 64})");
  fs::create_symlink("real.json", config);
  EXPECT_EQ(read_private_architecture(dir.path()).hidden_size, 64u);
  fs::remove(config);
  // A FIFO named config.json gives the null shape; the call returns without waiting for a writer.
  ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
  EXPECT_EQ(read_private_architecture(dir.path()), none);
  // "+12" is accepted and copied to key-value heads; n_ctx 2147483648 is too large and d_model -5
  // is negative, so both stay null.
  EXPECT_EQ(private_architecture_from_config(R"({"n_head": "+12", "n_ctx": 2147483648, "d_model": -5})"),
            (cache::PrivateModelArchitecture{12, 12, std::nullopt, std::nullopt, std::nullopt}));
}

// The metadata file must match byte for byte: two-space indentation, camelCase architecture keys,
// null for unset fields and no trailing newline. refs/main holds the root digest as the revision.
TEST(PrivateMetadataFile, IsWrittenExactlyWithItsRevision) {
  testing::TempDir dir;
  const fs::path staging = dir.path() / "hub" / ".models--mrvn--m.mrvn-import-r";
  cache::PrivateModelMetadata metadata;
  metadata.handle = "mrvn/m";
  metadata.manifest.files = {{"a.bin", std::string(64, 'a'), 3}, {"sub/b.bin", std::string(64, 'b'), 10}};
  metadata.manifest.total_size = 13;
  metadata.manifest.root_sha256 = cache::compute_manifest_root_sha256(metadata.manifest.files);
  metadata.architecture.hidden_size = 4096;
  ASSERT_TRUE(write_private_model_metadata(staging, metadata));

  const std::string expected = std::string("{\n") +
                               "  \"version\": 1,\n"
                               "  \"handle\": \"mrvn/m\",\n"
                               "  \"manifest\": {\n"
                               "    \"version\": 1,\n"
                               "    \"files\": [\n"
                               "      {\n"
                               "        \"path\": \"a.bin\",\n"
                               "        \"sha256\": \"" + std::string(64, 'a') + "\",\n"
                               "        \"size\": 3\n"
                               "      },\n"
                               "      {\n"
                               "        \"path\": \"sub/b.bin\",\n"
                               "        \"sha256\": \"" + std::string(64, 'b') + "\",\n"
                               "        \"size\": 10\n"
                               "      }\n"
                               "    ],\n"
                               "    \"total_size\": 13,\n"
                               "    \"root_sha256\": \"" + metadata.manifest.root_sha256 + "\"\n"
                               "  },\n"
                               "  \"architecture\": {\n"
                               "    \"numAttentionHeads\": null,\n"
                               "    \"numKeyValueHeads\": null,\n"
                               "    \"maxPositionEmbeddings\": null,\n"
                               "    \"hiddenSize\": 4096,\n"
                               "    \"numHiddenLayers\": null\n"
                               "  }\n"
                               "}";
  EXPECT_EQ(read_text((staging / ".mrvn-private.json").string()), expected);
  EXPECT_EQ(read_text((staging / "refs" / "main").string()), metadata.manifest.root_sha256);
  // No temporary file is left behind after the write.
  EXPECT_FALSE(fs::exists(staging / ".mrvn-private.json.tmp"));
  EXPECT_TRUE(fs::is_directory(staging / "snapshots"));
  // A revision's snapshot directory is snapshots/<revision> under the staging folder.
  EXPECT_EQ(private_snapshot_dir(staging, "r1"), staging / "snapshots" / "r1");
  // The cache reads back what was written.
  auto read = cache::deserialize_private_model_metadata(expected);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, metadata);

  // A second write replaces both files; a link planted as "refs" is replaced by a directory.
  fs::remove_all(staging / "refs");
  fs::create_directories(dir.path() / "elsewhere");
  // The planted refs link points at another directory. Afterwards refs is a real directory and
  // elsewhere is still empty, so the write did not follow the link.
  fs::create_symlink(dir.path() / "elsewhere", staging / "refs");
  metadata.handle = "mrvn/n";
  ASSERT_TRUE(write_private_model_metadata(staging, metadata));
  EXPECT_FALSE(fs::is_symlink(staging / "refs"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  // The second write's handle is the one found in the file.
  EXPECT_NE(read_text((staging / ".mrvn-private.json").string()).find("\"mrvn/n\""), std::string::npos);
}

TEST_F(PrivateProofTest, AProofWithoutConfigWritesNullShape) {
  put("w.bin", "weights");
  auto proof = hash();
  ASSERT_TRUE(proof);
  const fs::path staging = dir_.path() / "staging";
  ASSERT_TRUE(write_private_model_metadata(staging, proof->metadata));
  // With no config.json in the source, every architecture field is written as null.
  const std::string text = read_text((staging / ".mrvn-private.json").string());
  EXPECT_TRUE(text.ends_with("  \"architecture\": {\n    \"numAttentionHeads\": null,\n    \"numKeyValueHeads\": null,\n"
                             "    \"maxPositionEmbeddings\": null,\n    \"hiddenSize\": null,\n"
                             "    \"numHiddenLayers\": null\n  }\n}"));
  const std::string revision = read_text((staging / "refs" / "main").string());
  // The revision is the 64-character hex root digest of the manifest.
  EXPECT_EQ(revision.size(), 64u);
  EXPECT_EQ(revision, proof->metadata.manifest.root_sha256);
}

}  // namespace
}  // namespace mrvn::model_import
