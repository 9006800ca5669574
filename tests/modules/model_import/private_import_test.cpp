// Private models from raw weights through the module's `handle`: copy,
// link and move into the primary hub as "mrvn/{slug}", repeats, a slug in
// use, a wrong persisted proof, a cancelled copy resumed, retries of a
// consumed move; and the blocking transfer itself: files changed after
// hashing, links across filesystems, a failed publication of a move. Cases
// that mount run in a child process with a private mount namespace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../cache/child_process.hpp"
#include "import_services.hpp"
#include "import_tree.hpp"
#include "move_kill.hpp"
#include "json/write.hpp"
#include "module/ws_message.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/private_metadata.hpp"
#include "modules/model_import/engine/copy/import_staging.hpp"
#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "modules/model_import/engine/hugging_face/hub_import.hpp"
#include "modules/model_import/engine/private/private_transfer.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "modules/model_import/source/probe.hpp"
#include "modules/weights/marker.hpp"
#include "modules/weights/test_marker_key.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/installed_pool.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test::repo_dir_of;
using test::write_file;

constexpr std::uint64_t kMiB = 1048576;

bool mount_tmpfs(const fs::path& where, const std::string& size) {
  fs::create_directories(where);
  return ::mount("none", where.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The digests `sha256sum` gives for the files under `dir`, by relative path.
std::map<std::string, std::string> sha256sum_of(const fs::path& dir) {
  testing::ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", "find . -type f -o -type l | sort | xargs sha256sum -b"};
  spec.cwd = dir.string();
  const testing::ProcessResult run = testing::run_process(spec);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "{digest} *./{path}"
    if (line.size() > 68) out[line.substr(68)] = line.substr(0, 64);
  }
  return out;
}

struct Harness {
  // Without `own_marker_key`, markers are tagged under the key the caller
  // set up (one that outlives a killed attempt, as the worker's does).
  explicit Harness(asio::any_io_executor ex, const fs::path& root, bool own_marker_key = true)
      : marker_key(own_marker_key ? std::make_unique<weights::test::TestMarkerKey>() : nullptr),
        channel(rt::make_channel<module::WsMessage>(4096)),
        ctx(std::make_shared<const module::ModuleContext>(module::ModuleContext{
            "node", {}, root / "missing" / "manifest.json", {}, {}, channel.sender, std::make_shared<rt::Notify>(),
            ex, rt::process_clock()})),
        module(new_model_import_module(test::import_services())) {}
  std::unique_ptr<weights::test::TestMarkerKey> marker_key;
  rt::Channel<module::WsMessage> channel;
  module::ModuleContextPtr ctx;
  module::WorkerModulePtr module;

  static asio::awaitable<module::ModuleResult> run(module::WorkerModulePtr m, std::string type, json::Value payload,
                                                   module::ModuleContextPtr ctx) {
    co_return co_await m->handle(std::move(type), std::move(payload), std::move(ctx));
  }
  rt::TaskHandle<module::ModuleResult> command(std::string type, json::Value payload) {
    return rt::spawn(ctx->executor, run(module, std::move(type), std::move(payload), ctx), "command");
  }
  asio::awaitable<json::Value> probe(const fs::path& path) {
    json::Value payload = json::Value::object();
    payload["path"] = path.string();
    auto joined = co_await command("cmd:probe_model_folder", std::move(payload)).join();
    EXPECT_TRUE(joined && *joined) << (joined && !*joined ? (*joined).error().to_string() : "");
    co_return joined && *joined ? **joined : json::Value();
  }
  static json::Value payload(const std::string& op, const fs::path& path, std::string_view mode,
                             const json::Value& expected, const std::string& slug) {
    json::Value payload = json::Value::object();
    payload["operationId"] = op;
    payload["path"] = path.string();
    payload["mode"] = std::string(mode);
    payload["slug"] = slug;
    payload["expected"] = expected;
    json::Value ids = json::Value::array();
    for (const auto& unit : expected["units"]) ids.push_back(unit["id"]);
    payload["selectedUnitIds"] = std::move(ids);
    return payload;
  }
  // The reply, or the error's wire text as a JSON string.
  asio::awaitable<json::Value> import(json::Value payload) {
    auto joined = co_await command("cmd:import_model_folder", std::move(payload)).join();
    if (!joined) co_return json::Value("task failed");
    if (!*joined) co_return json::Value((*joined).error().to_string());
    co_return **joined;
  }
  std::vector<module::WsMessage> drain() {
    std::vector<module::WsMessage> out;
    while (auto m = channel.receiver.try_recv()) out.push_back(std::move(*m));
    return out;
  }
};

struct Paths {
  testing::TempDir dir;
  ::mrvn::test::ScopedEnv env;
  fs::path primary() const { return dir.path() / "primary"; }
  fs::path hub() const { return primary() / "hub"; }
  Paths() {
    env.set("MRVN_CACHE_HOST_PATH", primary().string());
    env.unset("HF_HOME");
    fs::create_directories(hub());
  }
};

std::string compact(const json::Value& value) { return json::write_compact(value).value_or("?"); }

// A raw folder: nested directories, a relative link inside and a config.json.
void make_raw_folder(const fs::path& dir, const std::string& weights) {
  write_file(dir / "model.safetensors", weights);
  write_file(dir / "config.json",
             R"({"num_attention_heads": 32, "num_key_value_heads": 8, "hidden_size": "4096 ",
                 "text_config": {"num_hidden_layers": 40}, "max_position_embeddings": 8192})");
  write_file(dir / "tokenizer" / "deep" / "vocab.txt", "a b c\n");
  fs::create_symlink("../model.safetensors", dir / "tokenizer" / "weights-alias.safetensors");
}

ImportResult<PrivateContentProof> prove(const fs::path& folder, const arrival::ActivityHandle& activity) {
  ::mrvn::test::OwnPool own;
  return ::mrvn::test::run_async([&](asio::any_io_executor) {
    return hash_private_model(folder, std::optional<std::string>("m"), never_stop(), activity);
  });
}

// What a move of `source` writes before its rename into `staging`, as it
// would find the moved folder now at `tree`: the worker's record of it.
void record_interrupted_move(const fs::path& staging, const fs::path& source, const fs::path& tree) {
  auto record = moved_source_now(source, tree, true);
  ASSERT_TRUE(record) << record.error().text();
  record->tag = moved_source_tag(*record, staging.filename().native());
  ASSERT_TRUE(record->tag);
  write_file(*moved_source_record_path(staging), encode_moved_source(*record));
}

bool no_staging_left(const fs::path& hub) {
  for (const auto& entry : fs::directory_iterator(hub)) {
    if (entry.path().filename().native().find(".mrvn-import-") != std::string::npos) return false;
  }
  return true;
}

// A copy from a second filesystem: the published repository, its
// metadata against `sha256sum`, markers, events, and the repeats.
TEST(PrivateImport, CopyPublishesTheProvenRepositoryAndRepeatsAreSafe) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    ASSERT_TRUE(mount_tmpfs(p.dir.path() / "other", "64m"));
    const fs::path raw = p.dir.path() / "other" / "my-raw";
    make_raw_folder(raw, std::string(3 * kMiB + 5, 'w'));
    const std::map<std::string, std::string> digests = sha256sum_of(raw);
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(raw);
      EXPECT_EQ(expected["kind"], "raw_weights");
      EXPECT_FALSE(expected["modes"]["link"]["available"].get<bool>());
      json::Value reply = co_await h.import(Harness::payload("op-1", raw, "copy", expected, "tiny"));
      CO_ASSERT_TRUE(reply.is_object()) << compact(reply);
      EXPECT_EQ(reply["status"], "completed") << compact(reply);
      CO_ASSERT_EQ(reply["published"].size(), 1u);
      const json::Value& entry = reply["published"][0];
      EXPECT_EQ(entry["hfRepo"], "mrvn/tiny");
      EXPECT_EQ(entry["outcome"], "published");
      const std::string root = entry["revision"].get<std::string>();
      EXPECT_EQ(entry["sizeBytes"], expected["totalBytes"]);

      const fs::path repo = p.hub() / "models--mrvn--tiny";
      auto metadata = cache::deserialize_private_model_metadata(text_of(repo / ".mrvn-private.json"));
      CO_ASSERT_TRUE(metadata);
      const cache::WeightsManifest& manifest = metadata->manifest;
      EXPECT_EQ(metadata->handle, "mrvn/tiny");
      CO_ASSERT_EQ(manifest.files.size(), digests.size());
      std::uint64_t total = 0;
      for (const cache::ManifestFile& file : manifest.files) {
        EXPECT_EQ(file.sha256, digests.at(file.path)) << file.path;
        const fs::path published = repo / "snapshots" / root / file.path;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(published))) << file.path;
        EXPECT_EQ(fs::file_size(published), file.size);
        total += file.size;
      }
      EXPECT_EQ(manifest.total_size, total);
      EXPECT_EQ(manifest.root_sha256, root);
      EXPECT_EQ(cache::compute_manifest_root_sha256(manifest.files), root);
      EXPECT_EQ(metadata->architecture.num_attention_heads, 32u);
      EXPECT_EQ(metadata->architecture.num_key_value_heads, 8u);
      EXPECT_EQ(metadata->architecture.hidden_size, 4096u);
      EXPECT_EQ(metadata->architecture.num_hidden_layers, 40u);
      EXPECT_EQ(metadata->architecture.max_position_embeddings, 8192u);
      EXPECT_EQ(text_of(repo / "refs" / "main"), root);
      EXPECT_EQ(json::Value::parse(text_of(cache::make_ownership_marker_path(repo)))["source"], "import");
      EXPECT_TRUE(weights::check_verification_marker(repo, repo / "snapshots" / root, manifest));
      EXPECT_TRUE(cache::load_private_model_metadata(repo, "mrvn/tiny", root));
      EXPECT_TRUE(no_staging_left(p.hub()));
      EXPECT_TRUE(fs::exists(raw / "model.safetensors"));

      std::vector<std::string> details;
      bool proof_ready = false;
      bool models_event = false;
      const auto events = h.drain();
      for (const auto& event : events) {
        const json::Value payload = module::payload_of(event);
        if (event.type == "worker:models_event") models_event = models_event || payload["reason"] == "imported";
        if (event.type != "worker:activity" || !payload["activity"].is_object()) continue;
        const json::Value& activity = payload["activity"];
        if (!activity["detail"].is_string()) continue;
        details.push_back(activity["detail"].get<std::string>());
        if (activity["detail"] == "private model content proof ready") {
          proof_ready = activity["rootSha256"] == root && activity["name"] == "mrvn/tiny";
        }
      }
      for (std::string_view detail : {"hashing private model files", "copying private model files"}) {
        EXPECT_NE(std::find(details.begin(), details.end(), detail), details.end()) << detail;
      }
      EXPECT_TRUE(proof_ready);
      EXPECT_TRUE(models_event);
      CO_ASSERT_FALSE(events.empty());
      EXPECT_TRUE(module::payload_of(events.back())["activity"].is_null());

      // The same folder again: already present, nothing written.
      const auto marker_time = fs::last_write_time(cache::make_ownership_marker_path(repo));
      json::Value again = co_await h.import(Harness::payload("op-2", raw, "copy", expected, "tiny"));
      CO_ASSERT_TRUE(again.is_object()) << compact(again);
      EXPECT_EQ(again["published"][0]["outcome"], "already_present") << compact(again);
      EXPECT_EQ(fs::last_write_time(cache::make_ownership_marker_path(repo)), marker_time);

      // A wrong persisted proof fails before the destination is touched.
      json::Value wrong = Harness::payload("op-3", raw, "copy", expected, "other");
      wrong["expectedRootSha256"] = std::string(64, 'f');
      EXPECT_EQ(co_await h.import(std::move(wrong)),
                json::Value("private model content root is " + root + ", expected persisted proof " +
                            std::string(64, 'f')));
      EXPECT_FALSE(fs::exists(p.hub() / "models--mrvn--other"));

      // Another folder under the slug in use.
      const fs::path second = p.dir.path() / "other" / "second";
      write_file(second / "model.safetensors", "different weights");
      json::Value second_expected = co_await h.probe(second);
      json::Value refused = co_await h.import(Harness::payload("op-4", second, "copy", second_expected, "tiny"));
      CO_ASSERT_TRUE(refused.is_object()) << compact(refused);
      EXPECT_EQ(refused["status"], "failed");
      const std::string reason = refused["failed"][0]["reason"].get<std::string>();
      EXPECT_TRUE(reason.starts_with("mrvn/tiny holds revision " + root + ", expected ")) << reason;
      EXPECT_TRUE(reason.ends_with(". Choose a new slug, or delete the existing model and import it again")) << reason;
      EXPECT_EQ(text_of(repo / "refs" / "main"), root);
    });
  });
}

TEST(PrivateImport, LinkSharesInodesAndMoveTakesTheFolderItself) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path linked = p.dir.path() / "linked";
    make_raw_folder(linked, "linked weights");
    const fs::path moved = p.dir.path() / "moved";
    make_raw_folder(moved, "moved weights");
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value linked_expected = co_await h.probe(linked);
      json::Value reply = co_await h.import(Harness::payload("op-1", linked, "link", linked_expected, "linked"));
      CO_ASSERT_TRUE(reply.is_object()) << compact(reply);
      EXPECT_EQ(reply["status"], "completed") << compact(reply);
      const std::string linked_root = reply["published"][0]["revision"].get<std::string>();
      const fs::path snapshot = p.hub() / "models--mrvn--linked" / "snapshots" / linked_root;
      EXPECT_EQ(inode_of(snapshot / "model.safetensors"), inode_of(linked / "model.safetensors"));
      EXPECT_EQ(inode_of(snapshot / "tokenizer" / "weights-alias.safetensors"), inode_of(linked / "model.safetensors"));
      EXPECT_EQ(inode_of(snapshot / "tokenizer" / "deep" / "vocab.txt"), inode_of(linked / "tokenizer" / "deep" / "vocab.txt"));
      EXPECT_TRUE(fs::exists(linked));

      json::Value moved_expected = co_await h.probe(moved);
      const std::uint64_t folder_inode = inode_of(moved);
      json::Value move = Harness::payload("op-2", moved, "move", moved_expected, "moved");
      json::Value done = co_await h.import(move);
      CO_ASSERT_TRUE(done.is_object()) << compact(done);
      EXPECT_EQ(done["status"], "completed") << compact(done);
      const std::string root = done["published"][0]["revision"].get<std::string>();
      const fs::path repo = p.hub() / "models--mrvn--moved";
      EXPECT_FALSE(fs::exists(moved));
      EXPECT_EQ(inode_of(repo / "snapshots" / root), folder_inode);
      EXPECT_TRUE(cache::load_private_model_metadata(repo, "mrvn/moved", root));

      // Retries once the source is consumed.
      json::Value without_proof = co_await h.import(move);
      CO_ASSERT_TRUE(without_proof.is_object()) << compact(without_proof);
      EXPECT_EQ(without_proof["status"], "failed");
      EXPECT_EQ(without_proof["failed"][0]["reason"],
                "source was consumed but the expected rootSha256 proof was not persisted; verify the destination "
                "manually before retrying");
      move["expectedRootSha256"] = root;
      json::Value intact = co_await h.import(move);
      CO_ASSERT_TRUE(intact.is_object()) << compact(intact);
      EXPECT_EQ(intact["published"][0]["outcome"], "already_present") << compact(intact);
      EXPECT_EQ(intact["published"][0]["sizeBytes"], moved_expected["totalBytes"]);

      // Stopped between the rename and the publication: the only copy is
      // in the staging place, and the retry publishes it.
      const fs::path staging = p.hub() / (".models--mrvn--moved.mrvn-import-" + root);
      record_interrupted_move(staging, moved, repo / "snapshots" / root);
      fs::rename(repo, staging);
      json::Value republished = co_await h.import(move);
      CO_ASSERT_TRUE(republished.is_object()) << compact(republished);
      EXPECT_EQ(republished["status"], "completed") << compact(republished);
      EXPECT_EQ(republished["published"][0]["outcome"], "published");
      EXPECT_FALSE(fs::exists(staging));
      EXPECT_EQ(inode_of(repo / "snapshots" / root), folder_inode);
      auto metadata = cache::load_private_model_metadata(repo, "mrvn/moved", root);
      CO_ASSERT_TRUE(metadata);
      EXPECT_TRUE(weights::check_verification_marker(repo, repo / "snapshots" / root, metadata->manifest));

      // A staging place whose content no longer hashes to its manifest is
      // never published.
      record_interrupted_move(staging, moved, repo / "snapshots" / root);
      fs::rename(repo, staging);
      write_file(staging / "snapshots" / root / "model.safetensors", "moved weightz");
      json::Value tampered = co_await h.import(move);
      CO_ASSERT_TRUE(tampered.is_object()) << compact(tampered);
      EXPECT_EQ(tampered["failed"][0]["reason"], "destination is absent after the source was consumed");
      EXPECT_FALSE(fs::exists(repo));
    });
  });
}

// A move stopped between the rename of the folder and its publication left
// the only copy in the staging place. A copy of the same content from
// another folder, under the same slug, publishes that copy (hashed again)
// instead of starting the place anew.
TEST(PrivateImport, ACopyPublishesWhatAnInterruptedMoveLeftFirst) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path moved = p.dir.path() / "moved";
    make_raw_folder(moved, "the same weights");
    const fs::path twin = p.dir.path() / "twin";
    make_raw_folder(twin, "the same weights");
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value moved_expected = co_await h.probe(moved);
      json::Value done = co_await h.import(Harness::payload("op-1", moved, "move", moved_expected, "same"));
      CO_ASSERT_TRUE(done.is_object()) << compact(done);
      const std::string root = done["published"][0]["revision"].get<std::string>();
      const fs::path repo = p.hub() / "models--mrvn--same";
      const std::uint64_t folder_inode = inode_of(repo / "snapshots" / root);
      const fs::path staging = p.hub() / (".models--mrvn--same.mrvn-import-" + root);
      record_interrupted_move(staging, moved, repo / "snapshots" / root);
      fs::rename(repo, staging);

      json::Value twin_expected = co_await h.probe(twin);
      json::Value copied = co_await h.import(Harness::payload("op-2", twin, "copy", twin_expected, "same"));
      CO_ASSERT_TRUE(copied.is_object()) << compact(copied);
      EXPECT_EQ(copied["status"], "completed") << compact(copied);
      EXPECT_EQ(copied["published"][0]["revision"], root);
      EXPECT_EQ(inode_of(repo / "snapshots" / root), folder_inode);
      EXPECT_TRUE(no_staging_left(p.hub()));
      auto metadata = cache::load_private_model_metadata(repo, "mrvn/same", root);
      CO_ASSERT_TRUE(metadata);
      EXPECT_TRUE(weights::check_verification_marker(repo, repo / "snapshots" / root, metadata->manifest));

      // Files there that no longer match their manifest are never published
      // nor thrown away.
      record_interrupted_move(staging, moved, repo / "snapshots" / root);
      fs::rename(repo, staging);
      write_file(staging / "snapshots" / root / "model.safetensors", "the same weightz");
      json::Value kept = co_await h.import(Harness::payload("op-3", twin, "copy", twin_expected, "same"));
      CO_ASSERT_TRUE(kept.is_object()) << compact(kept);
      EXPECT_EQ(kept["status"], "failed") << compact(kept);
      EXPECT_EQ(kept["failed"][0]["reason"], "import staging place " + staging.string() +
                                                 " holds files found nowhere else that no longer match their "
                                                 "manifest; it is kept: remove it to import again");
      EXPECT_EQ(text_of(staging / "snapshots" / root / "model.safetensors"), "the same weightz");
      EXPECT_FALSE(fs::exists(repo));
    });
  });
}

// A move refused by its rename (the folder on the primary's filesystem but
// through another mount) leaves the folder whole and no staging place.
TEST(PrivateImport, AMoveRefusedByItsRenameLeavesNothingBehind) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    ASSERT_TRUE(mount_tmpfs(p.dir.path() / "fs", "200m"));
    fs::create_directories(p.dir.path() / "fs" / "cache" / "hub");
    fs::create_directories(p.dir.path() / "fs" / "raw");
    for (const auto& [from, to] : {std::pair{p.dir.path() / "fs" / "cache", p.primary()},
                                   std::pair{p.dir.path() / "fs" / "raw", p.dir.path() / "raw"}}) {
      fs::create_directories(to);
      ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
    }
    const fs::path raw = p.dir.path() / "raw" / "bound";
    make_raw_folder(raw, "bound weights");
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(raw);
      CO_ASSERT_EQ(expected["modes"]["move"]["available"], true) << compact(expected);
      json::Value reply = co_await h.import(Harness::payload("op-1", raw, "move", expected, "bound"));
      CO_ASSERT_TRUE(reply.is_object()) << compact(reply);
      EXPECT_EQ(reply["status"], "failed");
      EXPECT_EQ(reply["failed"][0]["reason"].get<std::string>().rfind(
                    "move private model folder: Invalid cross-device link", 0),
                0u)
          << compact(reply);
      EXPECT_EQ(text_of(raw / "model.safetensors"), "bound weights");
      EXPECT_TRUE(no_staging_left(p.hub()));
      EXPECT_FALSE(fs::exists(p.hub() / "models--mrvn--bound"));
    });
  });
}

// A private copy cancelled half way keeps its staging place; the retry
// resumes the kept file and checks every byte against the manifest.
TEST(PrivateImport, ACancelledCopyResumesAndIsVerified) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    ASSERT_TRUE(mount_tmpfs(p.dir.path() / "other", "600m"));
    const fs::path raw = p.dir.path() / "other" / "big";
    write_file(raw / "a-small.bin", "small");
    write_file(raw / "model.safetensors", std::string(256 * kMiB, 'b'));
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(raw);
      const json::Value payload = Harness::payload("op-1", raw, "copy", expected, "big");
      auto running = h.command("cmd:import_model_folder", payload);
      fs::path staged;
      auto copying = [&p, &staged] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(p.hub(), ec)) {
          const std::string name = entry.path().filename().string();
          if (name.find(".mrvn-import-") == std::string::npos || name.ends_with(".identity")) continue;
          const std::string root = name.substr(name.size() - 64);
          staged = entry.path() / "snapshots" / root / "model.safetensors";
          const auto size = fs::file_size(staged, ec);
          return !ec && size > 0;
        }
        return false;
      };
      co_await ::mrvn::test::eventually(copying);
      json::Value cancel = json::Value::object();
      cancel["operationId"] = "op-1";
      auto cancelled = co_await h.command("cmd:cancel_model_import", std::move(cancel)).join();
      CO_ASSERT_TRUE(cancelled && *cancelled);
      auto joined = co_await running.join();
      CO_ASSERT_TRUE(joined && *joined);
      const json::Value stopped = **joined;
      EXPECT_EQ(stopped["status"], "failed") << compact(stopped);
      EXPECT_EQ(stopped["failed"][0]["reason"], "Model folder import cancelled by the operator");
      const std::string staging_name = staged.parent_path().parent_path().parent_path().filename().string();
      const std::string root = staging_name.substr(staging_name.size() - 64);
      EXPECT_EQ(text_of(p.hub() / (staging_name + ".identity")), root);
      EXPECT_FALSE(fs::exists(p.hub() / "models--mrvn--big"));
      const std::uint64_t kept = fs::file_size(staged);
      EXPECT_LT(kept, 256 * kMiB);
      const std::uint64_t kept_inode = inode_of(staged);

      // The retry continues the kept file (same inode, not rewritten).
      json::Value again = co_await h.import(payload);
      CO_ASSERT_TRUE(again.is_object()) << compact(again);
      EXPECT_EQ(again["status"], "completed") << compact(again);
      const fs::path published = p.hub() / "models--mrvn--big" / "snapshots" / root / "model.safetensors";
      EXPECT_EQ(fs::file_size(published), 256 * kMiB);
      EXPECT_EQ(inode_of(published), kept_inode);
      EXPECT_TRUE(no_staging_left(p.hub()));
    });
  });
}

// The points a private copy's publication passes (each path it flushes,
// each stage of the publication), counted; at `g_kill_point` the process
// is killed there.
std::vector<std::string> g_copy_points;
int g_kill_point = -1;
void pass_copy_point(std::string point) {
  if (static_cast<int>(g_copy_points.size()) == g_kill_point) ::raise(SIGKILL);
  g_copy_points.push_back(std::move(point));
}
void copy_flush_point(const fs::path& path) { pass_copy_point(path.filename().string()); }
void copy_stage_point(std::string_view stage) { pass_copy_point(std::string(stage)); }

// A private copy killed at any point of its publication, before or after
// the rename, is finished by its first retry, by copy or by link: the
// place keeps the copy's identity until it is published, so it is never
// taken for a move's. A place an earlier build left complete without its
// identity (no move recorded beside it) is started anew.
TEST(PrivateImport, ACopyKilledAnywhereInItsPublicationIsFinishedByItsRetry) {
  cache::test::expect_in_private_namespace([] {
    // The points of an uninterrupted copy.
    {
      Paths p;
      const fs::path raw = p.dir.path() / "raw";
      make_raw_folder(raw, "copied weights");
      // Pools of their own: the forked attempts below start theirs.
      ::mrvn::test::OwnPool own;
      g_copy_points.clear();
      g_kill_point = -1;
      set_private_flush_hook_for_test(copy_flush_point);
      cache::set_publish_stage_hook_for_test(copy_stage_point);
      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path());
        json::Value expected = co_await h.probe(raw);
        json::Value done = co_await h.import(Harness::payload("op-1", raw, "copy", expected, "k"));
        EXPECT_EQ(done["status"], "completed") << compact(done);
      });
      set_private_flush_hook_for_test(nullptr);
      cache::set_publish_stage_hook_for_test(nullptr);
    }
    const std::vector<std::string> points = g_copy_points;
    ASSERT_NE(std::find(points.begin(), points.end(), "import_flushed"), points.end());
    ASSERT_NE(std::find(points.begin(), points.end(), "marker_renamed"), points.end());
    const std::size_t renamed =
        static_cast<std::size_t>(std::find(points.begin(), points.end(), "import_flushed") - points.begin());

    struct Case {
      std::size_t point;
      std::string retry;
      bool identity_lost = false;
    };
    std::vector<Case> cases;
    for (std::size_t i = 0; i < points.size(); ++i) cases.push_back({i, i % 2 == 0 ? "copy" : "link"});
    cases.push_back({renamed, "copy", true});
    cases.push_back({renamed, "link", true});
    for (const Case& c : cases) {
      SCOPED_TRACE("killed at " + points[c.point] + " (" + std::to_string(c.point) + "), then " + c.retry +
                   (c.identity_lost ? ", identity lost" : ""));
      Paths p;
      weights::test::TestMarkerKey key;
      const fs::path raw = p.dir.path() / "raw";
      make_raw_folder(raw, "copied weights");
      const fs::path repo = p.hub() / "models--mrvn--k";
      const auto killed = cache::test::run_in_child([&] {
        ::mrvn::test::OwnPool own;
        g_copy_points.clear();
        g_kill_point = static_cast<int>(c.point);
        set_private_flush_hook_for_test(copy_flush_point);
        cache::set_publish_stage_hook_for_test(copy_stage_point);
        ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
          Harness h(ex, p.dir.path(), false);
          json::Value expected = co_await h.probe(raw);
          co_await h.import(Harness::payload("op-1", raw, "copy", expected, "k"));
        });
        return 0;
      });
      ASSERT_EQ(killed.signal, SIGKILL);
      ASSERT_EQ(fs::exists(repo), c.point > renamed);
      if (c.identity_lost) {
        std::size_t removed = 0;
        for (const auto& entry : fs::directory_iterator(p.hub())) {
          if (entry.path().filename().native().ends_with(".identity")) removed += fs::remove(entry.path()) ? 1 : 0;
        }
        ASSERT_EQ(removed, 1u);
      }

      ::mrvn::test::OwnPool own;
      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path(), false);
        json::Value expected = co_await h.probe(raw);
        json::Value reply = co_await h.import(Harness::payload("op-2", raw, c.retry, expected, "k"));
        CO_ASSERT_TRUE(reply.is_object()) << compact(reply);
        EXPECT_EQ(reply["status"], "completed") << compact(reply);
        const std::string root = reply["published"][0]["revision"].get<std::string>();
        EXPECT_EQ(reply["published"][0]["outcome"], c.point > renamed ? "already_present" : "published");
        EXPECT_EQ(text_of(repo / "snapshots" / root / "model.safetensors"), "copied weights");
        auto metadata = cache::load_private_model_metadata(repo, "mrvn/k", root);
        CO_ASSERT_TRUE(metadata);
        // A link's marker records its files as they were hashed: it vouches
        // for them only once they are hashed again.
        if (c.retry == "copy" || c.point > renamed) {
          EXPECT_TRUE(weights::check_verification_marker(repo, repo / "snapshots" / root, metadata->manifest));
        }
        EXPECT_TRUE(fs::exists(cache::make_ownership_marker_path(repo)));
      });
      EXPECT_TRUE(no_staging_left(p.hub()));
    }
  });
}

// The private source's steps on a proof of the test's making: the
// preparation, the fill under a reservation of what it needs, and the
// publication.
ImportResult<void> run_private_steps(const PrivateTransfer& t, const arrival::ActivityHandle& activity,
                                     const cache::DiskReservationsPtr& reservations,
                                     const ImportStopCheck& check = never_stop()) {
  auto need = prepare_private_transfer(t, activity);
  if (!need) return std::unexpected(need.error());
  auto reservation = cache::reserve_disk_space(reservations, t.staging, *need);
  if (!reservation) return std::unexpected(ImportError::message(reservation.error().to_string()));
  if (auto filled = fill_private_transfer(t, *need, check, activity, std::move(*reservation)); !filled) {
    return filled;
  }
  return publish_private_transfer(t, check);
}

// Ends the process at "renamed", as a kill right after the rename would.
void end_after_rename(std::string_view step, const fs::path&) {
  if (step == "renamed") _exit(0);
}

// Direct transfers: what the blocking work refuses and what it undoes.
class PrivateTransferTest : public ::testing::Test {
 protected:
  PrivateTransferTest()
      : channel_(rt::make_channel<module::WsMessage>(4096)),
        activity_(arrival::start_model_activity(module::ModuleContext{"node", {}, {}, {}, {}, channel_.sender, nullptr, {},
                                                                      rt::process_clock()},
                                                "op-1", "mrvn/m")) {
    fs::create_directories(hub());
    write_file(raw() / "w.bin", "weights");
    write_file(raw() / "sub" / "x.bin", "more");
  }
  fs::path raw() const { return dir_.path() / "raw"; }
  fs::path hub() const { return dir_.path() / "primary" / "hub"; }
  PrivateTransfer transfer(ImportMode mode) {
    auto proof = prove(raw(), activity_);
    EXPECT_TRUE(proof) << (proof ? "" : proof.error().text());
    PrivateTransfer t;
    t.proof = std::move(*proof);
    t.destination = hub() / "models--mrvn--m";
    t.content_root = t.proof.metadata.manifest.root_sha256;
    t.staging = *import_staging_path(t.destination, t.content_root);
    t.node_id = "node";
    t.repo_id = "mrvn/m";
    t.mode = mode;
    return t;
  }
  ImportResult<void> run(const PrivateTransfer& t) { return run_private_steps(t, activity_, reservations_); }
  // Runs the move `t` in a child process that ends right after its rename.
  void run_killed_after_rename(const PrivateTransfer& t) {
    const auto killed = cache::test::run_in_child([&] {
      set_move_step_hook_for_test(end_after_rename);
      (void)run(t);
      return 1;
    });
    ASSERT_EQ(killed.exit_code, 0);
  }
  // What the destination check says of the transfer's destination.
  static ImportResult<ExistingDestination> check_destination(const PrivateTransfer& t) {
    ProbeRepository expected;
    expected.hfRepo = "mrvn/m";
    expected.revision = t.content_root;
    expected.sizeBytes = t.proof.metadata.manifest.total_size;
    return check_existing_destination(t.destination, expected, true);
  }

  weights::test::TestMarkerKey marker_key_;
  testing::TempDir dir_;
  rt::Channel<module::WsMessage> channel_;
  arrival::ActivityHandle activity_;
  cache::DiskReservationsPtr reservations_ = std::make_shared<cache::DiskReservations>();
};

// What a transfer flushed, in order, and whether the destination existed
// at that moment.
struct Flush {
  fs::path path;
  bool published = false;
};
std::vector<Flush> g_flushes;
fs::path g_flush_destination;
void record_flush(const fs::path& path) {
  g_flushes.push_back(Flush{path, fs::exists(fs::symlink_status(g_flush_destination))});
}
// The flush of the whole file system before the publication's rename, as
// the path "syncfs".
void record_publish_stage(std::string_view stage) {
  if (stage == "import_flushed") record_flush("syncfs");
}

// Everything the publication makes durable reaches stable storage before
// the rename that publishes it (a copy's files, the metadata, "refs/main",
// the verification marker, the snapshot and staging directories, a moved
// folder's former parent, and through one flush of their file system the
// data of linked and moved files), and the hub directory naming the
// repository after it.
TEST_F(PrivateTransferTest, FlushesWhatItPublishesBeforeTheRenameAndTheHubAfter) {
  for (ImportMode mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const PrivateTransfer t = transfer(mode);
    const fs::path snapshot = t.staging / "snapshots" / t.content_root;
    std::vector<fs::path> before = {t.staging / ".mrvn-private.json", t.staging / "refs" / "main",
                                    weights::make_verification_marker_path(t.destination), snapshot / "sub",
                                    snapshot, t.staging / "snapshots", t.staging / "refs", t.staging, "syncfs"};
    if (mode == ImportMode::Copy) {
      for (const char* file : {"w.bin", "sub/x.bin"}) before.push_back(snapshot / file);
    }
    if (mode == ImportMode::Move) before.push_back(raw().parent_path());
    const std::vector<fs::path> after = {hub(), cache::make_ownership_marker_path(t.destination)};

    g_flushes.clear();
    g_flush_destination = t.destination;
    set_private_flush_hook_for_test(record_flush);
    cache::set_publish_stage_hook_for_test(record_publish_stage);
    auto done = run(t);
    set_private_flush_hook_for_test(nullptr);
    cache::set_publish_stage_hook_for_test(nullptr);
    ASSERT_TRUE(done) << done.error().text();
    const auto flushed = [](const fs::path& path, bool published) {
      for (const Flush& f : g_flushes) {
        if (f.path == path && f.published == published) return true;
      }
      return false;
    };
    for (const fs::path& path : before) EXPECT_TRUE(flushed(path, false)) << path;
    for (const fs::path& path : after) EXPECT_TRUE(flushed(path, true)) << path;
    // A link or a move writes no file content of its own to flush.
    if (mode != ImportMode::Copy) {
      EXPECT_FALSE(flushed(snapshot / "w.bin", false));
    }

    fs::remove_all(t.destination);
    fs::remove(cache::make_ownership_marker_path(t.destination));
    weights::remove_weights_verification_marker(t.destination);
  }
}

TEST_F(PrivateTransferTest, AFileChangedAfterHashingIsNeitherLinkedNorMoved) {
  for (ImportMode mode : {ImportMode::Link, ImportMode::Move}) {
    const PrivateTransfer t = transfer(mode);
    // Rewritten with the same size: only its times tell.
    struct timeval later[2] = {{1, 0}, {1, 0}};
    ASSERT_EQ(::utimes((raw() / "sub" / "x.bin").c_str(), later), 0);
    auto done = run(t);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), (raw() / "sub" / "x.bin").string() +
                                       " changed while it was being hashed; probe the folder again");
    EXPECT_FALSE(fs::exists(t.destination));
    EXPECT_FALSE(fs::exists(weights::make_verification_marker_path(t.destination)));
    EXPECT_TRUE(fs::exists(raw() / "sub" / "x.bin"));
  }
}

// A link killed after linking some of its files: the retry hashes the
// files again (their change times now the ones those links gave them),
// keeps the links already made and completes, where starting its place
// anew would change the linked files after their proof.
TEST_F(PrivateTransferTest, ALinkKilledPartWayIsCompletedByItsFirstRetry) {
  const PrivateTransfer killed = transfer(ImportMode::Link);
  const auto status = cache::test::run_in_child([&] {
    // Consulted before and after each file's link: the third call comes
    // after the first link.
    int calls = 0;
    const ImportStopCheck kill = [&calls]() -> std::optional<ImportStop> {
      if (++calls == 3) ::raise(SIGKILL);
      return std::nullopt;
    };
    (void)run_private_steps(killed, activity_, reservations_, kill);
    return 0;
  });
  ASSERT_EQ(status.signal, SIGKILL);
  const fs::path staged = killed.staging / "snapshots" / killed.content_root;
  ASSERT_NE(fs::exists(staged / "w.bin"), fs::exists(staged / "sub" / "x.bin"));
  // Well past the change time the killed link gave its file.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  const PrivateTransfer retry = transfer(ImportMode::Link);
  auto done = run(retry);
  ASSERT_TRUE(done) << done.error().text();
  const fs::path snapshot = retry.destination / "snapshots" / retry.content_root;
  for (const char* name : {"w.bin", "sub/x.bin"}) EXPECT_EQ(inode_of(snapshot / name), inode_of(raw() / name)) << name;
  EXPECT_FALSE(fs::exists(retry.staging));
}

// What an earlier attempt or anybody else left in a link's staging place
// goes, except links to the proven files at their own paths.
TEST_F(PrivateTransferTest, ALinkKeepsOnlyTheProvenLinksOfItsPlace) {
  const PrivateTransfer earlier = transfer(ImportMode::Link);
  const fs::path staging = earlier.staging;
  const fs::path snapshot = staging / "snapshots" / earlier.content_root;
  fs::create_directories(snapshot / "sub");
  fs::create_hard_link(raw() / "w.bin", snapshot / "w.bin");
  write_file(snapshot / "sub" / "x.bin", "more");  // the same bytes, another file
  write_file(snapshot / "planted.bin", "planted");
  write_file(staging / "snapshots" / std::string(64, 'e') / "old.bin", "old");
  write_file(staging / "extra" / "file", "extra");
  const std::uint64_t kept = inode_of(snapshot / "w.bin");
  // Proven as the place stands: "w.bin" with the change time its link gave it.
  const PrivateTransfer t = transfer(ImportMode::Link);
  ASSERT_EQ(t.staging, staging);
  auto done = run(t);
  ASSERT_TRUE(done) << done.error().text();
  const fs::path published = t.destination / "snapshots" / t.content_root;
  EXPECT_EQ(inode_of(published / "w.bin"), kept);
  EXPECT_EQ(inode_of(published / "sub" / "x.bin"), inode_of(raw() / "sub" / "x.bin"));
  EXPECT_EQ(text_of(published / "sub" / "x.bin"), "more");
  EXPECT_FALSE(fs::exists(published / "planted.bin"));
  EXPECT_FALSE(fs::exists(t.destination / "snapshots" / std::string(64, 'e')));
  EXPECT_FALSE(fs::exists(t.destination / "extra"));
}

TEST_F(PrivateTransferTest, AMoveRefusesAnAbsoluteLinkBeforeTouchingAnything) {
  fs::create_symlink(raw() / "w.bin", raw() / "abs.bin");
  const PrivateTransfer t = transfer(ImportMode::Move);
  ASSERT_TRUE(t.proof.has_absolute_link);
  auto done = run(t);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy");
  EXPECT_FALSE(fs::exists(t.staging));
  EXPECT_TRUE(fs::exists(raw() / "w.bin"));
  // The same folder by link is accepted.
  EXPECT_TRUE(run(transfer(ImportMode::Link)));
}

TEST_F(PrivateTransferTest, AFailedMovePublicationPutsTheFolderBack) {
  const PrivateTransfer t = transfer(ImportMode::Move);
  // The destination already holds another revision.
  const std::string other(64, 'c');
  write_file(t.destination / "refs" / "main", other);
  fs::create_directories(t.destination / "snapshots" / other);
  auto done = run(t);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "publish conflict: destination already holds revision " + other);
  EXPECT_EQ(text_of(raw() / "w.bin"), "weights");
  EXPECT_EQ(text_of(raw() / "sub" / "x.bin"), "more");
  EXPECT_FALSE(fs::exists(t.staging));
  EXPECT_FALSE(fs::exists(weights::make_verification_marker_path(t.destination)));
}

constexpr uid_t kUser = 65534;

// A moved folder of an ordinary user becomes the worker's before it is
// published: its former owner can no longer write it. Its marker records
// the files as they were hashed, before the worker held them, so it cannot
// vouch for them until a verification hashed them again.
TEST_F(PrivateTransferTest, AMovedFolderBecomesTheWorkersBeforeItIsPublished) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  fs::create_symlink("../w.bin", raw() / "sub" / "alias.bin");
  test::give_tree_to(raw(), kUser);
  ASSERT_EQ(test::open_for_writing_as(kUser, raw() / "w.bin"), 0);
  const PrivateTransfer t = transfer(ImportMode::Move);
  auto done = run(t);
  ASSERT_TRUE(done) << done.error().text();
  const fs::path snapshot = t.destination / "snapshots" / t.content_root;
  EXPECT_EQ(test::not_held_by_worker(snapshot), std::vector<std::string>{});
  EXPECT_EQ(test::open_for_writing_as(kUser, snapshot / "w.bin"), EACCES);
  EXPECT_EQ(text_of(snapshot / "sub" / "alias.bin"), "weights");

  const cache::WeightsManifest& manifest = t.proof.metadata.manifest;
  EXPECT_EQ(weights::assess_verification_marker(t.destination, snapshot, manifest),
            weights::MarkerStanding::Unsettled);
  EXPECT_TRUE(weights::confirm_verification_marker(t.destination, snapshot, manifest));
  EXPECT_TRUE(weights::check_verification_marker(t.destination, snapshot, manifest));
}

// What reaches the folder after its proof (before the rename): the moved
// folder is refused, given back to its owner as it was and put back.
TEST_F(PrivateTransferTest, AMovedFolderHoldingMoreThanItsProofIsPutBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an absolute link", [&] { fs::create_symlink("/etc/hostname", raw() / "hostname.bin"); },
       "moved model folder holds absolute symlink hostname.bin"},
      {"a link leaving the folder", [&] { fs::create_symlink("../../outside.bin", raw() / "sub" / "out.bin"); },
       "moved model folder symlink sub/out.bin escapes it"},
      {"a link inside it", [&] { fs::create_symlink("w.bin", raw() / "alias.bin"); },
       "moved private model folder holds alias.bin, which its content proof does not list; probe the folder again"},
      {"a file", [&] { write_file(raw() / "sub" / "late.bin", "late"); },
       "moved private model folder holds sub/late.bin, which its content proof does not list; probe the folder "
       "again"},
  };
  write_file(dir_.path() / "outside.bin", "outside");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::give_tree_to(raw(), kUser, 0775, 0664);
    const PrivateTransfer t = transfer(ImportMode::Move);
    c.plant();
    auto done = run(t);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_FALSE(fs::exists(t.staging));
    EXPECT_FALSE(fs::exists(t.destination));
    EXPECT_FALSE(fs::exists(weights::make_verification_marker_path(t.destination)));
    EXPECT_EQ(text_of(raw() / "w.bin"), "weights");
    for (const fs::path& path : {raw(), raw() / "sub", raw() / "w.bin", raw() / "sub" / "x.bin"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, kUser) << path;
      EXPECT_EQ(st.st_mode & 07777, fs::is_directory(path) ? 0775u : 0664u) << path;
    }
    // Back to the proven folder.
    for (const char* planted_name : {"hostname.bin", "sub/out.bin", "alias.bin", "sub/late.bin"}) {
      fs::remove(raw() / planted_name);
    }
  }
}

// The owner of a moved folder kept a writable shared mapping of one of its
// files from before the move: once the worker verified the model, a write
// through that mapping never reaches the cache, whose marker then vouches
// for the bytes it proved.
TEST_F(PrivateTransferTest, AWritableMappingMadeBeforeTheMoveNeverReachesTheCache) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  test::give_tree_to(raw(), kUser);
  test::MappedWriter writer(raw() / "w.bin", kUser);
  ASSERT_TRUE(writer.ready());
  const PrivateTransfer t = transfer(ImportMode::Move);
  auto done = run(t);
  ASSERT_TRUE(done) << done.error().text();
  const fs::path snapshot = t.destination / "snapshots" / t.content_root;
  const cache::WeightsManifest& manifest = t.proof.metadata.manifest;
  // The first stage hashes the moved files and vouches for them from then on.
  ASSERT_TRUE(weights::confirm_verification_marker(t.destination, snapshot, manifest));
  ASSERT_EQ(weights::assess_verification_marker(t.destination, snapshot, manifest), weights::MarkerStanding::Current);

  ASSERT_TRUE(writer.write("WEIGHTS"));
  EXPECT_EQ(text_of(snapshot / "w.bin"), "weights");
  EXPECT_EQ(weights::assess_verification_marker(t.destination, snapshot, manifest), weights::MarkerStanding::Current);
}

// What the move step hook does at "renamed" in the next test.
void rewrite_moved_file(std::string_view step, const fs::path& path) {
  if (step != "renamed") return;
  // The same size, its times put back: only its change time tells.
  const fs::path file = path / "sub" / "x.bin";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return;
  {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.put('M');
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// A moved file rewritten between the rename and the take-over is refused:
// the folder goes back to its source and nothing is published.
TEST_F(PrivateTransferTest, AFileRewrittenAfterTheRenameIsRefusedAndPutBack) {
  const PrivateTransfer t = transfer(ImportMode::Move);
  set_move_step_hook_for_test(rewrite_moved_file);
  auto done = run(t);
  set_move_step_hook_for_test(nullptr);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            (raw() / "sub" / "x.bin").string() + " changed while it was being hashed; probe the folder again");
  EXPECT_EQ(text_of(raw() / "sub" / "x.bin"), "More");
  EXPECT_EQ(text_of(raw() / "w.bin"), "weights");
  EXPECT_FALSE(fs::exists(t.destination));
  EXPECT_FALSE(fs::exists(weights::make_verification_marker_path(t.destination)));
  EXPECT_TRUE(fs::is_empty(hub()));
}

// A private move killed right after its rename: the next start publishes
// the model (hashed again), or, when its files no longer match their
// manifest, puts the folder back at its source.
TEST_F(PrivateTransferTest, AMoveKilledAfterItsRenameIsSettledAtTheNextStart) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "intact");
    const PrivateTransfer t = transfer(ImportMode::Move);
    ASSERT_NO_FATAL_FAILURE(run_killed_after_rename(t));
    const fs::path snapshot = t.staging / "snapshots" / t.content_root;
    ASSERT_EQ(text_of(snapshot / "w.bin"), "weights");
    ASSERT_FALSE(fs::exists(raw()));
    if (changed) write_file(snapshot / "w.bin", "WEIGHTS");

    const std::vector<InterruptedMove> left = find_interrupted_moves(hub());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].staging, t.staging);
    EXPECT_EQ(left[0].repo_id, "mrvn/m");
    settle_interrupted_move(left[0], "node", reservations_);

    auto present = check_destination(t);
    ASSERT_TRUE(present);
    if (!changed) {
      EXPECT_EQ(present->kind, ExistingDestination::Kind::Present) << present->reason;
      EXPECT_EQ(text_of(t.destination / "snapshots" / t.content_root / "sub" / "x.bin"), "more");
      EXPECT_FALSE(fs::exists(raw()));
      fs::rename(t.destination / "snapshots" / t.content_root, raw());
      fs::remove_all(t.destination);
      fs::remove(cache::make_ownership_marker_path(t.destination));
      weights::remove_weights_verification_marker(t.destination);
    } else {
      EXPECT_EQ(present->kind, ExistingDestination::Kind::Absent);
      EXPECT_EQ(text_of(raw() / "w.bin"), "WEIGHTS");
      EXPECT_EQ(text_of(raw() / "sub" / "x.bin"), "more");
    }
    EXPECT_TRUE(fs::is_empty(hub())) << "staging place or record left";
  }
}

// A put-back killed right after its rename back to the source left the
// staging place and the record of the move: the next start removes both.
TEST_F(PrivateTransferTest, APutBackKilledAfterItsRenameLeavesNothingAfterTheNextStart) {
  const PrivateTransfer t = transfer(ImportMode::Move);
  ASSERT_NO_FATAL_FAILURE(run_killed_after_rename(t));
  const auto record = read_trusted_moved_source(t.staging);
  ASSERT_TRUE(record) << record.error();
  ASSERT_TRUE(put_back_moved_tree(t.staging / "snapshots" / t.content_root, *record));
  ASSERT_EQ(text_of(raw() / "w.bin"), "weights");

  const std::vector<InterruptedMove> left = find_interrupted_moves(hub());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(settle_interrupted_move(left[0], "node", reservations_), SettledMove::Nothing);
  EXPECT_TRUE(fs::is_empty(hub())) << "staging place or record left";
  EXPECT_EQ(text_of(raw() / "w.bin"), "weights");
}

// A private move of another user's folder (directories 0755 and one 0775,
// a 0664 file, a link) whose destination holds another revision, killed
// anywhere from the take-over of the folder to the put-back after its
// failed publication; or, after such a kill, the next start killed
// anywhere in its put-back. After the next start every entry is back with
// its owner, group and mode.
TEST_F(PrivateTransferTest, AMoveKilledWhileItsFolderChangesHandsGivesEveryEntryBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  fs::create_symlink("../w.bin", raw() / "sub" / "alias.bin");
  test::give_tree_to(raw(), 1000, 0755, 0644);
  ASSERT_EQ(::chmod((raw() / "sub").c_str(), 0775), 0);
  ASSERT_EQ(::chmod((raw() / "w.bin").c_str(), 0664), 0);
  const auto before = test::owners_below(raw());
  const std::string other(64, 'c');
  const auto settle_all = [&] {
    for (const InterruptedMove& left : find_interrupted_moves(hub())) {
      (void)settle_interrupted_move(left, "node", reservations_);
    }
  };
  struct Case {
    bool at_start;
    std::string step;
  };
  const std::vector<Case> cases = {{false, "take over"}, {false, "give back"}, {false, "owner given back"},
                                   {false, "put back"},  {true, "give back"},  {true, "owner given back"},
                                   {true, "put back"}};
  for (const Case& c : cases) {
    for (int at = 1; at < 64; ++at) {
      SCOPED_TRACE((c.at_start ? "the start killed at " : "the move killed at ") + c.step + " #" + std::to_string(at));
      const PrivateTransfer t = transfer(ImportMode::Move);
      write_file(t.destination / "refs" / "main", other);
      fs::create_directories(t.destination / "snapshots" / other);
      const auto run_move = [&] { (void)run(t); };
      bool reached = false;
      if (!c.at_start) {
        reached = test::killed_at_move_step(c.step, at, run_move);
      } else {
        ASSERT_TRUE(test::killed_at_move_step("give back", 1, run_move));
        reached = test::killed_at_move_step(c.step, at, settle_all);
      }
      settle_all();
      EXPECT_EQ(test::owners_below(raw()), before);
      fs::remove_all(t.destination);
      weights::remove_weights_verification_marker(t.destination);
      fs::remove(cache::make_ownership_marker_path(t.destination));
      EXPECT_TRUE(fs::is_empty(hub())) << "staging place or record left";
      if (!reached || ::testing::Test::HasFailure()) break;
    }
  }
}

TEST_F(PrivateTransferTest, ThePublishedRepositoryPassesTheDestinationCheckUntilItsProofGoes) {
  const PrivateTransfer t = transfer(ImportMode::Copy);
  ASSERT_TRUE(run(t));
  auto present = check_destination(t);
  ASSERT_TRUE(present);
  EXPECT_EQ(present->kind, ExistingDestination::Kind::Present);
  EXPECT_EQ(present->size, 11u);

  weights::remove_weights_verification_marker(t.destination);
  auto unproven = check_destination(t);
  ASSERT_TRUE(unproven);
  EXPECT_EQ(unproven->reason, "mrvn/m has no current manifest verification proof");
  fs::remove(t.destination / ".mrvn-private.json");
  auto incoherent = check_destination(t);
  ASSERT_TRUE(incoherent);
  EXPECT_EQ(incoherent->reason, "mrvn/m has absent or incoherent private metadata");
  fs::remove(cache::make_ownership_marker_path(t.destination));
  auto foreign = check_destination(t);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->reason, "mrvn/m is not owned by GPU Morvane");
}

TEST(PrivateTransferAcrossFilesystems, ALinkIsNeverACopy) {
  cache::test::expect_in_private_namespace([] {
    testing::TempDir dir;
    ASSERT_TRUE(mount_tmpfs(dir.path() / "other", "16m"));
    const fs::path raw = dir.path() / "other" / "raw";
    write_file(raw / "w.bin", "weights");
    fs::create_directories(dir.path() / "hub");
    auto channel = rt::make_channel<module::WsMessage>(64);
    const arrival::ActivityHandle activity = arrival::start_model_activity(
        module::ModuleContext{"node", {}, {}, {}, {}, channel.sender, nullptr, {},
                              rt::process_clock()}, "op-1", "mrvn/m");
    auto proof = prove(raw, activity);
    ASSERT_TRUE(proof);
    PrivateTransfer t;
    t.proof = std::move(*proof);
    t.destination = dir.path() / "hub" / "models--mrvn--m";
    t.content_root = t.proof.metadata.manifest.root_sha256;
    t.staging = *import_staging_path(t.destination, t.content_root);
    t.repo_id = "mrvn/m";
    t.mode = ImportMode::Link;
    auto done = run_private_steps(t, activity, std::make_shared<cache::DiskReservations>());
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().text().starts_with("hardlink " + (raw / "w.bin").string() + " without fallback: "))
        << done.error().text();
    EXPECT_FALSE(fs::exists(t.destination));
  });
}

// A raw folder holding a read-only cache root cannot be moved: the move
// would take that cache along.
TEST(PrivateImportProbe, AFolderHoldingAReadOnlyCacheIsNotMovable) {
  testing::TempDir dir;
  const fs::path primary = dir.path() / "primary";
  fs::create_directories(primary / "hub");
  const fs::path raw = dir.path() / "data";
  write_file(raw / "model.safetensors", "weights");
  write_file(raw / "ro-cache" / "notes.txt", "read-only cache root");
  cache::ResolvedCacheDisks disks = test::disks_with_primary(primary);
  auto movable = probe_model_folder_with_disks(disks, raw.string(), never_stop());
  ASSERT_TRUE(movable) << movable.error().to_string();
  EXPECT_TRUE(movable->response.modes.move.available);

  disks.read_only_roots.push_back((raw / "ro-cache").string());
  auto held = probe_model_folder_with_disks(disks, raw.string(), never_stop());
  ASSERT_TRUE(held) << held.error().to_string();
  EXPECT_FALSE(held->response.modes.move.available);
  EXPECT_EQ(held->response.modes.move.reason, "referenced cache sources are read-only");
  EXPECT_TRUE(held->response.modes.link.available);
  EXPECT_TRUE(held->response.modes.copy.available);
  EXPECT_EQ(held->response.sourceOwnership, SourceOwnership::External);
}


// At a move's "renaming" step, the directory `g_swapped` is exchanged with
// the link beside it, once.
fs::path g_swapped;
bool g_swap_done = false;
void swap_at_renaming(std::string_view step, const fs::path&) {
  if (step != "renaming" || g_swap_done) return;
  g_swap_done = true;
  const fs::path link = g_swapped.string() + ".link";
  EXPECT_EQ(::renameat2(AT_FDCWD, g_swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
}

// uid 1000 moves its raw folder `src/u/raw` while uid 1001 holds a folder
// of the same content in `victim/raw`; `src/u` is exchanged for a link to
// `victim` when the move is about to rename. The move takes the folder it
// checked through the directory it held; uid 1001's folder stays whole.
TEST(PrivateImport, AMoveTakesOnlyTheFolderItChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  cache::test::expect_in_private_namespace([] {
    Paths p;
    ASSERT_EQ(::chmod(p.dir.path().c_str(), 0755), 0);
    const fs::path victim = p.dir.path() / "victim";
    make_raw_folder(victim / "raw", "the same weights");
    test::give_tree_to(victim, 1001, 0755, 0644);
    const auto whole = test::tree_below(victim);
    const fs::path folder = p.dir.path() / "src" / "u";
    const fs::path raw = folder / "raw";
    make_raw_folder(raw, "the same weights");
    test::give_tree_to(folder, 1000, 0755, 0644);
    fs::create_directory_symlink(victim, folder.string() + ".link");
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(raw);
      g_swapped = folder;
      g_swap_done = false;
      set_move_step_hook_for_test(swap_at_renaming);
      json::Value reply = co_await h.import(Harness::payload("op-1", raw, "move", expected, "raw"));
      set_move_step_hook_for_test(nullptr);
      EXPECT_TRUE(g_swap_done);
      CO_ASSERT_TRUE(reply.is_object()) << compact(reply);
      EXPECT_EQ(reply["status"], "completed") << compact(reply);
    });
    // `src/u` is the link now; uid 1000's own folder is the one moved.
    EXPECT_EQ(test::tree_below(victim), whole);
    EXPECT_FALSE(fs::exists(fs::path(folder.string() + ".link") / "raw"));
    EXPECT_TRUE(no_staging_left(p.hub()));
  });
}
}  // namespace
}  // namespace mrvn::model_import
