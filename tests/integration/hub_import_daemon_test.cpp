// Hub repositories imported through a real daemon's dispatch, driven by the
// test controller, with two filesystems of their own (tmpfs mounts in the
// test's private mount namespace, which the daemon shares): a link on the
// primary cache's filesystem, a copy from the other one, and a move of a
// hub cache of two repositories. Each answers with its report after
// clearing its activity, announces the models it added and lists them in
// the inventory; a repeat finds them already present. A daemon killed in
// the middle of a move loses nothing to a later copy of the same
// repository, and one killed right after a move's rename publishes the
// repository at its next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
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
#include <tuple>
#include <vector>

#include "integration/worker_fixture.hpp"
#include "modules/model_import/import_tree.hpp"
#include "support/open_gate.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using model_import::test::make_hub_repo;
using model_import::test::repo_dir_of;

const std::string kRev = model_import::test::kRev;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct stat status_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

class HubImportDaemonTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // Disk "a" holds the primary cache and what is linked or moved; disk
    // "b" is another filesystem.
    for (const char* disk : {"a", "b"}) {
      const fs::path where = disk_of(disk);
      fs::create_directories(where);
      ASSERT_EQ(::mount("none", where.c_str(), "tmpfs", 0, "size=1g"), 0) << "tmpfs at " << where;
      mounted_.push_back(where);
    }
    env_["MRVN_CONTROLLER_URLS"] = controller_.url();
    env_["DISCOVERY_ENABLED"] = "false";
    env_["DOCKER_HOST"] = "unix://" + dir_.file("no-docker.sock");
    env_["MRVN_CACHE_HOST_PATH"] = cache().string();
    fs::create_directories(cache());
    const Json manifest = {{"image", "i"},
                           {"dataRoot", dir_.file("data")},
                           {"cacheDisks", Json::array({{{"hostPath", cache().string()}}})}};
    write_text(dir_.file("etc/manifest.json"), manifest.dump());
    controller_.set_responder("/enroll", [this](const RecordedRequest& request) {
      return controller_.issue_for(request, 200, "w-a");
    });
    ProcessSpec enroll = spec({"enroll", "--controller", controller_.url(), "--token-stdin"});
    enroll.stdin_data = controller_.token() + "\n";
    const auto enrolled = run_process(enroll);
    ASSERT_EQ(enrolled.exit_code, 0) << enrolled.err;
  }

  void TearDown() override {
    for (const fs::path& where : mounted_) ::umount2(where.c_str(), MNT_DETACH);
  }

  fs::path disk_of(const std::string& name) const { return fs::path(dir_.file("disk-" + name)); }
  fs::path cache() const { return disk_of("a") / "hf-cache"; }
  fs::path hub() const { return cache() / "hub"; }

  /// Starts a daemon; the commands and messages are then those of its
  /// connection.
  void start_worker() {
    connection_ = controller_.ws_connection_count();
    worker_ = std::make_unique<Child>(spec({"run"}));
    ASSERT_TRUE(controller_.wait_for_ws_connections(connection_ + 1, 20s)) << worker_->err_so_far();
    ASSERT_TRUE(controller_.wait_for_ws_frames(2, 20s, connection_)) << worker_->err_so_far();
  }

  std::vector<Json> texts() const { return controller_.ws_texts(connection_); }

  std::vector<Json> messages(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& j : texts()) {
      if (j.is_object() && j.value("type", std::string()) == type) out.push_back(j.value("payload", Json()));
    }
    return out;
  }

  void send(const std::string& type, const std::string& request_id, const Json& payload) {
    const Json message = {{"type", type}, {"requestId", request_id}, {"payload", payload}, {"timestamp", 1}};
    controller_.ws_send_text_to(connection_, message.dump());
  }

  /// The command response of `request_id`; null after `limit`.
  Json await_response(const std::string& request_id, std::chrono::milliseconds limit = 60s) const {
    const auto found = wait_for_command_response(controller_, connection_, request_id, limit);
    return found ? found->payload : Json(nullptr);
  }

  /// Sends a request and kills the worker with SIGKILL while it holds open
  /// the first entry of `dir` that `hold` matches.
  void kill_when_opened(const fs::path& dir, std::function<bool(const fs::path&)> hold, const std::string& type,
                        const std::string& request_id, const Json& payload) {
    OpenGate gate(dir, std::move(hold));
    ASSERT_EQ(gate.error(), "");
    send(type, request_id, payload);
    ASSERT_TRUE(gate.wait_held(60s)) << worker_->err_so_far();
    worker_->signal(SIGKILL);
    ASSERT_TRUE(worker_->wait(20s));
  }

  Json probe(const fs::path& path) {
    const std::string id = "probe-" + std::to_string(++requests_);
    send("cmd:probe_model_folder", id, {{"path", path.string()}});
    const Json reply = await_response(id);
    EXPECT_TRUE(reply.is_object() && reply.value("success", false)) << reply.dump() << worker_->err_so_far();
    return reply.is_object() ? reply["data"] : Json();
  }

  /// An import of every unit of `preflight` under `operation_id`.
  static Json import_payload(const std::string& operation_id, const fs::path& path, const std::string& mode,
                             const Json& preflight) {
    Json ids = Json::array();
    for (const auto& unit : preflight["units"]) ids.push_back(unit["id"]);
    return {{"operationId", operation_id},
            {"path", path.string()},
            {"mode", mode},
            {"expected", preflight},
            {"selectedUnitIds", ids}};
  }

  Json import(const Json& payload) {
    const std::string id = "import-" + std::to_string(++requests_);
    send("cmd:import_model_folder", id, payload);
    const Json reply = await_response(id);
    EXPECT_TRUE(reply.is_object() && reply.value("success", false)) << reply.dump() << worker_->err_so_far();
    return reply.is_object() ? reply["data"] : Json();
  }

  /// The activity snapshots of `operation_id` in order; `cleared_first`
  /// tells whether the null one came before the answer to `request`.
  std::vector<Json> activities(const std::string& operation_id) const {
    std::vector<Json> out;
    for (const auto& a : messages("worker:activity")) {
      if (a.value("operationId", std::string()) == operation_id) out.push_back(a["activity"]);
    }
    return out;
  }

  /// The last activity of `operation_id` is null and was sent before the
  /// import's answer.
  void expect_cleared_before_reply(const std::string& operation_id) const {
    const auto all = texts();
    std::ptrdiff_t cleared = -1, answered = -1;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Json& t = all[i];
      const Json payload = t.value("payload", Json());
      if (!payload.is_object()) continue;
      if (t.value("type", "") == "worker:activity" && payload.value("operationId", "") == operation_id) {
        cleared = payload["activity"].is_null() ? static_cast<std::ptrdiff_t>(i) : -1;
      }
      if (t.value("type", "") == "worker:command_response" && answered < 0 && payload.value("success", false) &&
          payload["data"].is_object() && payload["data"].value("operationId", "") == operation_id) {
        answered = static_cast<std::ptrdiff_t>(i);
      }
    }
    EXPECT_GE(cleared, 0) << "the activity of " << operation_id << " ends cleared";
    EXPECT_LT(cleared, answered);
  }

  /// The repositories the models events with reason "imported" added.
  std::set<std::string> imported_repos() const {
    std::set<std::string> out;
    for (const auto& event : messages("worker:models_event")) {
      if (event.value("reason", "") != "imported") continue;
      for (const auto& added : event.value("added", Json::array())) out.insert(added.value("hfRepo", ""));
    }
    return out;
  }

  std::set<std::string> inventory_repos() {
    const std::string id = "inventory-" + std::to_string(++requests_);
    send("cmd:pull_inventory", id, {{"kinds", {"models"}}});
    const Json reply = await_response(id);
    std::set<std::string> out;
    if (!reply.is_object()) return out;
    for (const auto& model : reply["data"]["models"]["models"]) out.insert(model.value("hfRepo", ""));
    return out;
  }

  static std::string marker_source(const fs::path& repo) {
    const Json marker = Json::parse(read_bytes(repo.string() + ".mrvn.lock"), nullptr, false);
    return marker.is_object() ? marker.value("source", "") : "";
  }

  /// No staging place of `repo` is left beside it.
  void expect_no_staging_place(const fs::path& repo) const {
    const std::string place = "." + repo.filename().string() + ".mrvn-import-" + kRev;
    EXPECT_FALSE(fs::exists(repo.parent_path() / place));
    EXPECT_FALSE(fs::exists(repo.parent_path() / (place + ".identity")));
  }

  /// Repeats the import under another id: every repository is already
  /// present and nothing in the cache changed.
  void expect_already_present(Json payload, std::size_t repositories) {
    payload["operationId"] = payload["operationId"].get<std::string>() + "-again";
    const Json again = import(payload);
    ASSERT_EQ(again["published"].size(), repositories) << again.dump();
    for (const auto& entry : again["published"]) EXPECT_EQ(entry["outcome"], "already_present") << again.dump();
    EXPECT_EQ(again["status"], "completed");
  }

  TestController controller_;
  std::unique_ptr<Child> worker_;
  std::size_t connection_ = 0;
  std::vector<fs::path> mounted_;
  int requests_ = 0;
};

/// While set, keeps the process `pid` stopped for 1.1 s out of every
/// ~1.12 s, so that a copy of a few hundred MiB spans several of the
/// activity's once-a-second progress snapshots.
class Pacer {
 public:
  explicit Pacer(pid_t pid)
      : thread_([this, pid] {
          while (!done_) {
            ::kill(pid, SIGSTOP);
            std::this_thread::sleep_for(1100ms);
            ::kill(pid, SIGCONT);
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~Pacer() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Link on the primary cache's filesystem: the snapshot files are the
// source's own inodes. Copy from the other filesystem (where linking is
// unavailable): the bytes arrive with progress that grows to the total.
TEST_F(HubImportDaemonTest, LinksOnOneFilesystemAndCopiesFromAnother) {
  const std::string weights = patterned(1 << 20, 1);
  const fs::path linked =
      make_hub_repo(disk_of("a") / "import" / "models--acme--linked",
                    {{"model.safetensors", weights}, {"config.json", R"({"model_type":"tiny"})"}});
  // Copied: 160 MiB of mostly sparse bytes and a patterned head.
  const fs::path copied = make_hub_repo(disk_of("b") / "import" / "models--acme--copied",
                                        {{"model.safetensors", patterned(4096, 2)}, {"config.json", "{}"}});
  const fs::path big_blob = fs::canonical(copied / "snapshots" / kRev / "model.safetensors");
  fs::resize_file(big_blob, 160u << 20);
  ASSERT_NO_FATAL_FAILURE(start_worker());

  // Link.
  const Json link_preflight = probe(linked);
  ASSERT_TRUE(link_preflight.is_object());
  EXPECT_EQ(link_preflight["modes"]["link"]["available"], true) << link_preflight.dump();
  const Json link_request = import_payload("op-link", linked, "link", link_preflight);
  const Json link_reply = import(link_request);
  EXPECT_EQ(link_reply["operationId"], "op-link");
  EXPECT_EQ(link_reply["status"], "completed");
  EXPECT_EQ(link_reply["failed"], Json::array());
  ASSERT_EQ(link_reply["published"].size(), 1u) << link_reply.dump();
  EXPECT_EQ(link_reply["published"][0]["hfRepo"], "acme/linked");
  EXPECT_EQ(link_reply["published"][0]["outcome"], "published");
  EXPECT_EQ(link_reply["summary"], "acme/linked@" + kRev + " — published");
  const fs::path linked_dest = repo_dir_of(hub(), "acme/linked");
  for (const char* file : {"model.safetensors", "config.json"}) {
    SCOPED_TRACE(file);
    const struct stat source = status_of(linked / "snapshots" / kRev / file);
    const struct stat dest = status_of(linked_dest / "snapshots" / kRev / file);
    EXPECT_EQ(source.st_ino, dest.st_ino);
    EXPECT_EQ(source.st_dev, dest.st_dev);
  }
  EXPECT_EQ(read_bytes(linked_dest / "refs" / "main"), kRev);
  EXPECT_EQ(marker_source(linked_dest), "selected-folder-import");
  expect_no_staging_place(linked_dest);
  expect_cleared_before_reply("op-link");
  const auto link_activity = activities("op-link");
  ASSERT_FALSE(link_activity.empty());
  EXPECT_EQ(link_activity.front()["kind"], "model");

  // Copy, with the worker paced so that its progress shows.
  const Json copy_preflight = probe(copied);
  ASSERT_TRUE(copy_preflight.is_object());
  EXPECT_EQ(copy_preflight["modes"]["link"]["available"], false) << copy_preflight.dump();
  EXPECT_EQ(copy_preflight["modes"]["copy"]["available"], true) << copy_preflight.dump();
  const Json copy_request = import_payload("op-copy", copied, "copy", copy_preflight);
  Json copy_reply;
  {
    Pacer pacer(worker_->pid());
    copy_reply = import(copy_request);
  }
  ::kill(worker_->pid(), SIGCONT);
  EXPECT_EQ(copy_reply["status"], "completed") << copy_reply.dump();
  ASSERT_EQ(copy_reply["published"].size(), 1u) << copy_reply.dump();
  EXPECT_EQ(copy_reply["published"][0]["sizeBytes"], (160u << 20) + 2);
  const fs::path copied_dest = repo_dir_of(hub(), "acme/copied");
  const fs::path copied_file = copied_dest / "snapshots" / kRev / "model.safetensors";
  EXPECT_NE(status_of(copied_file).st_dev, status_of(big_blob).st_dev);
  EXPECT_TRUE(read_bytes(copied_file) == read_bytes(big_blob));
  EXPECT_EQ(marker_source(copied_dest), "selected-folder-import");
  expect_no_staging_place(copied_dest);
  expect_cleared_before_reply("op-copy");

  // The copy's byte snapshots: of the whole selected size, never falling,
  // at least one short of it, and the last one complete.
  std::vector<std::uint64_t> counted;
  for (const Json& snapshot : activities("op-copy")) {
    if (!snapshot.is_object() || snapshot.value("detail", "") != "copying selected model files") continue;
    EXPECT_EQ(snapshot["kind"], "model");
    EXPECT_EQ(snapshot["name"], "acme/copied");
    if (!snapshot.contains("transferredBytes")) continue;
    EXPECT_EQ(snapshot["totalBytes"], (160u << 20) + 2);
    counted.push_back(snapshot["transferredBytes"].get<std::uint64_t>());
  }
  ASSERT_GE(counted.size(), 2u);
  EXPECT_TRUE(std::is_sorted(counted.begin(), counted.end()));
  EXPECT_GT(counted.front(), 0u);
  EXPECT_LT(counted.front(), (160u << 20) + 2);
  EXPECT_EQ(counted.back(), (160u << 20) + 2);

  EXPECT_EQ(imported_repos(), (std::set<std::string>{"acme/linked", "acme/copied"}));
  const auto listed = inventory_repos();
  EXPECT_TRUE(listed.contains("acme/linked") && listed.contains("acme/copied"));

  ASSERT_NO_FATAL_FAILURE(expect_already_present(link_request, 1));
  ASSERT_NO_FATAL_FAILURE(expect_already_present(copy_request, 1));
  ASSERT_TRUE(stop(*worker_));
}

// A move of a hub cache of two repositories, probed through its folder that
// holds "hub": both repositories leave the source and arrive whole, inodes
// and all; a repeat finds both present.
TEST_F(HubImportDaemonTest, MovesAHubCacheOfTwoRepositories) {
  const fs::path source = disk_of("a") / "old-cache";
  std::map<std::string, ino_t> inodes;
  for (const char* name : {"one", "two"}) {
    const fs::path repo =
        make_hub_repo(repo_dir_of(source / "hub", std::string("acme/") + name),
                      {{"model.safetensors", patterned(300000, name[1])}, {"tokenizer/vocab.json", name}});
    inodes[name] = status_of(repo / "snapshots" / kRev / "model.safetensors").st_ino;
  }
  ASSERT_NO_FATAL_FAILURE(start_worker());

  const Json preflight = probe(source);
  ASSERT_TRUE(preflight.is_object());
  ASSERT_EQ(preflight["repositories"].size(), 2u) << preflight.dump();
  EXPECT_EQ(preflight["modes"]["move"]["available"], true) << preflight.dump();
  const Json request = import_payload("op-move", source, "move", preflight);
  const Json reply = import(request);
  EXPECT_EQ(reply["status"], "completed") << reply.dump();
  ASSERT_EQ(reply["published"].size(), 2u) << reply.dump();
  std::set<std::string> published;
  for (const auto& entry : reply["published"]) {
    EXPECT_EQ(entry["outcome"], "published");
    published.insert(entry.value("hfRepo", ""));
  }
  EXPECT_EQ(published, (std::set<std::string>{"acme/one", "acme/two"}));
  for (const char* name : {"one", "two"}) {
    SCOPED_TRACE(name);
    const std::string repo_id = std::string("acme/") + name;
    EXPECT_FALSE(fs::exists(repo_dir_of(source / "hub", repo_id)));
    const fs::path dest = repo_dir_of(hub(), repo_id);
    EXPECT_EQ(status_of(dest / "snapshots" / kRev / "model.safetensors").st_ino, inodes[name]);
    EXPECT_EQ(read_bytes(dest / "snapshots" / kRev / "tokenizer" / "vocab.json"), name);
    EXPECT_EQ(read_bytes(dest / "refs" / "main"), kRev);
    EXPECT_EQ(marker_source(dest), "import");
    expect_no_staging_place(dest);
  }
  expect_cleared_before_reply("op-move");
  bool moving = false;
  for (const Json& snapshot : activities("op-move")) {
    if (!snapshot.is_object() || snapshot.value("detail", "") != "moving model repository") continue;
    EXPECT_EQ(snapshot["kind"], "model");
    moving = moving || (snapshot.contains("transferredBytes") && snapshot["transferredBytes"] == snapshot["totalBytes"]);
  }
  EXPECT_TRUE(moving) << "a move reports its repository's bytes as moved";
  EXPECT_EQ(imported_repos(), (std::set<std::string>{"acme/one", "acme/two"}));
  const auto listed = inventory_repos();
  EXPECT_TRUE(listed.contains("acme/one") && listed.contains("acme/two"));

  ASSERT_NO_FATAL_FAILURE(expect_already_present(request, 2));
  ASSERT_TRUE(stop(*worker_));
}

// A move onto a repository already present, whose source an older build
// removed in place and was killed part-way (blobs gone, snapshot links
// dangling, a snapshot emptied): the retry completes, the source's
// remainder gone and the cache as it was. A remainder holding a file the
// cache does not stays whole and the retry says which.
TEST_F(HubImportDaemonTest, AMoveRetryOverWhatAnOlderRemovalLeftCompletes) {
  const std::map<std::string, std::string> files = {{"model.safetensors", patterned(4096, 3)}, {"sub/x.bin", "22"}};
  const fs::path first = disk_of("a") / "first";
  make_hub_repo(repo_dir_of(first / "hub", "acme/one"), files);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> left;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"a remainder with a file of its own",
       [](const fs::path& repo) {
         fs::remove_all(repo / "blobs");
         model_import::test::write_file(repo / "blobs" / "notes.txt", "mine");
       },
       "repository acme/one changed since the move preflight: blobs/notes.txt is not in the published repository"},
      {"a remainder",
       [](const fs::path& repo) {
         fs::remove_all(repo / "blobs");
         fs::remove_all(repo / "snapshots" / kRev / "sub");
       },
       ""},
  };
  std::vector<std::pair<fs::path, Json>> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path again = disk_of("a") / ("again-" + std::to_string(i));
    make_hub_repo(repo_dir_of(again / "hub", "acme/one"), files);
    requests.emplace_back(again, Json());
  }
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const Json first_preflight = probe(first);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    requests[i].second = import_payload("op-again-" + std::to_string(i), requests[i].first, "move",
                                        probe(requests[i].first));
  }
  const Json published = import(import_payload("op-first", first, "move", first_preflight));
  ASSERT_EQ(published["status"], "completed") << published.dump();
  const fs::path dest = repo_dir_of(hub(), "acme/one");
  const auto cached = model_import::test::tree_below(dest);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const fs::path source = repo_dir_of(requests[i].first / "hub", "acme/one");
    c.left(source);
    const auto kept = model_import::test::tree_below(requests[i].first);
    const Json reply = import(requests[i].second);
    if (c.refused.empty()) {
      EXPECT_EQ(reply["status"], "completed") << reply.dump();
      ASSERT_EQ(reply["published"].size(), 1u) << reply.dump();
      EXPECT_EQ(reply["published"][0]["outcome"], "already_present");
      EXPECT_FALSE(fs::exists(source));
    } else {
      ASSERT_EQ(reply["failed"].size(), 1u) << reply.dump();
      EXPECT_EQ(reply["failed"][0]["reason"], c.refused);
      EXPECT_EQ(model_import::test::tree_below(requests[i].first), kept);
    }
    EXPECT_EQ(model_import::test::tree_below(dest), cached);
    expect_no_staging_place(dest);
  }
  for (const auto& entry : fs::directory_iterator(hub())) {
    EXPECT_FALSE(entry.path().filename().native().starts_with(".mrvn-removed-")) << entry.path();
  }
  ASSERT_TRUE(stop(*worker_));
}

// A move killed between the rename of the repository into its staging
// place and its publication: the staging place holds the only copy. A later
// copy of the same repository and revision from another folder (which lacks
// one quant) publishes the moved repository first instead of starting its
// staging place anew: every moved file ends published (the copy then refuses
// to write into its hub layout), and the retried move finds its repository
// intact.
TEST_F(HubImportDaemonTest, AMoveKilledBeforeItsPublicationLosesNothingToALaterCopy) {
  const std::map<std::string, std::string> quant = {{"Model-Q4_K_M-00001-of-00002.gguf", patterned(300000, 1)},
                                                    {"Model-Q4_K_M-00002-of-00002.gguf", patterned(300000, 2)},
                                                    {"config.json", R"({"model_type":"tiny"})"}};
  std::map<std::string, std::string> whole = quant;
  whole["Model-Q8_0.gguf"] = patterned(600000, 3);
  const fs::path moving = disk_of("a") / "moving";
  make_hub_repo(moving / "models--acme--split", whole);
  const ino_t q8_inode =
      status_of(fs::canonical(moving / "models--acme--split" / "snapshots" / kRev / "Model-Q8_0.gguf")).st_ino;
  const fs::path partial = make_hub_repo(disk_of("b") / "partial" / "models--acme--split", quant);
  ASSERT_NO_FATAL_FAILURE(start_worker());

  const Json move_preflight = probe(moving);
  ASSERT_TRUE(move_preflight.is_object());
  ASSERT_EQ(move_preflight["modes"]["move"]["available"], true) << move_preflight.dump();
  const Json move_request = import_payload("op-move", moving, "move", move_preflight);
  const fs::path dest = repo_dir_of(hub(), "acme/split");
  const fs::path staging = hub() / (".models--acme--split.mrvn-import-" + kRev);
  // The publication's first write is the marker beside the destination.
  const auto marker = [](const fs::path& path) { return path.filename() == "models--acme--split.mrvn.lock.tmp"; };
  ASSERT_NO_FATAL_FAILURE(kill_when_opened(hub(), marker, "cmd:import_model_folder", "move-1", move_request));
  EXPECT_FALSE(fs::exists(moving / "models--acme--split"));
  EXPECT_FALSE(fs::exists(dest));
  ASSERT_EQ(status_of(staging / "snapshots" / kRev / "Model-Q8_0.gguf").st_ino, q8_inode);

  ASSERT_NO_FATAL_FAILURE(start_worker());
  const Json copy_preflight = probe(partial);
  ASSERT_TRUE(copy_preflight.is_object());
  const Json copied = import(import_payload("op-copy", partial, "copy", copy_preflight));
  EXPECT_EQ(copied["status"], "failed") << copied.dump() << worker_->err_so_far();
  ASSERT_EQ(copied["failed"].size(), 1u) << copied.dump();
  EXPECT_EQ(copied["failed"][0]["reason"],
            "acme/split has a non-regular destination entry at Model-Q4_K_M-00001-of-00002.gguf");
  // The moved files themselves, the quant the copy lacks included.
  EXPECT_EQ(status_of(dest / "snapshots" / kRev / "Model-Q8_0.gguf").st_ino, q8_inode);
  for (const auto& [name, content] : whole) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_bytes(dest / "snapshots" / kRev / name), content);
  }
  EXPECT_EQ(marker_source(dest), "import");
  expect_no_staging_place(dest);

  Json retry = move_request;
  retry["operationId"] = "op-move-again";
  const Json moved = import(retry);
  EXPECT_EQ(moved["status"], "completed") << moved.dump();
  ASSERT_EQ(moved["published"].size(), 1u) << moved.dump();
  EXPECT_EQ(moved["published"][0]["outcome"], "already_present");
  EXPECT_TRUE(inventory_repos().contains("acme/split"));
  ASSERT_TRUE(stop(*worker_));
}

// A move killed after the rename of its repository into the staging place:
// held where the take-over first opens it (before the tree was held to its
// preflight), the next start puts it back at its source; held where the
// publication writes its marker (checked by then), the start publishes it
// before any import runs, and lists it. Nothing of the move is left beside
// either.
TEST_F(HubImportDaemonTest, AMoveKilledAfterItsRenameIsSettledAtTheNextStart) {
  struct Case {
    const char* name;
    std::string opened;
    bool published;
  };
  const std::string place = ".models--acme--kept.mrvn-import-" + kRev;
  for (const Case& c : {Case{"before its check", place, false},
                        Case{"after its check", "models--acme--kept.mrvn.lock.tmp", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path moving = disk_of("a") / "moving";
    const fs::path source = moving / "models--acme--kept";
    make_hub_repo(source, {{"model.safetensors", patterned(300000, 4)}, {"config.json", "{}"}});
    const ino_t inode = status_of(fs::canonical(source / "snapshots" / kRev / "model.safetensors")).st_ino;
    ASSERT_NO_FATAL_FAILURE(start_worker());
    const Json preflight = probe(moving);
    ASSERT_TRUE(preflight.is_object());
    const fs::path dest = repo_dir_of(hub(), "acme/kept");
    const auto held = [&c](const fs::path& path) { return path.filename() == c.opened; };
    ASSERT_NO_FATAL_FAILURE(kill_when_opened(hub(), held, "cmd:import_model_folder", "move-1",
                                             import_payload("op-move", moving, "move", preflight)));
    ASSERT_FALSE(fs::exists(source));
    ASSERT_FALSE(fs::exists(dest));
    ASSERT_TRUE(fs::exists(hub() / place));

    ASSERT_NO_FATAL_FAILURE(start_worker());
    EXPECT_EQ(inventory_repos().contains("acme/kept"), c.published) << worker_->err_so_far();
    const fs::path now = c.published ? dest : source;
    EXPECT_EQ(status_of(now / "snapshots" / kRev / "model.safetensors").st_ino, inode);
    EXPECT_EQ(read_bytes(now / "snapshots" / kRev / "config.json"), "{}");
    if (c.published) {
      EXPECT_EQ(marker_source(dest), "import");
      EXPECT_FALSE(fs::exists(source));
    } else {
      EXPECT_FALSE(fs::exists(dest));
    }
    expect_no_staging_place(dest);
    EXPECT_FALSE(fs::exists(hub() / (place + ".source")));
    ASSERT_TRUE(stop(*worker_));
    fs::remove_all(dest);
    fs::remove_all(source);
  }
}

/// Every entry below `root` (links not followed) with its owner, group and
/// mode (a link's mode aside).
std::map<std::string, std::tuple<uid_t, gid_t, mode_t>> owners_of(const fs::path& root) {
  std::map<std::string, std::tuple<uid_t, gid_t, mode_t>> out;
  const auto add = [&](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    out[path.lexically_relative(root).generic_string()] = {st.st_uid, st.st_gid,
                                                             S_ISLNK(st.st_mode) ? 0 : st.st_mode & 07777};
  };
  add(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) add(it->path());
  return out;
}

// Whatever anyone who can write the hub plants there as a move's staging
// place and record (naming a path outside, with no parent identity or the
// true one) is not the worker's: its start puts nothing there, publishes
// nothing, and leaves the place as it is.
TEST_F(HubImportDaemonTest, APlantedMoveRecordIsIgnoredAtStart) {
  const fs::path victim = disk_of("a") / "victim";
  fs::create_directories(victim);
  struct stat parent {};
  ASSERT_EQ(::stat(victim.c_str(), &parent), 0);
  fs::create_directories(hub());
  struct Planted {
    std::string name;
    bool identity;
  };
  const std::vector<Planted> planted = {{"ssh", false}, {"drop-in", true}};
  for (const Planted& p : planted) {
    const fs::path place = hub() / (".models--acme--" + p.name + ".mrvn-import-" + kRev);
    make_hub_repo(place, {{"authorized_keys", "planted"}});
    const Json record = {{"source", (victim / p.name).string()},
                         {"parentDevice", p.identity ? static_cast<std::uint64_t>(parent.st_dev) : 0},
                         {"parentInode", p.identity ? static_cast<std::uint64_t>(parent.st_ino) : 0}};
    write_text(place.string() + ".source", record.dump());
  }
  ASSERT_NO_FATAL_FAILURE(start_worker());
  // Answered once the start's settlement is over.
  EXPECT_FALSE(inventory_repos().contains("acme/ssh"));
  EXPECT_TRUE(fs::is_empty(victim));
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    const fs::path place = hub() / (".models--acme--" + p.name + ".mrvn-import-" + kRev);
    EXPECT_EQ(read_bytes(place / "snapshots" / kRev / "authorized_keys"), "planted");
    EXPECT_TRUE(fs::exists(place.string() + ".source"));
    EXPECT_FALSE(fs::exists(repo_dir_of(hub(), "acme/" + p.name)));
  }
  ASSERT_TRUE(stop(*worker_));
}

// A private link killed half way (two of its four files linked, held where
// the link opens the snapshot for the third): the next start publishes
// nothing of it, and the first retry completes the model.
TEST_F(HubImportDaemonTest, AKilledPrivateLinkIsLeftForItsRetry) {
  const auto raw_folder = [](const fs::path& raw) {
    model_import::test::write_file(raw / "config.json", R"({"hidden_size": 64})");
    model_import::test::write_file(raw / "model.safetensors", patterned(300000, 7));
    model_import::test::write_file(raw / "nested" / "deep" / "tokenizer.json", patterned(5000, 8));
    model_import::test::write_file(raw / "nested" / "z.bin", patterned(7000, 9));
    return raw;
  };
  const auto link_request = [](const std::string& operation_id, const Json& preflight, const std::string& slug) {
    return Json{{"operationId", operation_id},
                {"path", preflight["canonicalPath"]},
                {"mode", "link"},
                {"slug", slug},
                {"expected", preflight},
                {"selectedUnitIds", Json::array({preflight["units"][0]["id"]})}};
  };
  // The same content under another slug first: its revision names the
  // staging place of the link that is killed.
  const fs::path first = raw_folder(disk_of("a") / "raw-first");
  const fs::path raw = raw_folder(disk_of("a") / "raw");
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const Json linked = import(link_request("op-first", probe(first), "first"));
  ASSERT_EQ(linked["status"], "completed") << linked.dump();
  const std::string root = linked["published"][0]["revision"];
  const fs::path staging = hub() / (".models--mrvn--halves.mrvn-import-" + root);
  const fs::path snapshot = staging / "snapshots" / root;
  fs::create_directories(staging / "snapshots");
  const Json preflight = probe(raw);
  const auto half_linked = [&](const fs::path& path) {
    return path.filename() == root && fs::exists(snapshot / "model.safetensors");
  };
  ASSERT_NO_FATAL_FAILURE(kill_when_opened(staging / "snapshots", half_linked, "cmd:import_model_folder", "link-1",
                                           link_request("op-link", preflight, "halves")));
  ASSERT_TRUE(fs::exists(snapshot / "model.safetensors"));
  ASSERT_FALSE(fs::exists(snapshot / "nested" / "z.bin"));

  ASSERT_NO_FATAL_FAILURE(start_worker());
  const fs::path repo = repo_dir_of(hub(), "mrvn/halves");
  EXPECT_FALSE(inventory_repos().contains("mrvn/halves")) << worker_->err_so_far();
  EXPECT_FALSE(fs::exists(repo));
  const Json retried = import(link_request("op-link-2", preflight, "halves"));
  ASSERT_EQ(retried["status"], "completed") << retried.dump() << worker_->err_so_far();
  for (const char* path : {"config.json", "model.safetensors", "nested/deep/tokenizer.json", "nested/z.bin"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_bytes(repo / "snapshots" / root / path), read_bytes(raw / path));
    EXPECT_EQ(status_of(repo / "snapshots" / root / path).st_ino, status_of(raw / path).st_ino);
  }
  EXPECT_TRUE(inventory_repos().contains("mrvn/halves"));
  ASSERT_TRUE(stop(*worker_));
}

// A move killed after its rename and its check, then the node started with
// a manifest that puts a new cache disk first and keeps the old one second:
// the start finds the staging place in the old disk's hub and publishes the
// repository there.
TEST_F(HubImportDaemonTest, AMoveKilledAfterItsRenameIsFoundOnAnOlderCacheDisk) {
  const fs::path moving = disk_of("a") / "moving";
  make_hub_repo(moving / "models--acme--kept", {{"model.safetensors", patterned(300000, 4)}, {"config.json", "{}"}});
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const Json preflight = probe(moving);
  ASSERT_TRUE(preflight.is_object());
  const std::string place = ".models--acme--kept.mrvn-import-" + kRev;
  const auto staged = [](const fs::path& path) { return path.filename() == "models--acme--kept.mrvn.lock.tmp"; };
  ASSERT_NO_FATAL_FAILURE(kill_when_opened(hub(), staged, "cmd:import_model_folder", "move-1",
                                           import_payload("op-move", moving, "move", preflight)));
  ASSERT_TRUE(fs::exists(hub() / place));
  const fs::path fresh = disk_of("b") / "new-cache";
  fs::create_directories(fresh / "hub");
  const Json manifest = {{"image", "i"},
                         {"dataRoot", dir_.file("data")},
                         {"cacheDisks", Json::array({{{"hostPath", fresh.string()}}, {{"hostPath", cache().string()}}})}};
  write_text(dir_.file("etc/manifest.json"), manifest.dump());

  ASSERT_NO_FATAL_FAILURE(start_worker());
  const fs::path dest = repo_dir_of(hub(), "acme/kept");
  EXPECT_TRUE(inventory_repos().contains("acme/kept")) << worker_->err_so_far();
  EXPECT_EQ(read_bytes(dest / "snapshots" / kRev / "config.json"), "{}");
  EXPECT_EQ(marker_source(dest), "import");
  expect_no_staging_place(dest);
  EXPECT_FALSE(fs::exists(hub() / (place + ".source")));
  ASSERT_TRUE(stop(*worker_));
}

// A user's repository moved and taken over by the worker, the daemon killed
// as its publication begins; by the next start its destination is taken,
// so the start puts the repository back: every entry is the user's again,
// with its mode, as it was before the move.
TEST_F(HubImportDaemonTest, ARepositoryPutBackAfterAKillIsItsOwnersAgain) {
  constexpr uid_t kUser = 65534;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const fs::path moving = disk_of("a") / "moving";
  const fs::path source = make_hub_repo(moving / "models--acme--owned",
                                        {{"model.safetensors", patterned(300000, 5)}, {"config.json", "{}"}});
  model_import::test::give_tree_to(source, kUser, 0775, 0664);
  const auto before = owners_of(source);
  ASSERT_NO_FATAL_FAILURE(start_worker());
  const Json preflight = probe(moving);
  ASSERT_TRUE(preflight.is_object());
  const fs::path dest = repo_dir_of(hub(), "acme/owned");
  const std::string place = ".models--acme--owned.mrvn-import-" + kRev;
  const auto marker = [](const fs::path& path) { return path.filename() == "models--acme--owned.mrvn.lock.tmp"; };
  ASSERT_NO_FATAL_FAILURE(kill_when_opened(hub(), marker, "cmd:import_model_folder", "move-1",
                                           import_payload("op-move", moving, "move", preflight)));
  ASSERT_FALSE(fs::exists(source));
  ASSERT_EQ(status_of(hub() / place).st_uid, ::geteuid());
  make_hub_repo(dest, {{"model.safetensors", "other"}}, std::string(40, 'b'));

  ASSERT_NO_FATAL_FAILURE(start_worker());
  // Answered once the start's settlement is over.
  (void)inventory_repos();
  EXPECT_EQ(owners_of(source), before) << worker_->err_so_far();
  EXPECT_FALSE(fs::exists(hub() / place));
  EXPECT_FALSE(fs::exists(hub() / (place + ".source")));
  ASSERT_TRUE(stop(*worker_));
}

}  // namespace
}  // namespace mrvn::testing
