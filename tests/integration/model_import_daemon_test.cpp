// Model folders imported and cleaned up through a real daemon's dispatch,
// driven by the test controller: raw weights become private models by
// copy, link and move, on two filesystems (the cache's and another), with
// the activities, the reply, the models event and the inventory entry;
// repeats, refusals, a copy cancelled half way and resumed, a move retried
// after its source was consumed, a writable mapping kept from before a
// move; and the deletion of imported units, which a probe of another folder
// never waits for.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "modules/model_import/import_tree.hpp"
#include "support/http_fixture/file_bytes.hpp"
#include "support/open_gate.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using model_import::test::make_hub_repo;

constexpr std::uint64_t kMiB = 1048576;

/// What a path is, as the tests compare it: device, inode, size, times.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const Identity&) const = default;
};

Identity identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

/// Every path below `root` (links not followed) with its identity.
std::map<std::string, Identity> tree_of(const fs::path& root) {
  std::map<std::string, Identity> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out[it->path().lexically_relative(root).generic_string()] = identity_of(it->path());
  }
  return out;
}

/// `sha256sum` of every file of `folder` (links followed), by relative path.
std::map<std::string, std::string> sha256sum_of(const fs::path& folder) {
  ProcessSpec sums;
  sums.argv = {"/bin/sh", "-c", "find . -type f -o -type l | sort | xargs sha256sum -b"};
  sums.cwd = folder.string();
  const ProcessResult summed = run_process(sums);
  EXPECT_EQ(summed.exit_code, 0) << summed.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(summed.out);
  // "{64 hex} *./{path}"
  for (std::string line; std::getline(lines, line);) out[line.substr(68)] = line.substr(0, 64);
  return out;
}

class ModelImportDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (HasFatalFailure()) return;
    // The worker's directories and cache on one filesystem, a second one
    // beside it for sources that cannot be linked or moved.
    ASSERT_TRUE(mount_tmpfs(root(), "1g"));
    ASSERT_TRUE(mount_tmpfs(other_fs(), "512m"));
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    env_["DOCKER_HOST"] = "unix://" + dir_.file("no-docker.sock");
    enroll();
  }

  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  bool mount_tmpfs(const fs::path& where, const std::string& size) {
    fs::create_directories(where);
    if (::mount("none", where.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0777").c_str()) != 0) return false;
    mounts_.push_back(where);
    return true;
  }

  fs::path root() const { return dir_.path() / "fs-cache"; }
  fs::path other_fs() const { return dir_.path() / "fs-other"; }
  fs::path hub() const { return root() / "hf-cache" / "hub"; }
  fs::path repo_of(const std::string& slug) const { return hub() / ("models--mrvn--" + slug); }
  fs::path staging_of(const std::string& slug, const std::string& root_sha) const {
    return hub() / (".models--mrvn--" + slug + ".mrvn-import-" + root_sha);
  }

  void enroll() {
    const std::string r = root().string();
    for (const char* sub : {"/home", "/identity", "/runtime", "/hf-cache/hub", "/etc", "/import"}) {
      fs::create_directories(r + sub);
    }
    env_["HOME"] = r + "/home";
    env_["MRVN_MANIFEST_PATH"] = r + "/etc/manifest.json";
    env_["MRVN_IDENTITY_DIR"] = r + "/identity";
    env_["MRVN_RUNTIME_DIR"] = r + "/runtime";
    env_["MRVN_CACHE_HOST_PATH"] = r + "/hf-cache";
    env_["MRVN_MACHINE_ID_FILE"] = r + "/etc/machine-id";
    env_["MRVN_DATA_PORT"] = std::to_string(free_loopback_port());
    env_["MRVN_MODEL_TRANSFER_PORT"] = std::to_string(free_loopback_port());
    const Json manifest = {
        {"image", "i"}, {"dataRoot", r + "/data"}, {"cacheDisks", Json::array({{{"hostPath", r + "/hf-cache"}}})}};
    write_text(r + "/etc/manifest.json", manifest.dump());
    controller_.set_responder(
        "/enroll", [this](const RecordedRequest& request) { return controller_.issue_for(request, 200, "w-a"); });
    ProcessSpec s = spec({"enroll", "--controller", controller_.url(), "--token-stdin"});
    s.stdin_data = controller_.token() + "\n";
    const auto enrolled = run_process(s);
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err << enrolled.out;
  }

  void start() {
    worker_ = std::make_unique<Child>(spec({"run"}));
    ASSERT_TRUE(controller_.wait_for_ws_connections(1, 20s)) << worker_->err_so_far();
    ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << worker_->err_so_far();
  }

  std::vector<Json> messages(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& j : controller_.ws_texts(0)) {
      if (j.is_object() && j.value("type", std::string()) == type) out.push_back(j.value("payload", Json()));
    }
    return out;
  }

  void send(const std::string& type, const std::string& request_id, const Json& payload) {
    const Json message = {{"type", type}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 1}};
    controller_.ws_send_text_to(0, message.dump());
  }

  std::optional<Json> response(const std::string& request_id) const {
    const auto found = wait_for_command_response(controller_, 0, request_id, 0ms);
    if (!found) return std::nullopt;
    return found->payload;
  }

  /// The command response of `request_id`; null after `limit`.
  Json await_response(const std::string& request_id, std::chrono::milliseconds limit = 60s) const {
    const auto found = wait_for_command_response(controller_, 0, request_id, limit);
    return found ? found->payload : Json(nullptr);
  }

  /// Sends `type` and waits for its response.
  Json command(const std::string& type, const Json& payload) {
    const std::string id = "req-" + std::to_string(++requests_);
    send(type, id, payload);
    Json r = await_response(id);
    EXPECT_TRUE(r.is_object()) << type << " got no answer: " << worker_->err_so_far();
    return r;
  }

  /// The successful probe of `path` (its preflight).
  Json probe(const fs::path& path) {
    const Json r = command("cmd:probe_model_folder", {{"path", path.string()}});
    EXPECT_TRUE(r.value("success", false)) << r.dump();
    return r.value("data", Json());
  }

  static Json import_request(const std::string& operation_id, const Json& preflight, const std::string& mode,
                             const std::string& slug) {
    return {{"operationId", operation_id},
            {"path", preflight["canonicalPath"]},
            {"mode", mode},
            {"slug", slug},
            {"expected", preflight},
            {"selectedUnitIds", Json::array({preflight["units"][0]["id"]})}};
  }

  /// Stages the private model "mrvn/{slug}" at `revision` with the manifest
  /// its metadata holds.
  Json stage_private(const std::string& slug, const std::string& revision, const std::string& operation_id) {
    const Json metadata = Json::parse(read_text((repo_of(slug) / ".mrvn-private.json").string()));
    const Json payload = {{"model",
                           {{"hfRepo", "mrvn/" + slug},
                            {"source", "private"},
                            {"downloadable", false},
                            {"revision", revision},
                            {"manifest", metadata["manifest"]}}},
                          {"targetStorage", "primary"},
                          {"operationId", operation_id}};
    return command("cmd:stage_resources", payload);
  }

  /// Waits until `done` holds (up to 30 s), polling every `period`.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds period = 10ms) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(period);
    }
    return true;
  }

  /// The activity snapshots of `operation_id` in order (null: cleared).
  std::vector<Json> activities(const std::string& operation_id) const {
    std::vector<Json> out;
    for (const auto& a : messages("worker:activity")) {
      if (a.value("operationId", std::string()) == operation_id) out.push_back(a["activity"]);
    }
    return out;
  }

  /// Index in the controller's received texts of the first message for
  /// which `match` holds; -1 when none does.
  std::ptrdiff_t index_of(const std::function<bool(const Json&)>& match) const {
    const auto texts = controller_.ws_texts(0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].is_object() && match(texts[i])) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }

  std::ptrdiff_t activity_index(const std::string& operation_id, const std::string& detail) const {
    return index_of([&](const Json& t) {
      if (t.value("type", "") != "worker:activity" || t["payload"].value("operationId", "") != operation_id) return false;
      const Json& a = t["payload"]["activity"];
      return a.is_object() && a.value("detail", "") == detail;
    });
  }

  TestController controller_;
  std::unique_ptr<Child> worker_;
  std::vector<fs::path> mounts_;
  int requests_ = 0;
};

/// A raw folder: nested directories, a relative link inside, config.json.
fs::path make_raw_folder(const fs::path& raw, unsigned seed) {
  write_file_bytes(raw / "model.safetensors", patterned(2 * kMiB + 7, seed));
  write_file_bytes(raw / "nested" / "deep" / "tokenizer.json", patterned(5000, seed + 1));
  write_file_bytes(raw / "config.json",
                   R"({"num_attention_heads": 16, "hidden_size": "1024 ", "text_config": {"num_hidden_layers": 4}})");
  fs::create_symlink("../model.safetensors", raw / "nested" / "weights.safetensors");
  return raw;
}

// Copy from another filesystem: the whole private repository checked
// against `sha256sum`, the activity sequence cleared before the reply, the
// models event and the inventory entry. The same folder again is already
// present and writes nothing; another folder under the slug is refused; a
// wrong persisted proof fails before the destination is touched.
TEST_F(ModelImportDaemonTest, CopiesARawFolderFromAnotherFilesystemAsAPrivateModel) {
  const fs::path raw = make_raw_folder(other_fs() / "tiny-raw", 4);
  ASSERT_NO_FATAL_FAILURE(start());
  const Json preflight = probe(raw);
  ASSERT_EQ(preflight["kind"], "raw_weights") << preflight.dump();
  EXPECT_EQ(preflight["modes"]["link"]["available"], false);
  EXPECT_EQ(preflight["modes"]["move"]["available"], false);

  const Json reply = command("cmd:import_model_folder", import_request("op-1", preflight, "copy", "tiny-raw"));
  ASSERT_TRUE(reply.value("success", false)) << reply.dump() << worker_->err_so_far();
  EXPECT_EQ(reply["data"]["status"], "completed") << reply.dump();
  ASSERT_EQ(reply["data"]["published"].size(), 1u);
  const Json& published = reply["data"]["published"][0];
  EXPECT_EQ(published["hfRepo"], "mrvn/tiny-raw");
  EXPECT_EQ(published["outcome"], "published");
  EXPECT_EQ(published["sizeBytes"], preflight["totalBytes"]);
  const std::string root = published["revision"].get<std::string>();

  // The repository: metadata whose manifest is `sha256sum` of every file,
  // the revision, the snapshot, the ownership and verification markers.
  const fs::path repo = repo_of("tiny-raw");
  const Json metadata = Json::parse(read_text((repo / ".mrvn-private.json").string()));
  EXPECT_EQ(metadata["handle"], "mrvn/tiny-raw");
  const auto sums = sha256sum_of(raw);
  ASSERT_EQ(metadata["manifest"]["files"].size(), sums.size()) << metadata.dump();
  std::string root_text;
  std::uint64_t total = 0;
  for (const auto& file : metadata["manifest"]["files"]) {
    const std::string path = file["path"].get<std::string>();
    SCOPED_TRACE(path);
    EXPECT_EQ(file["sha256"], sums.at(path));
    EXPECT_EQ(file["size"], fs::file_size(raw / path));
    const fs::path copied = repo / "snapshots" / root / path;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copied)));
    EXPECT_EQ(read_file_bytes(copied), read_file_bytes(raw / path));
    root_text += path + "\n" + file["sha256"].get<std::string>() + "\n" + std::to_string(file["size"].get<std::uint64_t>()) + "\n";
    total += file["size"].get<std::uint64_t>();
  }
  EXPECT_EQ(metadata["manifest"]["total_size"], total);
  EXPECT_EQ(metadata["manifest"]["root_sha256"], root);
  EXPECT_EQ(digest_hex(root_text), root);
  EXPECT_EQ(metadata["architecture"], Json::parse(R"({"numAttentionHeads":16,"numKeyValueHeads":16,)"
                                                  R"("maxPositionEmbeddings":null,"hiddenSize":1024,)"
                                                  R"("numHiddenLayers":4})"));
  EXPECT_EQ(read_text((repo / "refs" / "main").string()), root);
  EXPECT_EQ(Json::parse(read_text(repo.string() + ".mrvn.lock"))["source"], "import");
  const Json marker = Json::parse(read_text(repo.string() + ".mrvn.manifest.ok"));
  EXPECT_EQ(marker["manifest"]["root_sha256"], root) << marker.dump();
  EXPECT_EQ(marker["node_id"], "w-a");
  EXPECT_EQ(marker["files"].size(), sums.size()) << marker.dump();
  EXPECT_FALSE(fs::exists(staging_of("tiny-raw", root)));

  // Hashing, the proof, the copy; cleared before the answer.
  const std::ptrdiff_t hashing = activity_index("op-1", "hashing private model files");
  const std::ptrdiff_t proof = activity_index("op-1", "private model content proof ready");
  const std::ptrdiff_t copying = activity_index("op-1", "copying private model files");
  EXPECT_GE(hashing, 0);
  EXPECT_GT(proof, hashing);
  EXPECT_GT(copying, proof);
  for (const Json& a : activities("op-1")) {
    if (a.is_object() && a.value("detail", "") == "private model content proof ready") {
      EXPECT_EQ(a.value("rootSha256", ""), root);
      EXPECT_EQ(a.value("name", ""), "mrvn/tiny-raw");
    }
  }
  const std::ptrdiff_t cleared = index_of([](const Json& t) {
    return t.value("type", "") == "worker:activity" && t["payload"].value("operationId", "") == "op-1" &&
           t["payload"]["activity"].is_null();
  });
  const std::ptrdiff_t answered = index_of([](const Json& t) {
    return t.value("type", "") == "worker:command_response" && t["payload"].value("requestId", "") == "req-2";
  });
  EXPECT_GT(cleared, copying);
  EXPECT_LT(cleared, answered);
  bool imported = false;
  for (const auto& event : messages("worker:models_event")) imported = imported || event.value("reason", "") == "imported";
  EXPECT_TRUE(imported);

  const Json inventory = command("cmd:pull_inventory", {{"kinds", {"models"}}});
  Json entry;
  for (const auto& model : inventory["data"]["models"]["models"]) {
    if (model.value("hfRepo", "") == "mrvn/tiny-raw") entry = model;
  }
  ASSERT_TRUE(entry.is_object()) << inventory.dump();
  EXPECT_EQ(entry["privateMetadata"], metadata) << entry.dump();

  // The same folder again: already present, nothing written.
  const auto before = tree_of(hub());
  const Json again = command("cmd:import_model_folder", import_request("op-2", preflight, "copy", "tiny-raw"));
  ASSERT_TRUE(again.value("success", false)) << again.dump();
  EXPECT_EQ(again["data"]["published"][0]["outcome"], "already_present") << again.dump();
  EXPECT_EQ(again["data"]["published"][0]["revision"], root);
  EXPECT_EQ(tree_of(hub()), before);

  // Another folder under the same slug.
  const fs::path other = make_raw_folder(other_fs() / "other-raw", 9);
  const Json other_preflight = probe(other);
  const Json clash = command("cmd:import_model_folder", import_request("op-3", other_preflight, "copy", "tiny-raw"));
  ASSERT_TRUE(clash.value("success", false)) << clash.dump();
  EXPECT_EQ(clash["data"]["status"], "failed") << clash.dump();
  ASSERT_EQ(clash["data"]["failed"].size(), 1u) << clash.dump();
  const std::string clash_text = clash["data"]["failed"][0].value("reason", "");
  EXPECT_TRUE(clash_text.starts_with("mrvn/tiny-raw holds revision " + root + ", expected ")) << clash_text;
  EXPECT_TRUE(clash_text.ends_with(". Choose a new slug, or delete the existing model and import it again")) << clash_text;
  EXPECT_EQ(tree_of(hub()), before);

  // A persisted proof the content no longer has.
  Json wrong = import_request("op-4", preflight, "copy", "tiny-raw-2");
  const std::string stale(64, 'f');
  wrong["expectedRootSha256"] = stale;
  const Json refused = command("cmd:import_model_folder", wrong);
  EXPECT_EQ(refused.value("success", true), false) << refused.dump();
  EXPECT_EQ(refused.value("error", ""), "private model content root is " + root + ", expected persisted proof " + stale)
      << refused.dump();
  EXPECT_EQ(tree_of(hub()), before);

  ASSERT_TRUE(stop(*worker_));
}

// On the cache's own filesystem: a link shares every inode with the
// folder; a move turns the folder itself into the snapshot directory; a
// folder with an absolute link cannot be moved.
TEST_F(ModelImportDaemonTest, LinksAndMovesARawFolderOnTheCacheFilesystem) {
  const fs::path linked = make_raw_folder(root() / "import" / "linked", 11);
  const fs::path moved = make_raw_folder(root() / "import" / "moved", 12);
  const fs::path absolute = make_raw_folder(root() / "import" / "absolute", 13);
  fs::create_symlink(absolute / "config.json", absolute / "config-link.json");
  ASSERT_NO_FATAL_FAILURE(start());

  const Json link_preflight = probe(linked);
  ASSERT_EQ(link_preflight["modes"]["link"]["available"], true) << link_preflight.dump();
  const Json link_reply = command("cmd:import_model_folder", import_request("op-l", link_preflight, "link", "linked"));
  ASSERT_EQ(link_reply["data"]["status"], "completed") << link_reply.dump() << worker_->err_so_far();
  const std::string link_root = link_reply["data"]["published"][0]["revision"];
  const fs::path link_snapshot = repo_of("linked") / "snapshots" / link_root;
  for (const char* path : {"model.safetensors", "nested/deep/tokenizer.json", "config.json", "nested/weights.safetensors"}) {
    SCOPED_TRACE(path);
    struct stat source {}, target {};
    ASSERT_EQ(::stat((linked / path).c_str(), &source), 0);
    ASSERT_EQ(::lstat((link_snapshot / path).c_str(), &target), 0);
    EXPECT_TRUE(S_ISREG(target.st_mode));
    EXPECT_EQ(source.st_ino, target.st_ino);
  }
  EXPECT_TRUE(fs::exists(linked / "model.safetensors"));
  EXPECT_TRUE(activity_index("op-l", "linking private model files") >= 0);

  const Json move_preflight = probe(moved);
  ASSERT_EQ(move_preflight["modes"]["move"]["available"], true) << move_preflight.dump();
  const auto folder_identity = identity_of(moved);
  const auto sums = sha256sum_of(moved);
  const Json move_reply = command("cmd:import_model_folder", import_request("op-m", move_preflight, "move", "moved"));
  ASSERT_EQ(move_reply["data"]["status"], "completed") << move_reply.dump() << worker_->err_so_far();
  const std::string move_root = move_reply["data"]["published"][0]["revision"];
  const fs::path move_snapshot = repo_of("moved") / "snapshots" / move_root;
  EXPECT_FALSE(fs::exists(fs::symlink_status(moved)));
  EXPECT_EQ(identity_of(move_snapshot).inode, folder_identity.inode);
  EXPECT_EQ(sha256sum_of(move_snapshot), sums);
  // The relative link moved with the folder and still resolves inside it.
  EXPECT_TRUE(fs::is_symlink(move_snapshot / "nested" / "weights.safetensors"));
  EXPECT_EQ(read_file_bytes(move_snapshot / "nested" / "weights.safetensors"),
            read_file_bytes(move_snapshot / "model.safetensors"));
  EXPECT_TRUE(activity_index("op-m", "moving private model folder") >= 0);

  const Json absolute_preflight = probe(absolute);
  EXPECT_EQ(absolute_preflight["modes"]["move"]["available"], false) << absolute_preflight.dump();
  const auto absolute_before = tree_of(absolute);
  const Json refused =
      command("cmd:import_model_folder", import_request("op-a", absolute_preflight, "move", "absolute"));
  EXPECT_EQ(refused.value("success", true), false) << refused.dump();
  EXPECT_EQ(refused.value("error", ""),
            "bad payload: source cannot be renamed safely (different filesystem or absolute symlink)");
  EXPECT_EQ(tree_of(absolute), absolute_before);
  EXPECT_FALSE(fs::exists(repo_of("absolute")));

  // The moved folder is consumed: a retry with the persisted proof finds
  // the destination intact; without it the destination cannot be vouched for.
  Json retry = import_request("op-m2", move_preflight, "move", "moved");
  retry["expectedRootSha256"] = move_root;
  const Json present = command("cmd:import_model_folder", retry);
  ASSERT_TRUE(present.value("success", false)) << present.dump();
  EXPECT_EQ(present["data"]["published"][0]["outcome"], "already_present") << present.dump();
  EXPECT_EQ(present["data"]["published"][0]["revision"], move_root);
  retry.erase("expectedRootSha256");
  retry["operationId"] = "op-m3";
  const Json unproven = command("cmd:import_model_folder", retry);
  ASSERT_TRUE(unproven.value("success", false)) << unproven.dump();
  EXPECT_EQ(unproven["data"]["status"], "failed") << unproven.dump();
  EXPECT_EQ(unproven["data"]["failed"][0].value("reason", ""),
            "source was consumed but the expected rootSha256 proof was not persisted; verify the destination "
            "manually before retrying");
  EXPECT_EQ(sha256sum_of(move_snapshot), sums);

  ASSERT_TRUE(stop(*worker_));
}

// A moved folder of an ordinary user becomes the worker's: its former
// owner can no longer write it. The first stage of the model verifies it by
// hashing; a later rewrite that puts size and modification time back (only
// root can still write it) is found by the next stage, never staged.
TEST_F(ModelImportDaemonTest, AMovedFolderIsTheWorkersAndARewriteFailsTheNextStage) {
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const fs::path raw = make_raw_folder(root() / "import" / "owned", 61);
  model_import::test::give_tree_to(raw, kUser);
  ASSERT_EQ(model_import::test::open_for_writing_as(kUser, raw / "model.safetensors"), 0);
  ASSERT_NO_FATAL_FAILURE(start());

  const Json preflight = probe(raw);
  ASSERT_EQ(preflight["modes"]["move"]["available"], true) << preflight.dump();
  const Json moved = command("cmd:import_model_folder", import_request("op-m", preflight, "move", "owned"));
  ASSERT_EQ(moved["data"]["status"], "completed") << moved.dump() << worker_->err_so_far();
  const std::string root_sha = moved["data"]["published"][0]["revision"];
  const fs::path repo = repo_of("owned");
  const fs::path snapshot = repo / "snapshots" / root_sha;
  EXPECT_EQ(model_import::test::not_held_by_worker(snapshot), std::vector<std::string>{});
  EXPECT_EQ(model_import::test::open_for_writing_as(kUser, snapshot / "model.safetensors"), EACCES);

  const Json first = stage_private("owned", root_sha, "stage-1");
  EXPECT_EQ(first.value("success", false), true) << first.dump();
  EXPECT_EQ(first["data"], Json::parse(R"({"staged":true})")) << first.dump();

  const fs::path weights = snapshot / "model.safetensors";
  struct stat before {};
  ASSERT_EQ(::stat(weights.c_str(), &before), 0);
  write_file_bytes(weights, patterned(static_cast<std::size_t>(before.st_size), 62));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), times, 0), 0);
  const Json second = stage_private("owned", root_sha, "stage-2");
  EXPECT_EQ(second.value("success", true), false) << second.dump();
  EXPECT_EQ(second.value("error", ""),
            "Model \"mrvn/owned\" failed manifest verification: file \"model.safetensors\" content does not match "
            "its sha256")
      << second.dump();

  ASSERT_TRUE(stop(*worker_));
}

// The owner of a moved folder kept a writable shared mapping of its weights
// from before the move, its pages dirtied. Once the first stage verified
// the model, a write through that mapping changes nothing the cache holds:
// the next stage is answered for the bytes the first one proved.
TEST_F(ModelImportDaemonTest, AWritableMappingKeptFromBeforeTheMoveNeverReachesTheCache) {
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const fs::path raw = make_raw_folder(root() / "import" / "mapped", 71);
  const std::string weights = read_text((raw / "model.safetensors").string());
  model_import::test::give_tree_to(raw, kUser);
  model_import::test::MappedWriter writer(raw / "model.safetensors", kUser);
  ASSERT_TRUE(writer.ready());
  ASSERT_NO_FATAL_FAILURE(start());

  const Json preflight = probe(raw);
  const Json moved = command("cmd:import_model_folder", import_request("op-m", preflight, "move", "mapped"));
  ASSERT_EQ(moved["data"]["status"], "completed") << moved.dump() << worker_->err_so_far();
  const std::string root_sha = moved["data"]["published"][0]["revision"];
  const fs::path repo = repo_of("mapped");
  const fs::path snapshot = repo / "snapshots" / root_sha;
  const Json first = stage_private("mapped", root_sha, "stage-1");
  EXPECT_EQ(first["data"], Json::parse(R"({"staged":true})")) << first.dump();

  ASSERT_TRUE(writer.write("rewritten through a mapping"));
  EXPECT_TRUE(read_text((snapshot / "model.safetensors").string()) == weights);
  const Json second = stage_private("mapped", root_sha, "stage-2");
  EXPECT_EQ(second["data"], Json::parse(R"({"staged":true})")) << second.dump();
  EXPECT_TRUE(read_text((snapshot / "model.safetensors").string()) == weights);
  ASSERT_TRUE(stop(*worker_));
}

/// Stops (SIGSTOP) or resumes (SIGCONT) every thread of the daemon.
void pause_daemon(Child& daemon, bool paused) { daemon.signal(paused ? SIGSTOP : SIGCONT); }

// A copy cancelled half way through its first file keeps its staging place
// with the content root as identity and the part copied; the retry appends
// the rest to that very file (each copied file checked against its
// sha256) and publishes the repository. The daemon is paused for over a
// second while it hashes, so the hashing reports its progress.
TEST_F(ModelImportDaemonTest, ACancelledCopyKeepsItsStagingPlaceAndTheRetryResumes) {
  const fs::path raw = other_fs() / "halves";
  write_file_bytes(raw / "a.safetensors", patterned(256 * kMiB, 21));
  write_file_bytes(raw / "z.safetensors", patterned(8 * kMiB, 22));
  ASSERT_NO_FATAL_FAILURE(start());
  const Json preflight = probe(raw);

  send("cmd:import_model_folder", "import-1", import_request("op-1", preflight, "copy", "halves"));
  ASSERT_TRUE(eventually([&] { return activity_index("op-1", "hashing private model files") >= 0; }, 1ms));
  pause_daemon(*worker_, true);
  std::this_thread::sleep_for(1100ms);
  pause_daemon(*worker_, false);
  ASSERT_TRUE(eventually([&] { return activity_index("op-1", "private model content proof ready") >= 0; }, 1ms));
  std::string root;
  for (const Json& a : activities("op-1")) {
    if (a.is_object() && a.contains("rootSha256")) root = a["rootSha256"];
  }
  ASSERT_EQ(root.size(), 64u);
  const fs::path staging = staging_of("halves", root);
  const fs::path staged_first = staging / "snapshots" / root / "a.safetensors";
  ASSERT_TRUE(eventually([&] { return identity_of(staged_first).size > 0; }, 1ms)) << worker_->err_so_far();
  send("cmd:cancel_model_import", "cancel-1", {{"operationId", "op-1"}});
  const Json cancel_ack = await_response("cancel-1");
  EXPECT_EQ(cancel_ack["data"], Json::parse(R"({"operationId":"op-1","stopped":true})")) << cancel_ack.dump();
  const Json cancelled = await_response("import-1");
  ASSERT_TRUE(cancelled.is_object()) << worker_->err_so_far();
  EXPECT_NE(cancelled.dump().find("Model folder import cancelled by the operator"), std::string::npos)
      << cancelled.dump();

  bool hashing_progress = false;
  for (const Json& a : activities("op-1")) {
    hashing_progress = hashing_progress || (a.is_object() && a.value("detail", "") == "hashing private model files" &&
                                            a.value("totalBytes", 0ull) == 264 * kMiB && a.contains("transferredBytes"));
  }
  EXPECT_TRUE(hashing_progress) << Json(activities("op-1")).dump();
  EXPECT_EQ(read_text(staging.string() + ".identity"), root);
  const Identity part = identity_of(staged_first);
  EXPECT_GT(part.size, 0);
  EXPECT_LT(part.size, static_cast<off_t>(256 * kMiB));
  EXPECT_EQ(read_file_bytes(staged_first), read_file_bytes(raw / "a.safetensors").substr(0, part.size));
  EXPECT_FALSE(fs::exists(repo_of("halves")));

  const Json resumed = command("cmd:import_model_folder", import_request("op-2", preflight, "copy", "halves"));
  ASSERT_EQ(resumed["data"]["status"], "completed") << resumed.dump() << worker_->err_so_far();
  const fs::path snapshot = repo_of("halves") / "snapshots" / root;
  EXPECT_EQ(identity_of(snapshot / "a.safetensors").inode, part.inode);
  EXPECT_EQ(sha256sum_of(snapshot), sha256sum_of(raw));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(staging.string() + ".identity"));

  ASSERT_TRUE(stop(*worker_));
}

// A file appended to while it is hashed (the daemon paused meanwhile), and
// one truncated after the probe, fail with nothing published.
TEST_F(ModelImportDaemonTest, AFileChangedAfterTheProbeFailsTheImport) {
  const fs::path raw = other_fs() / "changing";
  write_file_bytes(raw / "a.safetensors", patterned(256 * kMiB, 31));
  ASSERT_NO_FATAL_FAILURE(start());
  const Json preflight = probe(raw);

  send("cmd:import_model_folder", "import-1", import_request("op-1", preflight, "copy", "changing"));
  ASSERT_TRUE(eventually([&] { return activity_index("op-1", "hashing private model files") >= 0; }, 1ms));
  pause_daemon(*worker_, true);
  std::ofstream(raw / "a.safetensors", std::ios::binary | std::ios::app) << "more";
  pause_daemon(*worker_, false);
  const Json changed = await_response("import-1");
  // Normally found once the file was read; "changed size before hashing"
  // when the daemon was paused before it looked at the file.
  const std::string error = changed.value("error", "");
  EXPECT_TRUE(error == (raw / "a.safetensors").string() + " changed while it was being hashed; probe the folder again" ||
              error == (raw / "a.safetensors").string() + " changed size before hashing; probe the folder again")
      << changed.dump();
  EXPECT_FALSE(fs::exists(repo_of("changing")));

  ASSERT_EQ(::truncate((raw / "a.safetensors").c_str(), 5), 0);
  const Json truncated = command("cmd:import_model_folder", import_request("op-2", preflight, "copy", "changing"));
  EXPECT_EQ(truncated.value("error", ""), "model import source changed since the preflight; probe the folder again")
      << truncated.dump();
  EXPECT_FALSE(fs::exists(repo_of("changing")));

  ASSERT_TRUE(stop(*worker_));
}

// Folders that cannot become a private model: the probe refuses what no
// import may take (links leaving the folder or leading to a directory,
// special files), the import a reserved name; nothing reaches the cache.
TEST_F(ModelImportDaemonTest, RefusesRawFoldersThatCannotBeImportedSafely) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    /// The error, after the folder's path where it starts with "/".
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reserved", [](const fs::path& f) { write_file_bytes(f / "sub" / ".mrvn.lock", "x"); },
       "private model source contains reserved GPU Morvane entry sub/.mrvn.lock"},
      {"escaping-link", [this](const fs::path& f) {
         write_file_bytes(other_fs() / "outside.bin", "outside");
         fs::create_symlink("../outside.bin", f / "out.bin");
       },
       "symlink {}/out.bin escapes the selected source folder"},
      {"directory-link", [](const fs::path& f) {
         fs::create_directories(f / "dir");
         write_file_bytes(f / "dir" / "x.bin", "x");
         fs::create_symlink("dir", f / "dir-link");
       },
       "symlink {}/dir-link does not target a regular file"},
      {"socket", [](const fs::path& f) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string path = (f / "control.sock").string();
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
         ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
         ::close(fd);
       },
       "unsupported source entry {}/control.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = other_fs() / c.name;
    write_file_bytes(folder / "model.safetensors", patterned(4096, 41));
    c.plant(folder);
    const Json probed = command("cmd:probe_model_folder", {{"path", folder.string()}});
    std::string error = probed.value("error", "");
    if (probed.value("success", false)) {
      const Json reply = command("cmd:import_model_folder", import_request("op-" + c.name, probed["data"], "copy", c.name));
      error = reply.value("error", reply.dump());
    }
    std::string expected = c.error;
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, folder.string());
    EXPECT_EQ(error, expected);
    EXPECT_FALSE(fs::exists(repo_of(c.name)));
  }
  ASSERT_TRUE(stop(*worker_));
}

// Deleting imported units: a whole repository of a hub cache, one GGUF
// quant of two, a raw folder only while it is as probed; repeats answer
// the units as already absent; sources that changed are refused.
TEST_F(ModelImportDaemonTest, DeletesImportedSourceUnits) {
  const fs::path cache = other_fs() / "hub-cache";
  const fs::path a = make_hub_repo(cache / "models--acme--a", {{"config.json", "{}"}, {"w.safetensors", "12"}});
  const fs::path b = make_hub_repo(cache / "models--acme--b", {{"config.json", "{}"}, {"w.bin", "345"}});
  const fs::path gguf = make_hub_repo(other_fs() / "gguf" / "models--acme--g",
                                      {{"Model-Q4_K_M-00001-of-00002.gguf", "q4-one"},
                                       {"Model-Q4_K_M-00002-of-00002.gguf", "q4-two"},
                                       {"Model-Q8_0.gguf", "q8-weights-long"},
                                       {"config.json", "{}"},
                                       {"tokenizer.json", "tok"}});
  const fs::path raw = make_raw_folder(other_fs() / "raw", 51);
  ASSERT_NO_FATAL_FAILURE(start());
  const auto unit_ids = [](const Json& preflight, const std::string& repo) {
    for (const auto& r : preflight["repositories"]) {
      if (r["hfRepo"] == repo) return r["unitIds"];
    }
    return Json::array();
  };
  const auto delete_units = [this](const Json& preflight, const Json& selected, std::string path = {}) {
    return command("cmd:delete_model_folder_units",
                   {{"path", path.empty() ? preflight["canonicalPath"].get<std::string>() : path},
                    {"expected", preflight},
                    {"selectedUnitIds", selected}});
  };

  // Hub cache: every unit of a, b untouched; a repeat; a new repository.
  const Json hub_preflight = probe(cache);
  const Json a_ids = unit_ids(hub_preflight, "acme/a");
  ASSERT_FALSE(a_ids.empty()) << hub_preflight.dump();
  const auto b_before = tree_of(b);
  EXPECT_EQ(delete_units(hub_preflight, a_ids, cache.string() + "/")["error"],
            "bad payload: path must equal the canonical path returned by the cleanup probe");
  EXPECT_TRUE(fs::exists(a));
  const Json deleted = delete_units(hub_preflight, a_ids);
  EXPECT_EQ(deleted["data"], (Json{{"deletedUnitIds", a_ids}, {"alreadyAbsentUnitIds", Json::array()}})) << deleted.dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(a)));
  EXPECT_EQ(tree_of(b), b_before);
  const Json repeated = delete_units(hub_preflight, a_ids);
  EXPECT_EQ(repeated["data"], (Json{{"deletedUnitIds", Json::array()}, {"alreadyAbsentUnitIds", a_ids}}))
      << repeated.dump();
  make_hub_repo(cache / "models--acme--new", {{"w.safetensors", "n"}});
  EXPECT_EQ(delete_units(hub_preflight, a_ids)["error"], "cleanup source contains a new repository since the probe");
  fs::remove_all(cache / "models--acme--new");

  // More bytes in b than probed.
  const Json b_preflight = probe(b);
  write_file_bytes(b / "blobs" / "extra", "more bytes than probed");
  const auto b_grown = tree_of(b);
  EXPECT_EQ(delete_units(b_preflight, unit_ids(b_preflight, "acme/b"))["error"],
            "repository acme/b contains new content since the cleanup probe");
  EXPECT_EQ(tree_of(b), b_grown);
  fs::remove(b / "blobs" / "extra");

  // One GGUF quant of two: its shards and the blobs only they reached go;
  // the other quant keeps its shard and the shared files.
  const Json g_preflight = probe(gguf);
  ASSERT_EQ(g_preflight["units"].size(), 2u) << g_preflight.dump();
  const Json q4 = g_preflight["units"][0];
  const Json q8 = g_preflight["units"][1];
  ASSERT_EQ(q4["label"], "Q4_K_M");
  const Json q4_only = Json::array({q4["id"]});
  const Json gguf_deleted = delete_units(g_preflight, q4_only);
  EXPECT_EQ(gguf_deleted["data"], (Json{{"deletedUnitIds", q4_only}, {"alreadyAbsentUnitIds", Json::array()}}))
      << gguf_deleted.dump();
  const fs::path snapshot = gguf / "snapshots" / model_import::test::kRev;
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / "Model-Q4_K_M-00001-of-00002.gguf")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / "Model-Q4_K_M-00002-of-00002.gguf")));
  EXPECT_FALSE(fs::exists(gguf / "blobs" / "blob-Model-Q4_K_M-00001-of-00002.gguf"));
  for (const char* kept : {"Model-Q8_0.gguf", "config.json", "tokenizer.json"}) {
    SCOPED_TRACE(kept);
    EXPECT_TRUE(fs::exists(snapshot / kept));
  }
  const Json gguf_again = delete_units(g_preflight, q4_only);
  EXPECT_EQ(gguf_again["data"], (Json{{"deletedUnitIds", Json::array()}, {"alreadyAbsentUnitIds", q4_only}}))
      << gguf_again.dump();
  // The kept quant changed since the probe.
  write_file_bytes(gguf / "blobs" / "blob-Model-Q8_0.gguf", "q8-weights-lon");
  EXPECT_EQ(delete_units(g_preflight, q4_only)["error"], "cleanup unit " + q8["id"].get<std::string>() +
                                                            " changed since the probe");
  EXPECT_TRUE(fs::exists(snapshot / "Model-Q8_0.gguf"));

  // A raw folder: refused while it differs from the probe, then removed.
  const Json raw_preflight = probe(raw);
  const Json raw_unit = Json::array({raw_preflight["units"][0]["id"]});
  write_file_bytes(raw / "late.bin", "late");
  EXPECT_EQ(delete_units(raw_preflight, raw_unit)["error"], "model-folder cleanup source changed since the probe");
  EXPECT_TRUE(fs::exists(raw / "model.safetensors"));
  fs::remove(raw / "late.bin");
  const Json raw_deleted = delete_units(raw_preflight, raw_unit);
  EXPECT_EQ(raw_deleted["data"], (Json{{"deletedUnitIds", raw_unit}, {"alreadyAbsentUnitIds", Json::array()}}))
      << raw_deleted.dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(raw)));
  const Json raw_again = delete_units(raw_preflight, raw_unit);
  EXPECT_EQ(raw_again["data"], (Json{{"deletedUnitIds", Json::array()}, {"alreadyAbsentUnitIds", raw_unit}}))
      << raw_again.dump();

  ASSERT_TRUE(stop(*worker_));
}

// A deletion held inside its file-system work (its first open of the
// folder it deletes waits at a gate) keeps its clean-up lock; a probe of
// another folder answers meanwhile, and the deletion answers once let go.
TEST_F(ModelImportDaemonTest, AProbeIsNotDelayedByARunningDeletion) {
  const fs::path doomed = make_raw_folder(other_fs() / "doomed", 61);
  const fs::path probed = make_hub_repo(other_fs() / "probed" / "models--acme--p", {{"w.safetensors", "w"}});
  ASSERT_NO_FATAL_FAILURE(start());
  const Json preflight = probe(doomed);
  const Json unit = Json::array({preflight["units"][0]["id"]});

  OpenGate gate(doomed, [](const fs::path&) { return true; });
  ASSERT_EQ(gate.error(), "");
  send("cmd:delete_model_folder_units", "delete-1",
       {{"path", preflight["canonicalPath"]}, {"expected", preflight}, {"selectedUnitIds", unit}});
  ASSERT_TRUE(gate.wait_held(30s)) << worker_->err_so_far();

  const Json other = command("cmd:probe_model_folder", {{"path", probed.string()}});
  EXPECT_TRUE(other.value("success", false)) << other.dump();
  EXPECT_EQ(other["data"]["repositories"][0]["hfRepo"], "acme/p") << other.dump();
  EXPECT_TRUE(gate.holding());
  EXPECT_FALSE(response("delete-1")) << "the deletion answered while held";

  gate.release();
  const Json deleted = await_response("delete-1");
  EXPECT_EQ(deleted["data"], (Json{{"deletedUnitIds", unit}, {"alreadyAbsentUnitIds", Json::array()}})) << deleted.dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(doomed)));
  ASSERT_TRUE(stop(*worker_));
}

}  // namespace
}  // namespace mrvn::testing
