// Model stages driven through real daemons by the test controller: from an
// upstream HTTP server, and from a second worker process's model transfer
// listener under transfer grants; cancel and connection loss mid-stage.
// The model import module beside them: its capability and a probe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "support/http_fixture/file_bytes.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr const char* kRepo = "acme/tiny";
constexpr const char* kRepoDir = "models--acme--tiny";
const std::string kRevision(40, 'a');

/// The files of the test model: relative path and content, one of them
/// over a few MiB.
std::vector<std::pair<std::string, std::string>> model_files() {
  return {{"config.json", R"({"model_type":"tiny"})"},
          {"model.safetensors", patterned((3u << 20) + 12345, 1)},
          {"tokenizer/tokenizer.json", patterned(70000, 2)}};
}

/// A stage_resources payload for the test model whose files all come from
/// the sources `sources_of(relPath)` gives.
Json stage_payload(const std::string& operation_id, const std::function<Json(const std::string&)>& sources_of) {
  const auto files = model_files();
  Json plan = Json::array();
  for (const auto& [path, bytes] : files) {
    plan.push_back({{"relPath", path},
                    {"sizeBytes", bytes.size()},
                    {"integrity", {{"algorithm", "sha256"}, {"digest", digest_hex(bytes)}}},
                    {"sources", sources_of(path)}});
  }
  return {{"model",
           {{"hfRepo", kRepo},
            {"source", "hf"},
            {"downloadable", true},
            {"revision", kRevision},
            {"manifest", weights_manifest(files)}}},
          {"sourcePlan", {{"files", plan}}},
          {"targetStorage", "primary"},
          {"operationId", operation_id}};
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class StagingDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    // No Docker daemon answers here, whatever the machine runs.
    env_["DOCKER_HOST"] = "unix://" + dir_.file("no-docker.sock");
  }

  std::string root_of(const std::string& name) const { return dir_.file(name); }
  fs::path cache_of(const std::string& name) const { return fs::path(root_of(name)) / "hf-cache"; }
  fs::path repo_of(const std::string& name) const { return cache_of(name) / "hub" / kRepoDir; }
  fs::path staging_dir_of(const std::string& name) const {
    return cache_of(name) / "hub" / ".staging-tmp" / kRepoDir / kRevision;
  }

  /// Directories, ports, manifest and enrollment of a worker whose files
  /// live under {test dir}/{name}, enrolled as `worker_id`.
  Env enrolled_worker(const std::string& name, const std::string& worker_id) {
    const std::string root = root_of(name);
    for (const char* sub : {"", "/home", "/identity", "/runtime", "/hf-cache", "/etc"}) {
      fs::create_directories(root + sub);
      ::chmod((root + sub).c_str(), 0777);
    }
    Env env = env_;
    env["HOME"] = root + "/home";
    env["MRVN_MANIFEST_PATH"] = root + "/etc/manifest.json";
    env["MRVN_IDENTITY_DIR"] = root + "/identity";
    env["MRVN_RUNTIME_DIR"] = root + "/runtime";
    env["MRVN_CACHE_HOST_PATH"] = root + "/hf-cache";
    env["MRVN_MACHINE_ID_FILE"] = root + "/etc/machine-id";
    env["MRVN_WORKER_HEALTH_PORT"] = std::to_string(free_loopback_port());
    env["MRVN_DATA_PORT"] = std::to_string(free_loopback_port());
    env["MRVN_MODEL_TRANSFER_PORT"] = std::to_string(free_loopback_port());
    const Json manifest = {{"image", "i"},
                           {"dataRoot", root + "/data"},
                           {"cacheDisks", Json::array({{{"hostPath", root + "/hf-cache"}}})}};
    write_text(root + "/etc/manifest.json", manifest.dump());

    controller_.set_responder("/enroll", [this, worker_id](const RecordedRequest& request) {
      return controller_.issue_for(request, 200, worker_id);
    });
    ProcessSpec enroll;
    enroll.argv = {worker_binary(), "enroll", "--controller", controller_.url(), "--token-stdin"};
    enroll.env = env;
    enroll.stdin_data = controller_.token() + "\n";
    const auto enrolled = run_process(enroll);
    EXPECT_EQ(enrolled.exit_code, 0) << enrolled.err;
    return env;
  }

  /// Starts a daemon with `env`; waits for its WebSocket connection, which
  /// gets the index `connection`. With `own_lock_namespace` the daemon runs
  /// in a mount namespace of its own with a fresh /run/lock, so that it
  /// takes a node lock apart from the test's other daemon (`unshare`
  /// execs, so the child's pid is the daemon's).
  std::unique_ptr<Child> start_worker(const Env& env, std::size_t connection, bool own_lock_namespace) {
    ProcessSpec s;
    if (own_lock_namespace) {
      s.argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                "mount -t tmpfs -o mode=1777 tmpfs /run/lock && exec \"$0\" \"$@\""};
    }
    s.argv.push_back(worker_binary());
    s.argv.push_back("run");
    s.env = env;
    auto child = std::make_unique<Child>(s);
    EXPECT_TRUE(controller_.wait_for_ws_connections(connection + 1, 20s)) << child->err_so_far();
    EXPECT_TRUE(controller_.wait_for_ws_frames(2, 20s, connection)) << child->err_so_far();
    return child;
  }

  std::vector<Json> messages(std::size_t connection, const std::string& type) const {
    std::vector<Json> out;
    for (const auto& j : controller_.ws_texts(connection)) {
      if (j.is_object() && j.value("type", std::string()) == type) out.push_back(j.value("payload", Json()));
    }
    return out;
  }

  void send(std::size_t connection, const std::string& type, const std::string& request_id, const Json& payload) {
    const Json message = {{"type", type}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 1}};
    controller_.ws_send_text_to(connection, message.dump());
  }

  /// The command response of `request_id`; null after `limit`. Grant
  /// refresh requests seen meanwhile are answered with `renewal`, or
  /// refused as the controller refuses a grant it will not renew.
  Json await_response(std::size_t connection, const std::string& request_id,
                      const std::optional<std::string>& renewal = std::nullopt,
                      std::chrono::milliseconds limit = 60s) {
    std::set<std::string> refused;
    const auto answer_grant_refreshes = [&] {
      for (const auto& ask : messages(connection, "worker:transfer_grant_refresh_request")) {
        const std::string id = ask.value("requestId", std::string());
        if (!refused.insert(id).second) continue;
        Json reply = {{"requestId", id}};
        if (renewal) {
          reply["grant"] = *renewal;
        } else {
          reply["error"] = "grant renewal refused";
        }
        const Json answer = {{"type", "cmd:transfer_grant_refresh_response"}, {"payload", reply}, {"timestamp", 1}};
        controller_.ws_send_text_to(connection, answer.dump());
      }
    };
    const auto found = wait_for_command_response(controller_, connection, request_id, limit, answer_grant_refreshes);
    return found ? found->payload : Json(nullptr);
  }

  /// Waits until `done` holds (up to `limit`).
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  /// The activity events of `operation_id`, in order.
  std::vector<Json> activities(std::size_t connection, const std::string& operation_id) const {
    std::vector<Json> out;
    for (const auto& a : messages(connection, "worker:activity")) {
      if (a.value("operationId", std::string()) == operation_id) out.push_back(a["activity"]);
    }
    return out;
  }

  /// Whether the model's snapshot is published (refs/main or a snapshot
  /// directory) in the cache of `name`.
  bool published(const std::string& name) const {
    std::error_code ec;
    return fs::exists(repo_of(name) / "refs" / "main", ec) || fs::exists(repo_of(name) / "snapshots", ec);
  }

  /// The staged snapshot of `name` holds exactly the model's bytes.
  void expect_model_files(const std::string& name) const {
    for (const auto& [path, bytes] : model_files()) {
      SCOPED_TRACE(path);
      EXPECT_EQ(read_file_bytes(repo_of(name) / "snapshots" / kRevision / path), bytes);
    }
    EXPECT_EQ(read_text((repo_of(name) / "refs" / "main").string()), kRevision);
  }

  /// An upstream HTTP server of the model's files, by path; while `stall_`
  /// is set it sends half of each answer and then holds the connection.
  std::unique_ptr<HttpFixture> model_upstream() {
    return std::make_unique<HttpFixture>([this, files = model_files()](const FixtureRequest& request) {
      for (const auto& [path, bytes] : files) {
        if (request.target != "/" + path) continue;
        FixtureReply reply = HttpFixture::serve_range(bytes, request);
        if (stall_) {
          reply.cut_at = reply.body.size() / 2;
          reply.stall = true;
        }
        return reply;
      }
      return FixtureReply::status_only(404);
    });
  }

  static std::function<Json(const std::string&)> from_upstream(const HttpFixture& upstream) {
    return [&upstream](const std::string& path) {
      return Json::array({{{"kind", "upstream"}, {"url", upstream.url("/" + path)}}});
    };
  }

  /// Sends worker `connection` a stage from `upstream` that stalls, and
  /// waits until its transfer has begun.
  void begin_stalled_stage(std::size_t connection, const HttpFixture& upstream, Child& worker,
                           const std::string& request_id, const std::string& operation_id) {
    stall_ = true;
    send(connection, "cmd:stage_resources", request_id, stage_payload(operation_id, from_upstream(upstream)));
    ASSERT_TRUE(eventually([&] { return !upstream.requests().empty(); })) << worker.err_so_far();
    ASSERT_TRUE(eventually([&] { return fs::exists(staging_dir_of("a")); })) << worker.err_so_far();
  }

  /// The source named by the model's ownership marker in the cache of
  /// `name`; empty without a marker.
  std::string marker_source(const std::string& name) const {
    const fs::path marker = cache_of(name) / "hub" / (std::string(kRepoDir) + ".mrvn.lock");
    if (!fs::exists(marker)) return {};
    const Json content = Json::parse(read_text(marker.string()), nullptr, false);
    return content.is_object() ? content.value("source", "") : "?";
  }

  TestController controller_;
  std::atomic<bool> stall_{false};
};

// Worker B holds the model in its cache; the controller sends worker A a
// stage whose plan names B's model transfer listener. A grant B refuses
// fails the stage with the transfer error and publishes nothing; one
// signed with B's model transfer token stages the model byte for byte.
TEST_F(StagingDaemonTest, WorkerStagesAModelFromAPeerWorker) {
  const Env env_b = enrolled_worker("b", "w-b");
  const Env env_a = enrolled_worker("a", "w-a");
  const fs::path snapshot_b = repo_of("b") / "snapshots" / kRevision;
  for (const auto& [path, bytes] : model_files()) write_file_bytes(snapshot_b / path, bytes);
  write_text((repo_of("b") / "refs" / "main").string(), kRevision);

  // B first (connection 0), in a mount namespace of its own for its node
  // lock; then A (connection 1).
  auto worker_b = start_worker(env_b, 0, true);
  const std::string key_b = "model-transfer-key-of-b";
  controller_.ws_send_text_to(0, Json{{"type", "controller:register_ack"},
                                      {"payload", {{"modelTransferToken", key_b}}},
                                      {"timestamp", 1}}
                                     .dump());
  ASSERT_TRUE(worker_b->wait_for_stderr("model transfer listener listening")) << worker_b->err_so_far();
  auto worker_a = start_worker(env_a, 1, false);

  const std::string base_url =
      "http://127.0.0.1:" + *env_b.at("MRVN_MODEL_TRANSFER_PORT") + "/files/models/" + kRepoDir;
  const auto grant = [&](const std::string& key, std::uint64_t expires_at) {
    return sign_transfer_grant(key, {{"sourceNodeId", "w-b"},
                                     {"destNodeId", "w-a"},
                                     {"kind", "models"},
                                     {"hfRepo", kRepo},
                                     {"revision", kRevision},
                                     {"expiresAt", expires_at}});
  };
  const auto from_peer = [&](const std::string& token) {
    return [token, base_url](const std::string&) {
      return Json::array({{{"kind", "peer"}, {"baseUrl", base_url}, {"grant", token}, {"source", "w-b"}}});
    };
  };

  // B refuses the grant; A asks the controller once for a new one, which
  // the controller refuses, or renews with one B refuses as well. The
  // staging directory may keep partial files for a later attempt, but
  // nothing is published.
  struct Refusal {
    std::string name;
    std::string grant;
    std::optional<std::string> renewal;
    std::string error;
  };
  const std::string foreign = grant("another-key", now_ms() + 600000);
  for (const Refusal& refusal :
       {Refusal{"expired", grant(key_b, now_ms() - 60000), std::nullopt, "(peer: grant renewal refused)"},
        Refusal{"foreign-key", foreign, foreign, "(peer: peer transfer grant rejected)"}}) {
    SCOPED_TRACE(refusal.name);
    const std::string request_id = "stage-" + refusal.name;
    send(1, "cmd:stage_resources", request_id, stage_payload("op-" + refusal.name, from_peer(refusal.grant)));
    const Json refused = await_response(1, request_id, refusal.renewal);
    ASSERT_TRUE(refused.is_object()) << worker_a->err_so_far();
    EXPECT_EQ(refused["success"], false) << refused.dump();
    const std::string error = refused.value("error", std::string());
    EXPECT_TRUE(error.starts_with("Model \"acme/tiny\" immutable source plan failed: all assigned sources failed for "))
        << error;
    EXPECT_NE(error.find(refusal.error), std::string::npos) << error;
    EXPECT_FALSE(published("a"));
  }
  // Each refused stage asked for a renewal of B's grant of this model (how
  // many times depends on how its files' fetches overlap).
  const auto renewals = messages(1, "worker:transfer_grant_refresh_request");
  ASSERT_GE(renewals.size(), 2u);
  for (const auto& ask : renewals) {
    EXPECT_EQ(ask.value("sourceNodeId", ""), "w-b");
    EXPECT_EQ(ask.value("kind", ""), "models");
    EXPECT_EQ(ask.value("hfRepo", ""), kRepo);
    EXPECT_EQ(ask.value("revision", ""), kRevision);
  }

  send(1, "cmd:stage_resources", "stage-ok", stage_payload("op-ok", from_peer(grant(key_b, now_ms() + 600000))));
  const Json staged = await_response(1, "stage-ok");
  ASSERT_TRUE(staged.is_object()) << worker_a->err_so_far();
  EXPECT_EQ(staged["data"], Json::parse(R"({"staged":true})")) << staged.dump();
  expect_model_files("a");
  EXPECT_EQ(marker_source("a"), "peer");
  EXPECT_TRUE(fs::exists(cache_of("a") / "hub" / (std::string(kRepoDir) + ".mrvn.manifest.ok")));
  EXPECT_FALSE(fs::exists(staging_dir_of("a")));

  send(1, "cmd:pull_inventory", "inventory", {{"kinds", {"models"}}});
  const Json inventory = await_response(1, "inventory");
  ASSERT_TRUE(inventory.is_object()) << worker_a->err_so_far();
  bool listed = false;
  for (const auto& model : inventory["data"]["models"]["models"]) listed |= model.value("hfRepo", "") == kRepo;
  EXPECT_TRUE(listed) << inventory.dump();

  ASSERT_TRUE(stop(*worker_a));
  ASSERT_TRUE(stop(*worker_b));
}

// A stage from an upstream HTTP server reports its activity while it runs
// and clears it before the answer.
TEST_F(StagingDaemonTest, StagesFromUpstreamAndReportsActivity) {
  const Env env = enrolled_worker("a", "w-a");
  const auto upstream = model_upstream();
  auto worker = start_worker(env, 0, false);
  send(0, "cmd:stage_resources", "stage-1", stage_payload("op-up", from_upstream(*upstream)));
  const Json staged = await_response(0, "stage-1");
  ASSERT_TRUE(staged.is_object()) << worker->err_so_far();
  EXPECT_EQ(staged["data"], Json::parse(R"({"staged":true})")) << staged.dump();
  expect_model_files("a");
  EXPECT_EQ(marker_source("a"), "upstream");

  const auto seen = activities(0, "op-up");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(seen.front().is_object()) << seen.front().dump();
  EXPECT_TRUE(seen.back().is_null()) << seen.back().dump();
  // The cleared activity comes before the answer.
  const auto texts = controller_.ws_texts(0);
  std::ptrdiff_t cleared = -1, answered = -1;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const Json& t = texts[i];
    if (t.value("type", "") == "worker:activity" && t["payload"].value("operationId", "") == "op-up" &&
        t["payload"]["activity"].is_null()) {
      cleared = static_cast<std::ptrdiff_t>(i);
    }
    if (t.value("type", "") == "worker:command_response" && t["payload"].value("requestId", "") == "stage-1") {
      answered = static_cast<std::ptrdiff_t>(i);
    }
  }
  EXPECT_GE(cleared, 0);
  EXPECT_LT(cleared, answered);

  ASSERT_TRUE(stop(*worker));
}

// Code in an engine, with the cache bound into its container, replaces a
// staged model's weights and rewrites their record in the verification
// marker to match (new times and inode). The next stage of that model does
// not take the marker's word: it finds the bytes changed and stages the
// model anew. The markers' key is the daemon's own, beside none of them.
TEST_F(StagingDaemonTest, AStageDoesNotTrustAMarkerRewrittenInsideTheCache) {
  const Env env = enrolled_worker("a", "w-a");
  const auto upstream = model_upstream();
  auto worker = start_worker(env, 0, false);
  send(0, "cmd:stage_resources", "stage-1", stage_payload("op-1", from_upstream(*upstream)));
  const Json first = await_response(0, "stage-1");
  ASSERT_TRUE(first.is_object()) << worker->err_so_far();
  ASSERT_EQ(first["data"], Json::parse(R"({"staged":true})")) << first.dump();

  const fs::path weights = fs::canonical(repo_of("a") / "snapshots" / kRevision / "model.safetensors");
  const std::string changed = patterned(fs::file_size(weights), 99);
  write_file_bytes(weights.string() + ".new", changed);
  fs::rename(weights.string() + ".new", weights);
  struct stat st {};
  ASSERT_EQ(::stat(weights.c_str(), &st), 0);
  const auto nanos = [](const struct timespec& t) { return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  const fs::path marker_path = cache_of("a") / "hub" / (std::string(kRepoDir) + ".mrvn.manifest.ok");
  Json marker = Json::parse(read_text(marker_path.string()));
  for (Json& record : marker["files"]) {
    if (record["path"] != "model.safetensors") continue;
    record["mtime_ns"] = nanos(st.st_mtim);
    record["ctime_ns"] = nanos(st.st_ctim);
    record["ino"] = st.st_ino;
  }
  write_text(marker_path.string(), marker.dump());

  const std::size_t fetched = upstream->requests().size();
  send(0, "cmd:stage_resources", "stage-2", stage_payload("op-2", from_upstream(*upstream)));
  const Json second = await_response(0, "stage-2");
  ASSERT_TRUE(second.is_object()) << worker->err_so_far();
  EXPECT_EQ(second["data"], Json::parse(R"({"staged":true})")) << second.dump();
  for (const auto& [path, bytes] : model_files()) {
    EXPECT_EQ(digest_hex(read_file_bytes(repo_of("a") / "snapshots" / kRevision / path)), digest_hex(bytes)) << path;
  }
  EXPECT_GT(upstream->requests().size(), fetched);

  EXPECT_TRUE(Json::parse(read_text(marker_path.string())).contains("tag"));
  struct stat key {};
  ASSERT_EQ(::lstat("/var/lib/gpu-morvane/weights-marker.key", &key), 0);
  EXPECT_TRUE(S_ISREG(key.st_mode));
  EXPECT_EQ(key.st_mode & 07777, 0600U);
  EXPECT_EQ(key.st_size, 32);
  ASSERT_TRUE(stop(*worker));
}

// A cancel with purge during a transfer that stalls answers once the
// transfer has drained (the purge needs the target lock the stage held):
// the staging directory is gone and nothing is published.
TEST_F(StagingDaemonTest, CancelDuringAStalledTransferAnswersAfterTheDrain) {
  const Env env = enrolled_worker("a", "w-a");
  const auto upstream = model_upstream();
  auto worker = start_worker(env, 0, false);
  ASSERT_NO_FATAL_FAILURE(begin_stalled_stage(0, *upstream, *worker, "stage-1", "op-slow"));

  send(0, "cmd:cancel_stage_resources", "cancel-1",
       {{"operationId", "op-slow"}, {"targetStorage", "primary"}, {"purge", true}, {"repoId", kRepo}});
  const Json cancelled = await_response(0, "cancel-1");
  ASSERT_TRUE(cancelled.is_object()) << worker->err_so_far();
  EXPECT_EQ(cancelled["data"],
            Json::parse(R"({"acknowledged":true,"stopped":true,"found":true,"cleanup":"purged"})"))
      << cancelled.dump();
  const Json stage = await_response(0, "stage-1");
  ASSERT_TRUE(stage.is_object());
  EXPECT_EQ(stage["success"], false);
  EXPECT_NE(stage.value("error", "").find("Model transfer cancelled by the operator"), std::string::npos)
      << stage.dump();
  EXPECT_FALSE(fs::exists(staging_dir_of("a")));
  EXPECT_FALSE(published("a"));

  ASSERT_TRUE(stop(*worker));
}

// The controller goes away mid-stage: the stage is abandoned without a
// half-published model, and a new stage of the same model after the
// reconnect completes.
TEST_F(StagingDaemonTest, ConnectionLossMidStageLeavesNothingHalfPublished) {
  const Env env = enrolled_worker("a", "w-a");
  const auto upstream = model_upstream();
  auto worker = start_worker(env, 0, false);
  ASSERT_NO_FATAL_FAILURE(begin_stalled_stage(0, *upstream, *worker, "stage-1", "op-1"));

  controller_.ws_drop();
  ASSERT_TRUE(controller_.wait_for_ws_connections(2, 20s)) << worker->err_so_far();
  ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s, 1));
  // The dropped stage is cleaned up: no operation is left registered.
  Json operations;
  int lists = 0;
  EXPECT_TRUE(eventually([&] {
    const std::string id = "list-" + std::to_string(++lists);
    send(1, "cmd:list_stage_operations", id, Json::object());
    operations = await_response(1, id, std::nullopt, 5s);
    return operations.is_object() && operations["data"] == Json::parse(R"({"operations":[]})");
  })) << operations.dump();
  EXPECT_FALSE(published("a"));

  stall_ = false;
  send(1, "cmd:stage_resources", "stage-2", stage_payload("op-2", from_upstream(*upstream)));
  const Json staged = await_response(1, "stage-2");
  ASSERT_TRUE(staged.is_object()) << worker->err_so_far();
  EXPECT_EQ(staged["data"], Json::parse(R"({"staged":true})")) << staged.dump();
  expect_model_files("a");

  ASSERT_TRUE(stop(*worker));
}

// The model import module answers through the worker's dispatch: the host
// status lists it available, and a probe of a folder of raw weights
// answers with the preflight; an import request it refuses starts nothing.
TEST_F(StagingDaemonTest, ModelImportIsAvailableAndAProbeAnswers) {
  const Env env = enrolled_worker("a", "w-a");
  const fs::path raw = fs::path(root_of("a")) / "import" / "Tiny Weights";
  write_file_bytes(raw / "model.safetensors", patterned(4096, 3));
  write_file_bytes(raw / "config.json", R"({"model_type":"tiny"})");
  auto worker = start_worker(env, 0, false);

  send(0, "cmd:host_status", "status-1", Json::object());
  const Json status = await_response(0, "status-1");
  ASSERT_TRUE(status.is_object()) << worker->err_so_far();
  Json entry;
  for (const auto& m : status["data"]["modules"]) {
    if (m.value("name", "") == "model_import") entry = m;
  }
  EXPECT_EQ(entry, (Json{{"name", "model_import"}, {"available", true},
                         {"detail", "local model-folder import available"}}));

  send(0, "cmd:probe_model_folder", "probe-1", {{"path", raw.string()}});
  const Json probe = await_response(0, "probe-1");
  ASSERT_TRUE(probe.is_object()) << worker->err_so_far();
  ASSERT_TRUE(probe.value("success", false)) << probe.dump();
  const Json& preflight = probe["data"];
  EXPECT_EQ(preflight["kind"], "raw_weights");
  EXPECT_EQ(preflight["canonicalPath"], fs::canonical(raw).string());
  EXPECT_EQ(preflight["totalBytes"], 4096 + std::string(R"({"model_type":"tiny"})").size());
  EXPECT_EQ(preflight["suggestedSlug"], "tiny-weights");
  ASSERT_EQ(preflight["units"].size(), 1u);

  send(0, "cmd:import_model_folder", "import-1",
       {{"operationId", "op-1"},
        {"path", raw.string() + "/"},
        {"mode", "copy"},
        {"slug", "tiny-weights"},
        {"expected", preflight},
        {"selectedUnitIds", Json::array({preflight["units"][0]["id"]})}});
  const Json refused = await_response(0, "import-1");
  EXPECT_EQ(refused.value("error", ""), "bad payload: path must equal the canonical path returned by the preflight");
  EXPECT_TRUE(activities(0, "op-1").empty());
  ASSERT_TRUE(stop(*worker));
}

// A hub repository copied into the primary hub through the worker's
// dispatch: the reply, the activity cleared before it, the models event and
// the repository with its marker; a repeat finds it already present.
TEST_F(StagingDaemonTest, ModelImportCopiesAHubRepository) {
  const Env env = enrolled_worker("a", "w-a");
  const std::string revision(40, 'e');
  const fs::path source = fs::path(root_of("a")) / "import" / "models--acme--tiny";
  const std::string weights = patterned(8192, 5);
  write_file_bytes(source / "blobs" / "w", weights);
  write_file_bytes(source / "refs" / "main", revision);
  fs::create_directories(source / "snapshots" / revision);
  fs::create_symlink("../../blobs/w", source / "snapshots" / revision / "model.safetensors");
  auto worker = start_worker(env, 0, false);

  send(0, "cmd:probe_model_folder", "probe-1", {{"path", source.string()}});
  const Json probe = await_response(0, "probe-1");
  ASSERT_TRUE(probe.is_object() && probe.value("success", false)) << probe.dump() << worker->err_so_far();
  const Json& preflight = probe["data"];
  const Json import = {{"operationId", "op-1"},
                       {"path", source.string()},
                       {"mode", "copy"},
                       {"expected", preflight},
                       {"selectedUnitIds", Json::array({preflight["units"][0]["id"]})}};
  send(0, "cmd:import_model_folder", "import-1", import);
  const Json reply = await_response(0, "import-1");
  ASSERT_TRUE(reply.is_object() && reply.value("success", false)) << reply.dump() << worker->err_so_far();
  EXPECT_EQ(reply["data"]["status"], "completed");
  EXPECT_EQ(reply["data"]["published"][0]["outcome"], "published");
  EXPECT_EQ(reply["data"]["summary"], "acme/tiny@" + revision + " — published");
  const std::vector<Json> activity = activities(0, "op-1");
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.front()["kind"], "model");
  EXPECT_TRUE(activity.back().is_null());
  bool imported = false;
  for (const auto& event : messages(0, "worker:models_event")) {
    imported = imported || event.value("reason", "") == "imported";
  }
  EXPECT_TRUE(imported);
  const fs::path repo = cache_of("a") / "hub" / "models--acme--tiny";
  std::ifstream copied(repo / "snapshots" / revision / "model.safetensors", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), weights);
  std::ifstream marker(fs::path(repo.string() + ".mrvn.lock"));
  EXPECT_EQ(Json::parse(marker)["source"], "selected-folder-import");

  Json again = import;
  again["operationId"] = "op-2";
  send(0, "cmd:import_model_folder", "import-2", again);
  const Json repeated = await_response(0, "import-2");
  ASSERT_TRUE(repeated.is_object()) << worker->err_so_far();
  EXPECT_EQ(repeated["data"]["published"][0]["outcome"], "already_present") << repeated.dump();
  ASSERT_TRUE(stop(*worker));
}

}  // namespace
}  // namespace mrvn::testing
