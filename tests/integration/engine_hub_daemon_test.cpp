// An engine container's view of the model cache, through a real daemon's
// `cmd:launch_recipe` on the test run's private dockerd: code in the engine
// (a static probe started before the engine stand-in) tries to change the
// staged model's hub in every way it could, and nothing there changes; the
// engine's own caches beside the hub stay writable.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "support/build_paths.hpp"
#include "support/http_fixture/file_bytes.hpp"
#include "support/http_fixture/http_fixture.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr std::string_view kEngineImage = "mrvn-test/engine:latest";
// Where engines find the cache unless the manifest says otherwise.
constexpr std::string_view kEngineRoot = "/root/.cache/huggingface";
constexpr const char* kRepo = "acme/tiny";
constexpr const char* kRepoDir = "models--acme--tiny";
const std::string kRevision(40, 'a');

std::vector<std::pair<std::string, std::string>> model_files() {
  return {{"config.json", R"({"model_type":"tiny"})"}, {"model.safetensors", patterned((1u << 20) + 777, 5)}};
}

class EngineHubDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    const char* host = std::getenv("MRVN_TEST_DOCKER_HOST");
    ASSERT_NE(host, nullptr) << "run through ctest (fixture \"dockerd\")";
    ::setenv("DOCKER_HOST", host, 1);
    remove_all_containers();
    cache_ = fs::canonical(dir_.file("hf-cache"));
    env_["DOCKER_HOST"] = host;
    env_["PATH"] = std::string("/usr/bin:/bin:") + std::getenv("PATH");
    env_["MRVN_ENGINE_RUNTIME"] = std::nullopt;
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    env_["MRVN_DATA_GATEWAY"] = "off";
    env_["MRVN_MODEL_TRANSFER_PORT"] = std::to_string(free_loopback_port());
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      env_[proxy] = std::nullopt;
    }
    const Json manifest = {{"image", "i"},
                           {"dataRoot", dir_.file("data")},
                           {"cacheDisks", Json::array({{{"hostPath", cache_.string()}}})}};
    write_text(dir_.file("etc/manifest.json"), manifest.dump());
    upstream_.emplace([files = model_files()](const FixtureRequest& request) {
      for (const auto& [path, bytes] : files) {
        if (request.target == "/" + path) return HttpFixture::serve_range(bytes, request);
      }
      return FixtureReply::status_only(404);
    });
  }

  void TearDown() override {
    if (daemon_) (void)stop(*daemon_);
    daemon_.reset();
    remove_all_containers();
  }

  void start_daemon() {
    auto enroll = spec({"enroll", "--controller", controller_.url(), "--token-stdin"});
    enroll.stdin_data = controller_.token() + "\n";
    const auto enrolled = run_process(enroll);
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
    daemon_.emplace(spec({"run"}));
    ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s)) << daemon_->err_so_far();
  }

  void send(const std::string& type, const std::string& request_id, const Json& payload) {
    const Json message = {{"type", type}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 1}};
    controller_.ws_send_text(message.dump());
  }

  /// The command response of `request_id`; null after `limit`.
  Json await_response(const std::string& request_id, std::chrono::seconds limit = 120s) const {
    const auto found = wait_for_command_response(controller_, 0, request_id, limit);
    return found ? found->payload : Json(nullptr);
  }

  Json model() const {
    return {{"hfRepo", kRepo},
            {"source", "hf"},
            {"downloadable", true},
            {"revision", kRevision},
            {"manifest", weights_manifest(model_files())}};
  }

  Json source_plan() const {
    Json plan = Json::array();
    for (const auto& [path, bytes] : model_files()) {
      plan.push_back({{"relPath", path},
                      {"sizeBytes", bytes.size()},
                      {"integrity", {{"algorithm", "sha256"}, {"digest", digest_hex(bytes)}}},
                      {"sources", Json::array({{{"kind", "upstream"}, {"url", upstream_->url("/" + path)}}})}});
    }
    return {{"files", plan}};
  }

  /// Stages the model; whether the worker answered staged.
  bool stage(const std::string& request_id) {
    send("cmd:stage_resources", request_id,
         {{"model", model()}, {"sourcePlan", source_plan()}, {"targetStorage", "primary"}, {"operationId", request_id}});
    const Json staged = await_response(request_id);
    EXPECT_TRUE(staged.is_object()) << daemon_->err_so_far();
    EXPECT_EQ(staged.value("data", Json()), Json::parse(R"({"staged":true})")) << staged.dump();
    return staged.is_object() && staged.value("data", Json()) == Json::parse(R"({"staged":true})");
  }

  /// Every regular file, directory and link under the hub, with a file's
  /// bytes' digest or a link's target.
  std::map<std::string, std::string> hub_contents() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!fs::is_directory(cache_ / "hub", ec)) return {{"", "no hub"}};
    for (const auto& entry : fs::recursive_directory_iterator(cache_ / "hub")) {
      const std::string rel = fs::relative(entry.path(), cache_ / "hub").string();
      if (entry.is_symlink()) {
        out[rel] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        out[rel] = digest_hex(read_file_bytes(entry.path()));
      } else {
        out[rel] = "dir";
      }
    }
    return out;
  }

  TestController controller_;
  fs::path cache_;
  std::optional<HttpFixture> upstream_;
  std::optional<Child> daemon_;
};

TEST_F(EngineHubDaemonTest, AnEngineChangesNothingInTheHub) {
  start_daemon();
  ASSERT_TRUE(stage("stage-1"));
  const fs::path weights = cache_ / "hub" / kRepoDir / "snapshots" / kRevision / "model.safetensors";
  const auto before = hub_contents();
  ASSERT_TRUE(before.contains(std::string(kRepoDir) + ".mrvn.manifest.ok"));

  // The probe lies beside the hub, where the engine finds it too.
  fs::copy_file(build_paths::engine_hub_probe, cache_ / "engine-hub-probe");
  fs::permissions(cache_ / "engine-hub-probe", fs::perms(0755));
  const Json launch = {
      {"name", "hub-probe"},
      {"gpuIds", Json::array()},
      {"engine",
       {{"name", "vllm"},
        {"dockerImage", std::string(kEngineImage)},
        {"processCommand", std::string(kEngineRoot) + "/engine-hub-probe " + kRepoDir + " model.safetensors"},
        {"argsMap", R"({"port": ["--port", "runtime.port"]})"},
        {"healthCheck", R"({"path": "/health", "port_source": "runtime"})"}}},
      {"model", model()},
      {"sourcePlan", source_plan()}};
  send("cmd:launch_recipe", "launch-1", launch);
  const Json launched = await_response("launch-1");
  ASSERT_TRUE(launched.is_object()) << daemon_->err_so_far();
  ASSERT_EQ(launched.value("success", false), true) << launched.dump();

  const std::string report = read_text((cache_ / "engine-hub-probe.txt").string());
  std::map<std::string, std::string> seen;
  std::istringstream lines(report);
  for (std::string attempt, result; lines >> attempt >> result;) seen[attempt] = result;
  // A read-only mount refuses writes with EROFS, a writable map of a file
  // opened for reading with EACCES; the hub is a mount point in the engine.
  const std::map<std::string, std::string> expected = {
      {"open-read-write", "EROFS"},       {"append", "EROFS"},
      {"map-shared-write", "EACCES"},     {"map-then-protect-write", "EACCES"},
      {"truncate", "EROFS"},              {"chmod", "EROFS"},
      {"rewrite-marker", "EROFS"},        {"create-file", "EROFS"},
      {"create-import-place", "EROFS"},   {"delete-marker", "EROFS"},
      {"rename-ref", "EROFS"},            {"symlink", "EROFS"},
      {"hard-link", "EROFS"},             {"move-hub-aside", "EBUSY"},
      {"engine-own-cache", "ok"},
  };
  EXPECT_EQ(seen, expected) << report;

  EXPECT_EQ(hub_contents(), before);
  EXPECT_EQ(read_file_bytes(weights), model_files()[1].second);
  EXPECT_TRUE(fs::exists(cache_ / "modules" / "engine-own"));

  // The daemon still vouches for the model, and its bytes are the staged ones.
  const std::size_t fetched = upstream_->requests().size();
  ASSERT_TRUE(stage("stage-2"));
  EXPECT_EQ(upstream_->requests().size(), fetched);
  EXPECT_EQ(read_file_bytes(weights), model_files()[1].second);
}

}  // namespace
}  // namespace mrvn::testing
