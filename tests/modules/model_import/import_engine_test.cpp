// The import engine through the module's `handle`: link, copy and move into
// the primary hub, repeats, cancellation and resumption, refusals, and the
// completion of an interrupted move. Every case runs in a child process
// with a private mount namespace, so that a tmpfs gives it a second
// filesystem.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "../cache/child_process.hpp"
#include "import_services.hpp"
#include "import_tree.hpp"
#include "move_kill.hpp"
#include "json/write.hpp"
#include "lib/unique_fd.hpp"
#include "module/ws_message.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/arrival/fill/fill.hpp"
#include "modules/arrival/repo_transfer.hpp"
#include "modules/model_import/engine/copy/moved_tree.hpp"
#include "modules/model_import/engine/hugging_face/hub_import.hpp"
#include "modules/model_import/engine/import_engine.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "modules/model_import/plan/hub_audit.hpp"
#include "modules/model_import/source/source_walk.hpp"
#include "modules/weights/test_marker_key.hpp"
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
using test::kRev;
using test::make_hub_repo;
using test::repo_dir_of;

constexpr std::uint64_t kMiB = 1048576;

bool mount_tmpfs(const fs::path& where, const std::string& options) {
  fs::create_directories(where);
  const std::string data = options.find('=') == std::string::npos ? "size=" + options : options;
  return ::mount("none", where.c_str(), "tmpfs", 0, data.c_str()) == 0;
}

// `from` seen again at `to`: the same filesystem through another mount.
bool bind_mount(const fs::path& from, const fs::path& to, bool read_only) {
  fs::create_directories(to);
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  return !read_only || ::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The move as an import runs it: its source through the repository
// transfer into the primary root `primary`.
arrival::ArrivalResult<arrival::Arrival> transfer_move(const HubMove& move, const fs::path& primary) {
  ::mrvn::test::OwnPool own;
  auto channel = rt::make_channel<module::WsMessage>(256);
  return ::mrvn::test::run_async(
      [&](asio::any_io_executor ex) -> asio::awaitable<arrival::ArrivalResult<arrival::Arrival>> {
        auto ctx = std::make_shared<const module::ModuleContext>(
            module::ModuleContext{.node_id = "node", .outbound = channel.sender, .executor = ex,
                                  .clock = rt::process_clock()});
        auto source = moved_repository_source(move, never_stop(),
                                              arrival::start_model_activity(*ctx, "op-1", move.hf_repo));
        arrival::RepoTransfer transfer(cache::ModelCacheRepo(primary, move.hf_repo));
        transfer.ctx = ctx;
        transfer.operation_id = "op-1";
        transfer.reservations = std::make_shared<cache::DiskReservations>();
        co_return co_await arrival::run_repo_transfer(transfer, *source);
      });
}

struct Harness {
  explicit Harness(asio::any_io_executor ex, const fs::path& root)
      : channel(rt::make_channel<module::WsMessage>(4096)),
        ctx(std::make_shared<const module::ModuleContext>(module::ModuleContext{
            "node", {}, root / "missing" / "manifest.json", {}, {}, channel.sender, std::make_shared<rt::Notify>(),
            ex, rt::process_clock()})),
        module(new_model_import_module(test::import_services())) {}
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
  static json::Value import_payload(const std::string& op, const fs::path& path, std::string_view mode,
                                    const json::Value& expected) {
    json::Value payload = json::Value::object();
    payload["operationId"] = op;
    payload["path"] = path.string();
    payload["mode"] = std::string(mode);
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

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

json::Value marker_of(const fs::path& repo) { return json::Value::parse(text_of(cache::make_ownership_marker_path(repo))); }

std::string reason_of(const json::Value& reply) {
  if (!reply.is_object() || reply["failed"].empty()) return json::write_compact(reply).value_or("?");
  return reply["failed"][0]["reason"].get<std::string>();
}

bool no_staging_left(const fs::path& hub) {
  for (const auto& entry : fs::directory_iterator(hub)) {
    if (entry.path().filename().native().find(".mrvn-import-") != std::string::npos) return false;
  }
  return true;
}

// Writes to `kept` the move request of `folder` with the reply of its
// probe (and `slug`, for a private model), as the controller keeps it for
// its retry, made in a process of its own (which forks before any
// blocking pool): whether it did.
bool write_probed_move_request(const Paths& p, const fs::path& folder, const fs::path& kept,
                               const std::optional<std::string>& slug = std::nullopt) {
  return cache::test::run_in_child([&] {
           json::Value request;
           ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
             Harness h(ex, p.dir.path());
             request = Harness::import_payload("op-1", folder, "move", co_await h.probe(folder));
           });
           if (slug) request["slug"] = *slug;
           test::write_file(kept, json::write_compact(request).value_or(""));
           return 0;
         }).exit_code == 0;
}

// Imports the request kept at `kept` in a process killed at the first
// report of the move's `step`: whether it got there.
bool import_killed_at_step(const Paths& p, const fs::path& kept, const std::string& step) {
  return test::killed_at_move_step(step, 1, [&] {
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      (void)co_await h.import(json::Value::parse(text_of(kept)));
    });
  });
}

// What the next start runs for moves killed after their rename (no host
// manifest yet).
void recover_moves_at_start(const Paths& p) {
  ModelImportServices services = test::import_services();
  ImportEngineServices engine;
  engine.target_locks = services.target_locks;
  engine.cache = services.cache;
  engine.manifest = services.manifest;
  ::mrvn::test::run_async([&](asio::any_io_executor) -> asio::awaitable<void> {
    co_await recover_interrupted_moves(engine, "node", p.dir.path() / "missing" / "manifest.json");
  });
}

// The reply's published words and the events: activity of kind "model",
// cleared last, and the models event.
void expect_published(const json::Value& reply, std::string_view outcome, std::size_t count) {
  ASSERT_TRUE(reply.is_object()) << json::write_compact(reply).value_or("?");
  EXPECT_EQ(reply["status"], "completed");
  ASSERT_EQ(reply["published"].size(), count);
  for (const auto& entry : reply["published"]) EXPECT_EQ(entry["outcome"], std::string(outcome));
  EXPECT_TRUE(reply["failed"].empty());
}

TEST(ImportEngine, LinkSharesInodesAndARepeatIsAlreadyPresent) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path source = make_hub_repo(p.dir.path() / "src" / "models--acme--tiny",
                                          {{"config.json", "{}"}, {"model.safetensors", std::string(3 * kMiB, 'w')}});
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(source);
      json::Value reply = co_await h.import(Harness::import_payload("op-1", source, "link", expected));
      expect_published(reply, "published", 1);
      const fs::path repo = repo_dir_of(p.hub(), "acme/tiny");
      const fs::path snapshot = repo / "snapshots" / kRev;
      EXPECT_EQ(inode_of(snapshot / "model.safetensors"), inode_of(source / "blobs" / "blob-model.safetensors"));
      EXPECT_EQ(text_of(repo / "refs" / "main"), kRev);
      EXPECT_EQ(marker_of(repo)["source"], "selected-folder-import");
      EXPECT_TRUE(no_staging_left(p.hub()));
      const auto events = h.drain();
      bool model_activity = false;
      bool models_event = false;
      for (const auto& event : events) {
        const json::Value payload = module::payload_of(event);
        if (event.type == "worker:activity" && payload["activity"].is_object()) {
          model_activity = model_activity || payload["activity"]["kind"] == "model";
        }
        if (event.type == "worker:models_event") models_event = payload["reason"] == "imported";
      }
      EXPECT_TRUE(model_activity);
      EXPECT_TRUE(models_event);
      CO_ASSERT_FALSE(events.empty());
      // The activity was cleared before the reply; the models event is the
      // engine's own and comes first.
      EXPECT_EQ(events.back().type, "worker:activity");
      EXPECT_TRUE(module::payload_of(events.back())["activity"].is_null());

      const auto before = fs::last_write_time(cache::make_ownership_marker_path(repo));
      json::Value again = co_await h.import(Harness::import_payload("op-2", source, "link", expected));
      expect_published(again, "already_present", 1);
      EXPECT_EQ(fs::last_write_time(cache::make_ownership_marker_path(repo)), before);
    });
  });
}

TEST(ImportEngine, CopyFromAnotherFilesystem) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    ASSERT_TRUE(mount_tmpfs(p.dir.path() / "other", "64m"));
    const std::string weights(5 * kMiB + 17, 'c');
    const fs::path source = make_hub_repo(p.dir.path() / "other" / "models--acme--tiny",
                                          {{"config.json", "{}"}, {"model.safetensors", weights}});
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(source);
      EXPECT_FALSE(expected["modes"]["link"]["available"].get<bool>());
      json::Value reply = co_await h.import(Harness::import_payload("op-1", source, "copy", expected));
      expect_published(reply, "published", 1);
      const fs::path repo = repo_dir_of(p.hub(), "acme/tiny");
      EXPECT_EQ(text_of(repo / "snapshots" / kRev / "model.safetensors"), weights);
      EXPECT_EQ(marker_of(repo)["source"], "selected-folder-import");
      EXPECT_EQ(marker_of(repo)["revision"], kRev);
      EXPECT_TRUE(no_staging_left(p.hub()));
      EXPECT_TRUE(fs::exists(source / "blobs" / "blob-model.safetensors"));
      json::Value again = co_await h.import(Harness::import_payload("op-2", source, "copy", expected));
      expect_published(again, "already_present", 1);
    });
  });
}

TEST(ImportEngine, MoveOfAHubCacheWithTwoRepositories) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path cache = p.dir.path() / "old-cache";
    make_hub_repo(cache / "hub" / "models--acme--one", {{"config.json", "{}"}, {"model.safetensors", "1111"}});
    make_hub_repo(cache / "hub" / "models--acme--two", {{"config.json", "{}"}, {"model.safetensors", "222222"}});
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(cache);
      json::Value reply = co_await h.import(Harness::import_payload("op-1", cache, "move", expected));
      expect_published(reply, "published", 2);
      for (std::string repo_id : {"acme/one", "acme/two"}) {
        const fs::path repo = repo_dir_of(p.hub(), repo_id);
        EXPECT_TRUE(cache::has_resolved_snapshot(repo)) << repo_id;
        EXPECT_EQ(marker_of(repo)["source"], "import");
        EXPECT_FALSE(fs::exists(repo_dir_of(cache / "hub", repo_id)));
      }
      EXPECT_TRUE(no_staging_left(p.hub()));
      // A retry finds both consumed and intact.
      json::Value again = co_await h.import(Harness::import_payload("op-2", cache, "move", expected));
      expect_published(again, "already_present", 2);
    });
  });
}

// What a move of `source` records before its rename into `staging`, the
// moved folder being at `tree` now: the worker's record of it, checked
// (the tree is the worker's own: no file of it to renew).
bool record_move(const fs::path& staging, const fs::path& source, const fs::path& tree) {
  auto record = moved_source_now(source, tree, false);
  if (!record) return false;
  record->checked_files.emplace();
  record->tag = moved_source_tag(*record, staging.filename().native());
  if (!record->tag) return false;
  test::write_file(*moved_source_record_path(staging), encode_moved_source(*record));
  return true;
}

// A move killed after its rename into the staging place: the retry
// publishes the only copy from there.
TEST(ImportEngine, AMoveInterruptedBeforeItsPublicationIsCompletedOnRetry) {
  cache::test::expect_in_private_namespace([] {
    weights::test::TestMarkerKey key;
    Paths p;
    const fs::path cache = p.dir.path() / "old-cache";
    make_hub_repo(cache / "hub" / "models--acme--one", {{"config.json", "{}"}, {"model.safetensors", "1111"}});
    make_hub_repo(cache / "hub" / "models--acme--two", {{"config.json", "{}"}, {"model.safetensors", "222222"}});
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(cache);
      const fs::path dest = repo_dir_of(p.hub(), "acme/one");
      const fs::path staging = p.hub() / (".models--acme--one.mrvn-import-" + kRev);
      const fs::path source = repo_dir_of(cache / "hub", "acme/one");
      CO_ASSERT_TRUE(record_move(staging, source, source));
      fs::rename(source, staging);
      // The first case: the source folder still holds the other repository.
      json::Value reply = co_await h.import(Harness::import_payload("op-1", cache, "move", expected));
      expect_published(reply, "published", 2);
      EXPECT_TRUE(cache::has_resolved_snapshot(dest));
      EXPECT_EQ(marker_of(dest)["source"], "import");
      EXPECT_FALSE(fs::exists(staging));

      // The second: the whole source folder is gone.
      CO_ASSERT_TRUE(record_move(staging, source, dest));
      fs::rename(dest, staging);
      cache::remove_ownership_marker(dest);
      fs::remove_all(cache);
      json::Value gone = co_await h.import(Harness::import_payload("op-2", cache, "move", expected));
      CO_ASSERT_TRUE(gone.is_object());
      EXPECT_EQ(gone["status"], "completed") << json::write_compact(gone).value_or("?");
      EXPECT_TRUE(cache::has_resolved_snapshot(dest));
      EXPECT_FALSE(fs::exists(staging));

      // The third: killed after the publication wrote its marker, before
      // its rename.
      CO_ASSERT_TRUE(record_move(staging, cache, dest));
      fs::rename(dest, staging);
      CO_ASSERT_TRUE(fs::exists(cache::make_ownership_marker_path(dest)));
      json::Value marked = co_await h.import(Harness::import_payload("op-3", cache, "move", expected));
      CO_ASSERT_TRUE(marked.is_object());
      EXPECT_EQ(marked["status"], "completed") << json::write_compact(marked).value_or("?");
      EXPECT_TRUE(cache::has_resolved_snapshot(dest));
      EXPECT_FALSE(fs::exists(staging));
    });
  });
}

TEST(ImportEngine, RefusalsBeforeAnyWrite) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path source =
        make_hub_repo(p.dir.path() / "src" / "models--acme--tiny", {{"config.json", "{}"}, {"model.safetensors", "12345"}});
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(source);

      test::write_file(source / "blobs" / "blob-model.safetensors", "123456");
      EXPECT_EQ(co_await h.import(Harness::import_payload("op-1", source, "copy", expected)),
                json::Value("model import source changed since the preflight; probe the folder again"));
      EXPECT_FALSE(fs::exists(repo_dir_of(p.hub(), "acme/tiny")));

      fs::remove_all(source);
      for (std::string_view mode : {"copy", "link"}) {
        EXPECT_EQ(co_await h.import(Harness::import_payload("op-2", source, mode, expected)),
                  json::Value("model import source no longer exists"));
      }
      EXPECT_TRUE(fs::is_empty(p.hub()));
    });
  });
}

TEST(ImportEngine, ACopyLargerThanTheFreeSpaceIsRefused) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    ASSERT_TRUE(mount_tmpfs(p.primary(), "120m"));
    fs::create_directories(p.hub());
    ASSERT_TRUE(mount_tmpfs(p.dir.path() / "other", "64m"));
    const fs::path source = make_hub_repo(p.dir.path() / "other" / "models--acme--big",
                                          {{"model.safetensors", std::string(30 * kMiB, 'b')}});
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(source);
      json::Value reply = co_await h.import(Harness::import_payload("op-1", source, "copy", expected));
      CO_ASSERT_TRUE(reply.is_object()) << json::write_compact(reply).value_or("?");
      EXPECT_EQ(reply["status"], "failed");
      const std::string reason = reply["failed"][0]["reason"].get<std::string>();
      EXPECT_NE(reason.find("not enough usable disk space on"), std::string::npos) << reason;
      EXPECT_NE(reason.find("GPU Morvane must leave 100 MiB free"), std::string::npos) << reason;
      EXPECT_FALSE(fs::exists(repo_dir_of(p.hub(), "acme/big") / "snapshots"));
    });
  });
}

// Three repositories copied in order, cancelled while the second is being
// copied: the first stays published and is announced, the second's staging
// place is kept and the retry copies only what was missing.
TEST(ImportEngine, ACancelledCopyKeepsItsStagingAndTheRetryResumesIt) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    ASSERT_TRUE(mount_tmpfs(p.dir.path() / "other", "400m"));
    const fs::path cache = p.dir.path() / "other" / "cache";
    const std::string big(256 * kMiB, 'b');
    make_hub_repo(cache / "hub" / "models--acme--a", {{"model.safetensors", "aaaa"}});
    make_hub_repo(cache / "hub" / "models--acme--b", {{"model.safetensors", big}});
    make_hub_repo(cache / "hub" / "models--acme--c", {{"model.safetensors", "cccc"}});
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(cache);
      const fs::path staging = p.hub() / (".models--acme--b.mrvn-import-" + kRev);
      const fs::path staged = staging / "model.safetensors";
      auto running = h.command("cmd:import_model_folder", Harness::import_payload("op-1", cache, "copy", expected));
      auto copying = [&staged] {
        std::error_code ec;
        const auto size = fs::file_size(staged, ec);
        return !ec && size > 0;
      };
      co_await ::mrvn::test::eventually(copying);
      json::Value cancel = json::Value::object();
      cancel["operationId"] = "op-1";
      auto cancelled = co_await h.command("cmd:cancel_model_import", std::move(cancel)).join();
      CO_ASSERT_TRUE(cancelled && *cancelled);
      EXPECT_EQ((**cancelled)["stopped"], true);
      auto joined = co_await running.join();
      CO_ASSERT_TRUE(joined && !*joined);
      EXPECT_EQ((*joined).error().to_string(), "Model folder import cancelled by the operator");

      EXPECT_TRUE(cache::has_resolved_snapshot(repo_dir_of(p.hub(), "acme/a")));
      EXPECT_FALSE(fs::exists(repo_dir_of(p.hub(), "acme/b")));
      EXPECT_FALSE(fs::exists(repo_dir_of(p.hub(), "acme/c")));
      EXPECT_EQ(text_of(fs::path(staging.string() + ".identity")), "selected-files-v1");
      const std::uint64_t kept = fs::file_size(staged);
      EXPECT_GT(kept, 0u);
      EXPECT_LT(kept, big.size());
      bool announced = false;
      for (const auto& event : h.drain()) {
        if (event.type != "worker:models_event") continue;
        const json::Value payload = module::payload_of(event);
        for (const auto& added : payload["added"]) announced = announced || added["hfRepo"] == "acme/a";
      }
      EXPECT_TRUE(announced);

      // A byte of the kept prefix marked: it survives the retry.
      {
        std::fstream mark(staged, std::ios::in | std::ios::out | std::ios::binary);
        mark.seekp(0);
        mark.put('Z');
      }
      json::Value again = co_await h.import(Harness::import_payload("op-2", cache, "copy", expected));
      CO_ASSERT_TRUE(again.is_object()) << json::write_compact(again).value_or("?");
      EXPECT_EQ(again["status"], "completed");
      EXPECT_EQ(again["published"][0]["outcome"], "already_present");
      EXPECT_EQ(again["published"][1]["outcome"], "published");
      const fs::path published = repo_dir_of(p.hub(), "acme/b") / "snapshots" / kRev / "model.safetensors";
      EXPECT_EQ(fs::file_size(published), big.size());
      std::ifstream in(published, std::ios::binary);
      EXPECT_EQ(in.get(), 'Z');
      EXPECT_TRUE(no_staging_left(p.hub()));
    });
  });
}

// The models event of a move, a link or a copy into an empty destination
// counts the repository as the cache's own measure does, from what the
// import saw of it (the move's take-over, the listed sizes): links add
// nothing, a file below seven directory levels nothing either.
TEST(ImportEngine, AnImportsModelsEventMeasuresTheTreeAsTheCacheDoes) {
  for (const std::string mode : {"move", "link", "copy"}) {
    SCOPED_TRACE(mode);
    cache::test::expect_in_private_namespace([&mode] {
      Paths p;
      const fs::path source = make_hub_repo(p.dir.path() / "src" / "models--acme--deep",
                                            {{"config.json", "{}"}, {"model.safetensors", "weights"}});
      const fs::path snapshot = source / "snapshots" / kRev;
      test::write_file(snapshot / "a" / "shallow.bin", std::string(100, 's'));
      test::write_file(snapshot / "a" / "b" / "c" / "d" / "e" / "deep.bin", std::string(1000, 'd'));
      const fs::path first = make_hub_repo(p.dir.path() / "src" / "models--acme--first", {{"config.json", "{}"}});
      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path());
        // An import before: the move's event then scans only what it names.
        json::Value linked = co_await h.probe(first);
        expect_published(co_await h.import(Harness::import_payload("op-0", first, "link", linked)), "published", 1);
        (void)h.drain();
        json::Value expected = co_await h.probe(source);
        CO_ASSERT_TRUE(expected.is_object());
        expect_published(co_await h.import(Harness::import_payload("op-1", source, mode, expected)), "published", 1);
        const fs::path repo = repo_dir_of(p.hub(), "acme/deep");
        const std::uint64_t measure = cache::measure_tree_bytes(repo);
        // The deep file lies below the measure's levels; the rest counts.
        EXPECT_EQ(measure, 2 + 7 + 100 + kRev.size());
        std::optional<json::Value> announced;
        for (const auto& event : h.drain()) {
          if (event.type != "worker:models_event") continue;
          const json::Value payload = module::payload_of(event);
          for (const auto& added : payload["added"]) {
            if (added["hfRepo"] == "acme/deep") announced = added;
          }
        }
        CO_ASSERT_TRUE(announced.has_value());
        EXPECT_EQ((*announced)["sizeBytes"], measure);
      });
    });
  }
}

// What a move retry refuses, and how consumed repositories without a
// destination are reported.
TEST(ImportEngine, MoveRetriesCheckTheResidualSource) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path cache = p.dir.path() / "old-cache";
    const fs::path one = make_hub_repo(cache / "hub" / "models--acme--one", {{"model.safetensors", "1111"}});
    const fs::path two = make_hub_repo(cache / "hub" / "models--acme--two", {{"model.safetensors", "222222"}});
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(cache);
      fs::remove_all(one);  // consumed, but never published

      const fs::path stray = make_hub_repo(cache / "hub" / "models--acme--new", {{"a.json", "{}"}});
      EXPECT_EQ(co_await h.import(Harness::import_payload("op-1", cache, "move", expected)),
                json::Value("move source contains unexpected repository models--acme--new"));
      fs::remove_all(stray);

      fs::rename(two, cache / "elsewhere");
      fs::create_directory_symlink(cache / "elsewhere", two);
      EXPECT_EQ(co_await h.import(Harness::import_payload("op-2", cache, "move", expected)),
                json::Value("residual repository acme/two is not a real directory"));
      fs::remove(two);
      fs::rename(cache / "elsewhere", two);

      json::Value partial = co_await h.import(Harness::import_payload("op-3", cache, "move", expected));
      CO_ASSERT_TRUE(partial.is_object()) << json::write_compact(partial).value_or("?");
      EXPECT_EQ(partial["status"], "partial");
      EXPECT_EQ(partial["failed"][0]["reason"], "destination is absent after the repository was consumed");
      EXPECT_EQ(partial["published"][0]["hfRepo"], "acme/two");

      fs::remove_all(cache);
      json::Value gone = co_await h.import(Harness::import_payload("op-4", cache, "move", expected));
      CO_ASSERT_TRUE(gone.is_object());
      EXPECT_EQ(gone["failed"][0]["reason"], "destination is absent after the source was consumed");
      EXPECT_EQ(gone["published"][0]["outcome"], "already_present");
    });
  });
}

// A move whose publication fails puts the repository back at its source.
TEST(ImportEngine, AFailedMovePublicationRestoresTheSource) {
  testing::TempDir dir;
  const fs::path hub = dir.path() / "primary" / "hub";
  const fs::path source = make_hub_repo(dir.path() / "src" / "models--acme--one", {{"model.safetensors", "1111"}});
  // The destination already holds another revision.
  const fs::path dest = make_hub_repo(repo_dir_of(hub, "acme/one"), {{"model.safetensors", "2"}}, std::string(40, 'b'));
  HubMove move;
  move.source = source;
  move.staging = hub / (".models--acme--one.mrvn-import-" + kRev);
  move.destination = dest;
  move.hf_repo = "acme/one";
  move.revision = kRev;
  move.node_id = "node";
  move.size_bytes = 4;
  auto moved = transfer_move(move, dir.path() / "primary");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "publish conflict: destination already holds revision " + std::string(40, 'b'));
  EXPECT_TRUE(cache::has_resolved_snapshot(source));
  EXPECT_EQ(text_of(source / "blobs" / "blob-model.safetensors"), "1111");
  EXPECT_FALSE(fs::exists(move.staging));
}

// A moved repository of an ordinary user becomes the worker's before it is
// published; one that gained an absolute link is refused and given back,
// as it was, at its source.
TEST(ImportEngine, AMovedRepositoryBecomesTheWorkersUnlessItHoldsAnAbsoluteLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  constexpr uid_t kUser = 65534;
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path hub = dir.path() / "primary" / "hub";
  fs::create_directories(hub);
  const fs::path source = make_hub_repo(dir.path() / "src" / "models--acme--one", {{"model.safetensors", "1111"}});
  test::give_tree_to(source, kUser, 0775, 0664);
  ASSERT_EQ(test::open_for_writing_as(kUser, source / "blobs" / "blob-model.safetensors"), 0);
  const fs::path planted = source / "snapshots" / kRev / "hostname.bin";
  fs::create_symlink("/etc/hostname", planted);
  ::lchown(planted.c_str(), kUser, kUser);
  HubMove move;
  move.source = source;
  move.staging = hub / (".models--acme--one.mrvn-import-" + kRev);
  move.destination = repo_dir_of(hub, "acme/one");
  move.hf_repo = "acme/one";
  move.revision = kRev;
  move.node_id = "node";
  move.size_bytes = 4;

  auto refused = transfer_move(move, dir.path() / "primary");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "moved model folder holds absolute symlink snapshots/" + kRev + "/hostname.bin");
  EXPECT_FALSE(fs::exists(move.staging));
  EXPECT_FALSE(fs::exists(move.destination));
  EXPECT_FALSE(fs::exists(cache::make_ownership_marker_path(move.destination)));
  for (const fs::path& path : {source, source / "blobs", source / "blobs" / "blob-model.safetensors"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_uid, kUser) << path;
    EXPECT_EQ(st.st_mode & 07777, fs::is_directory(path) ? 0775u : 0664u) << path;
  }

  fs::remove(planted);
  auto moved = transfer_move(move, dir.path() / "primary");
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(test::not_held_by_worker(move.destination), std::vector<std::string>{});
  EXPECT_EQ(test::open_for_writing_as(kUser, move.destination / "blobs" / "blob-model.safetensors"), EACCES);
  EXPECT_EQ(text_of(move.destination / "snapshots" / kRev / "model.safetensors"), "1111");
}

// A move stopped between the rename of the repository into its staging
// place and its publication left the only copy there. A link or a copy of
// the same repository and revision (from a folder that lacks one quant)
// publishes that copy first, never starting the place anew (and then finds
// a destination in the hub layout it does not write into); beside a
// destination that is already there and lacks the copy's files, it refuses
// and keeps it.
TEST(ImportEngine, ALinkOrCopyPublishesWhatAnInterruptedMoveLeftFirst) {
  const std::map<std::string, std::string> quant = {{"Model-Q4_K_M.gguf", "q4-weights"}, {"config.json", "{}"}};
  std::map<std::string, std::string> whole = quant;
  whole["Model-Q8_0.gguf"] = "q8-weights-longer";
  for (const std::string mode : {"link", "copy", "copy beside a destination"}) {
    SCOPED_TRACE(mode);
    cache::test::expect_in_private_namespace([&] {
      weights::test::TestMarkerKey key;
      Paths p;
      const fs::path staging = p.hub() / (".models--acme--split.mrvn-import-" + kRev);
      const fs::path dest = repo_dir_of(p.hub(), "acme/split");
      const fs::path moved = make_hub_repo(p.dir.path() / "moved" / "models--acme--split", whole);
      ASSERT_TRUE(record_move(staging, moved, moved));
      fs::rename(moved, staging);
      const std::uint64_t q8 = inode_of(staging / "blobs" / "blob-Model-Q8_0.gguf");
      const fs::path partial = make_hub_repo(p.dir.path() / "partial" / "models--acme--split", quant);
      const bool beside = mode == "copy beside a destination";
      if (beside) {
        test::write_file(dest / "refs" / "main", kRev);
        test::write_file(dest / "snapshots" / kRev / "config.json", "{}");
        ASSERT_TRUE(cache::write_ownership_marker(dest, "acme/split", kRev, "node", "selected-folder-import"));
      }
      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path());
        json::Value expected = co_await h.probe(partial);
        const std::string word = mode == "link" ? "link" : "copy";
        json::Value reply = co_await h.import(Harness::import_payload("op-1", partial, word, expected));
        if (beside) {
          CO_ASSERT_TRUE(reply.is_object()) << json::write_compact(reply).value_or("?");
          EXPECT_EQ(reply["status"], "failed");
          EXPECT_EQ(reason_of(reply).rfind("the repository an interrupted move left in " + staging.string() +
                                               " cannot be published: ",
                                           0),
                    0u)
              << reason_of(reply);
          EXPECT_EQ(inode_of(staging / "blobs" / "blob-Model-Q8_0.gguf"), q8);
          EXPECT_FALSE(fs::exists(dest / "snapshots" / kRev / "Model-Q8_0.gguf"));
          co_return;
        }
        // The moved repository links its snapshot to its blobs, which a
        // selected-file import never writes into.
        CO_ASSERT_TRUE(reply.is_object()) << json::write_compact(reply).value_or("?");
        EXPECT_EQ(reason_of(reply), "acme/split has a non-regular destination entry at Model-Q4_K_M.gguf");
        EXPECT_EQ(inode_of(dest / "blobs" / "blob-Model-Q8_0.gguf"), q8);
        for (const auto& [name, content] : whole) EXPECT_EQ(text_of(dest / "snapshots" / kRev / name), content);
        EXPECT_EQ(marker_of(dest)["source"], "import");
        EXPECT_TRUE(no_staging_left(p.hub()));
      });
    });
  }
}

// What a link or copy killed after its publication leaves (a staging place
// of empty directories and its identity file, or that file alone) goes on
// the next attempt; a failed link leaves nothing.
TEST(ImportEngine, LeftoversOfKilledOrFailedImportsAreSwept) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path source = make_hub_repo(p.dir.path() / "src" / "models--acme--tiny", {{"model.safetensors", "1"}});
    const fs::path staging = p.hub() / (".models--acme--tiny.mrvn-import-" + kRev);
    const fs::path identity = staging.string() + ".identity";
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(source);
      expect_published(co_await h.import(Harness::import_payload("op-1", source, "copy", expected)), "published", 1);

      fs::create_directories(staging / "sub" / "deeper");
      test::write_file(identity, "selected-files-v1");
      expect_published(co_await h.import(Harness::import_payload("op-2", source, "copy", expected)),
                       "already_present", 1);
      EXPECT_FALSE(fs::exists(staging));
      EXPECT_FALSE(fs::exists(identity));

      test::write_file(identity, "selected-files-v1");
      expect_published(co_await h.import(Harness::import_payload("op-3", source, "link", expected)),
                       "already_present", 1);
      EXPECT_FALSE(fs::exists(identity));

      // A staging place holding a file is another import's to resume.
      test::write_file(staging / "model.safetensors", "partial");
      test::write_file(identity, "selected-files-v1");
      expect_published(co_await h.import(Harness::import_payload("op-4", source, "copy", expected)),
                       "already_present", 1);
      EXPECT_TRUE(fs::exists(staging / "model.safetensors"));
      EXPECT_TRUE(fs::exists(identity));
    });
  });
}

std::string g_kill_stage;
void kill_at_stage(std::string_view stage) {
  if (stage == g_kill_stage) ::raise(SIGKILL);
}

// The publication stages met after "main_renamed", and the flushes among
// them.
std::vector<std::string> g_stages_after_main;
bool g_main_renamed = false;
void record_stage_after_main(std::string_view stage) {
  if (g_main_renamed) g_stages_after_main.emplace_back(stage);
  if (stage == "main_renamed") g_main_renamed = true;
}

// A link or copy killed where its publication has not marked the repository
// as the worker's for good: right after making its directory (left empty,
// without its pending mark), after "refs/main" (complete, pending) or
// right after its marker's rename (marked, still pending). The first retry
// in any mode takes the repository on, marks it (a marker already in place
// stays) and removes the pending mark, both flushed before it answers; the
// temporary files of a marker write killed before its rename go too.
TEST(ImportEngine, AnImportKilledBeforeItsMarkerIsFinishedByItsRetry) {
  struct Case {
    std::string stage;
    std::string killed;
    std::string retry;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"repo_dir_created", "copy", "copy", "published"},
      {"repo_dir_created", "link", "link", "published"},
      {"repo_dir_created", "copy", "move", "published"},
      {"main_renamed", "copy", "copy", "already_present"},
      {"main_renamed", "link", "move", "already_present"},
      {"marker_renamed", "link", "link", "already_present"},
      {"marker_renamed", "copy", "copy", "already_present"},
      {"marker_renamed", "link", "move", "already_present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + ": " + c.killed + ", then " + c.retry);
    cache::test::expect_in_private_namespace([&] {
      Paths p;
      const fs::path source = make_hub_repo(p.dir.path() / "src" / "models--acme--tiny",
                                            {{"config.json", "{}"}, {"model.safetensors", "weights"}});
      const fs::path repo = repo_dir_of(p.hub(), "acme/tiny");
      const auto killed = cache::test::run_in_child([&] {
        ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
          Harness h(ex, p.dir.path());
          json::Value expected = co_await h.probe(source);
          g_kill_stage = c.stage;
          cache::set_publish_stage_hook_for_test(&kill_at_stage);
          co_await h.import(Harness::import_payload("op-1", source, c.killed, expected));
        });
        return 0;
      });
      ASSERT_EQ(killed.signal, SIGKILL);
      if (c.stage == "repo_dir_created") {
        ASSERT_TRUE(fs::is_directory(repo));
        ASSERT_TRUE(fs::is_empty(repo));
      } else {
        ASSERT_EQ(cache::read_main_ref_revision(repo), kRev);
        ASSERT_TRUE(cache::has_pending_ownership(repo));
      }
      const bool marked = c.stage == "marker_renamed";
      EXPECT_EQ(fs::exists(cache::make_ownership_marker_path(repo)), marked);
      const std::vector<fs::path> temporaries = {p.hub() / "models--acme--tiny.mrvn.lock.tmp",
                                                 p.hub() / "models--acme--tiny.mrvn.manifest.ok.tmp"};
      for (const fs::path& temporary : temporaries) test::write_file(temporary, "{\"repo\":");

      g_stages_after_main.clear();
      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path());
        json::Value expected = co_await h.probe(source);
        g_main_renamed = c.outcome == "already_present";
        cache::set_publish_stage_hook_for_test(&record_stage_after_main);
        json::Value reply = co_await h.import(Harness::import_payload("op-2", source, c.retry, expected));
        cache::set_publish_stage_hook_for_test(nullptr);
        expect_published(reply, c.outcome, 1);
      });
      EXPECT_EQ(cache::read_main_ref_revision(repo), kRev);
      EXPECT_EQ(text_of(repo / "snapshots" / kRev / "model.safetensors"), "weights");
      ASSERT_TRUE(fs::exists(cache::make_ownership_marker_path(repo)));
      EXPECT_EQ(marker_of(repo)["source"], c.retry == "move" && !marked ? "import" : "selected-folder-import");
      EXPECT_FALSE(cache::has_pending_ownership(repo));
      // Whether the retry published by link or copy or finished what it
      // found, the marker and the mark's removal are on disk before it
      // answers (a move publishes a repository marked before its rename).
      if (c.retry != "move" || c.outcome == "already_present") {
        const std::vector<std::string> tail = {"marker_flushed", "pending_flushed"};
        ASSERT_GE(g_stages_after_main.size(), tail.size());
        EXPECT_EQ(std::vector<std::string>(g_stages_after_main.end() - 2, g_stages_after_main.end()), tail);
      }
      for (const fs::path& temporary : temporaries) EXPECT_FALSE(fs::exists(temporary)) << temporary;
      EXPECT_TRUE(no_staging_left(p.hub()));
      EXPECT_EQ(fs::exists(source), c.retry != "move");
    });
  }
}

// A repository directory that holds anything without the worker's marker
// is somebody else's: no mode writes into it.
TEST(ImportEngine, AnUnmarkedRepositoryDirectoryWithContentIsRefused) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path source = make_hub_repo(p.dir.path() / "src" / "models--acme--tiny", {{"model.safetensors", "1"}});
    const fs::path repo = repo_dir_of(p.hub(), "acme/tiny");
    test::write_file(repo / "notes.txt", "theirs");
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(source);
      for (const auto& [mode, reason] : std::map<std::string, std::string>{
               {"copy", "refusing to write into a model cache not owned by GPU Morvane"},
               {"link", "refusing to write into a model cache not owned by GPU Morvane"},
               {"move", "acme/tiny is not owned by GPU Morvane"}}) {
        EXPECT_EQ(reason_of(co_await h.import(Harness::import_payload("op-" + mode, source, mode, expected))),
                  reason)
            << mode;
      }
    });
    EXPECT_EQ(text_of(repo / "notes.txt"), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(repo), fs::directory_iterator()), 1);
    EXPECT_TRUE(cache::has_resolved_snapshot(source));
  });
}

// Whether the destination's "refs/main" existed at each flush of a whole
// file system during an import: the staging place's at the end of a link
// or copy fill, and the one before a staged repository's rename.
std::vector<bool> g_flushed_after_main;
fs::path g_flushed_repo;
void record_flush(std::string_view stage) {
  if (stage == "import_flushed" || stage == "synced") {
    g_flushed_after_main.push_back(fs::exists(g_flushed_repo / "refs" / "main"));
  }
}
void record_tree_flush(const fs::path&) { record_flush("synced"); }

// The data of linked, copied and moved files (written just before the
// import, still in the page cache) reaches the disk before "refs/main"
// names it.
TEST(ImportEngine, ImportedFilesReachTheDiskBeforeTheyArePublished) {
  for (const std::string mode : {"link", "copy", "move"}) {
    SCOPED_TRACE(mode);
    cache::test::expect_in_private_namespace([&] {
      Paths p;
      const fs::path source = make_hub_repo(p.dir.path() / "src" / "models--acme--tiny",
                                            {{"config.json", "{}"}, {"model.safetensors", "fresh weights"}});
      g_flushed_repo = repo_dir_of(p.hub(), "acme/tiny");
      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path());
        json::Value expected = co_await h.probe(source);
        cache::set_publish_stage_hook_for_test(&record_flush);
        arrival::fill::set_sync_tree_hook_for_test(&record_tree_flush);
        json::Value reply = co_await h.import(Harness::import_payload("op-1", source, mode, expected));
        cache::set_publish_stage_hook_for_test(nullptr);
        arrival::fill::set_sync_tree_hook_for_test(nullptr);
        expect_published(reply, "published", 1);
      });
      EXPECT_EQ(text_of(g_flushed_repo / "snapshots" / kRev / "model.safetensors"), "fresh weights");
      EXPECT_NE(std::find(g_flushed_after_main.begin(), g_flushed_after_main.end(), false),
                g_flushed_after_main.end());
    });
  }
}

// The destination is marked as the worker's once per import, after its
// files are in; a marker that cannot be written fails the import.
TEST(ImportEngine, TheOwnershipMarkerIsWrittenOnce) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path copied = make_hub_repo(p.dir.path() / "src" / "models--acme--copied", {{"w.safetensors", "1"}});
    const fs::path moved = make_hub_repo(p.dir.path() / "old" / "models--acme--moved", {{"w.safetensors", "22"}});
    const fs::path refused = make_hub_repo(p.dir.path() / "src" / "models--acme--refused", {{"w.safetensors", "3"}});
    // A directory where the marker's temporary file goes: every write of
    // that marker fails.
    fs::create_directories(p.hub() / "models--acme--refused.mrvn.lock.tmp" / "held");
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, p.hub().c_str(), IN_MOVED_TO), 0);
    // The markers renamed into place since the last call, by name.
    const auto markers = [watch] {
      std::map<std::string, int> out;
      alignas(inotify_event) char buffer[4096];
      for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          const std::string name = event->len > 0 ? event->name : "";
          if (name.ends_with(".mrvn.lock")) ++out[name];
          at += sizeof(inotify_event) + event->len;
        }
      }
      return out;
    };
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value copy_expected = co_await h.probe(copied);
      expect_published(co_await h.import(Harness::import_payload("op-1", copied, "copy", copy_expected)),
                       "published", 1);
      EXPECT_EQ(markers(), (std::map<std::string, int>{{"models--acme--copied.mrvn.lock", 1}}));
      EXPECT_EQ(marker_of(repo_dir_of(p.hub(), "acme/copied"))["source"], "selected-folder-import");

      json::Value move_expected = co_await h.probe(moved);
      expect_published(co_await h.import(Harness::import_payload("op-2", moved, "move", move_expected)),
                       "published", 1);
      EXPECT_EQ(markers(), (std::map<std::string, int>{{"models--acme--moved.mrvn.lock", 1}}));

      json::Value refused_expected = co_await h.probe(refused);
      json::Value reply = co_await h.import(Harness::import_payload("op-3", refused, "copy", refused_expected));
      EXPECT_EQ(reason_of(reply).rfind("write selected import ownership marker: ", 0), 0u) << reason_of(reply);
      EXPECT_FALSE(fs::exists(cache::make_ownership_marker_path(repo_dir_of(p.hub(), "acme/refused"))));
    });
    ::close(watch);
  });
}

// A repository id that is not a complete safe one never reaches the cache,
// whatever its folder is named.
TEST(ImportEngine, AnUnsafeRepositoryIdIsRefused) {
  cache::test::expect_in_private_namespace([] {
    Paths p;
    const fs::path folder = p.dir.path() / "src";
    make_hub_repo(folder / "models--..--..--..--tmp--evil", {{"w.safetensors", "1"}});
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value expected = co_await h.probe(folder);
      CO_ASSERT_EQ(expected["repositories"].size(), 1u) << json::write_compact(expected).value_or("?");
      EXPECT_EQ(expected["repositories"][0]["hfRepo"], "../../../tmp/evil");
      for (std::string_view mode : {"copy", "link", "move"}) {
        EXPECT_EQ(co_await h.import(Harness::import_payload("op-1", folder, mode, expected)),
                  json::Value("bad payload: hfRepo ../../../tmp/evil is not a safe repository id"));
      }
      EXPECT_TRUE(fs::is_empty(p.hub()));
      EXPECT_TRUE(fs::exists(folder / "models--..--..--..--tmp--evil" / "blobs" / "blob-w.safetensors"));
    });
  });
}

// File-system failures while importing: a primary cache that runs out of
// room (its files, on a tmpfs of few inodes), one mounted read-only, and a
// source on the primary's filesystem through another mount, where links
// and renames fail with EXDEV. Each import fails with the system's reason,
// the source stays whole and nothing but a resumable copy is left behind.
TEST(ImportEngine, FileSystemFailuresLoseNothing) {
  struct Case {
    std::string name;
    std::string mode;
    /// In the child, before the probe: the source folder it makes.
    std::function<fs::path(Paths&)> arrange;
    std::string reason;
  };
  const std::map<std::string, std::string> files = {
      {"a.safetensors", "aaaa"}, {"b.safetensors", "bbbb"}, {"c.safetensors", "cccc"}, {"d.json", "{}"}};
  // The primary's filesystem, reached by the source through its own mount.
  const auto on_primary_fs = [&files](Paths& p) {
    if (!mount_tmpfs(p.dir.path() / "fs", "200m")) return fs::path();
    fs::create_directories(p.dir.path() / "fs" / "cache" / "hub");
    make_hub_repo(p.dir.path() / "fs" / "src" / "models--acme--w", files);
    if (!bind_mount(p.dir.path() / "fs" / "cache", p.primary(), false) ||
        !bind_mount(p.dir.path() / "fs" / "src", p.dir.path() / "src", false)) {
      return fs::path();
    }
    return p.dir.path() / "src" / "models--acme--w";
  };
  const std::vector<Case> cases = {
      {"disk full", "copy",
       [&files](Paths& p) {
         // The root, "hub", the staging place and its identity, and two files.
         if (!mount_tmpfs(p.primary(), "size=200m,nr_inodes=6")) return fs::path();
         fs::create_directories(p.hub());
         return make_hub_repo(p.dir.path() / "src" / "models--acme--w", files);
       },
       "No space left on device"},
      {"read-only destination", "copy",
       [&files](Paths& p) {
         if (!bind_mount(p.primary(), p.primary(), true)) return fs::path();
         return make_hub_repo(p.dir.path() / "src" / "models--acme--w", files);
       },
       "create import staging: Read-only file system"},
      {"link across mounts", "link", on_primary_fs, "Invalid cross-device link"},
      {"move across mounts", "move", on_primary_fs, "move repository: Invalid cross-device link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache::test::expect_in_private_namespace([&] {
      Paths p;
      const fs::path source = c.arrange(p);
      ASSERT_FALSE(source.empty()) << "cannot mount the case's filesystems";
      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path());
        json::Value expected = co_await h.probe(source);
        CO_ASSERT_TRUE(expected.is_object());
        json::Value reply = co_await h.import(Harness::import_payload("op-1", source, c.mode, expected));
        CO_ASSERT_TRUE(reply.is_object()) << json::write_compact(reply).value_or("?");
        EXPECT_EQ(reply["status"], "failed");
        EXPECT_NE(reason_of(reply).find(c.reason), std::string::npos) << reason_of(reply);
        for (const auto& [name, content] : files) EXPECT_EQ(text_of(source / "snapshots" / kRev / name), content);
        EXPECT_FALSE(fs::exists(repo_dir_of(p.hub(), "acme/w")));
        if (c.name != "disk full") {
          EXPECT_TRUE(no_staging_left(p.hub()));
          co_return;
        }
        // Room again: the retry keeps what was copied and completes. Which
        // files fit before the room ran out depends on the copy's order.
        const fs::path staging = p.hub() / (".models--acme--w.mrvn-import-" + kRev);
        std::map<std::string, std::uint64_t> kept;
        for (const auto& [name, content] : files) {
          if (fs::exists(staging / name)) kept[name] = inode_of(staging / name);
        }
        CO_ASSERT_FALSE(kept.empty()) << "nothing was copied before the room ran out";
        CO_ASSERT_EQ(::mount(nullptr, p.primary().c_str(), nullptr, MS_REMOUNT, "nr_inodes=1000"), 0);
        expect_published(co_await h.import(Harness::import_payload("op-2", source, c.mode, expected)),
                         "published", 1);
        for (const auto& [name, inode] : kept) {
          EXPECT_EQ(inode_of(repo_dir_of(p.hub(), "acme/w") / "snapshots" / kRev / name), inode) << name;
        }
        EXPECT_TRUE(no_staging_left(p.hub()));
      });
    });
  }
}

HubMove hub_move(const fs::path& source, const fs::path& hub, const std::string& repo_id) {
  HubMove move;
  move.source = source;
  move.staging = hub / ("." + repo_dir_of(hub, repo_id).filename().string() + ".mrvn-import-" + kRev);
  move.destination = repo_dir_of(hub, repo_id);
  move.hf_repo = repo_id;
  move.revision = kRev;
  move.node_id = "node";
  move.size_bytes = 4;
  return move;
}

// The steps a move went through, with whether its destination was there.
struct MoveStep {
  std::string step;
  fs::path path;
  bool published = false;
  friend bool operator==(const MoveStep&, const MoveStep&) = default;
  friend std::ostream& operator<<(std::ostream& out, const MoveStep& s) {
    return out << s.step << " " << s.path << (s.published ? " (published)" : "");
  }
};
std::vector<MoveStep> g_move_steps;
fs::path g_moved_destination;
void record_move_step(std::string_view step, const fs::path& path) {
  if (step != "renamed" && step != "flushed") return;
  g_move_steps.push_back(MoveStep{std::string(step), path, fs::exists(g_moved_destination)});
}

// A move answers once what it changed is on disk: the publication flushes
// the filesystem before its rename (the source's former parent, a tree
// taken over from another user, the marker; see
// ImportedFilesReachTheDiskBeforeTheyArePublished), and the hub directory
// naming the repository is flushed after it.
TEST(ImportEngine, AMoveIsFlushedBeforeItAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  for (const bool theirs : {false, true}) {
    SCOPED_TRACE(theirs ? "another user's" : "the worker's");
    testing::TempDir dir;
    const fs::path hub = dir.path() / "primary" / "hub";
    fs::create_directories(hub);
    const fs::path source = make_hub_repo(dir.path() / "src" / "models--acme--one", {{"model.safetensors", "1111"}});
    if (theirs) {
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      test::give_tree_to(source, 65534, 0775, 0664);
    }
    const HubMove move = hub_move(source, hub, "acme/one");
    g_move_steps.clear();
    g_moved_destination = move.destination;
    set_move_step_hook_for_test(record_move_step);
    auto moved = transfer_move(move, dir.path() / "primary");
    set_move_step_hook_for_test(nullptr);
    ASSERT_TRUE(moved) << moved.error().text();
    const std::vector<MoveStep> expected = {{"renamed", move.staging, false}, {"flushed", hub, true}};
    EXPECT_EQ(g_move_steps, expected);
    EXPECT_TRUE(no_staging_left(hub));
  }
}

// Ends the process at the first report of `g_end_step`, as a kill right
// after that step would.
std::string g_end_step;
void end_at_step(std::string_view step, const fs::path&) {
  if (step == g_end_step) _exit(0);
}

// A hub move killed after its rename: the next start puts the repository
// back at its source when the move had not yet held it to its preflight;
// once it had, publishes it, or puts it back when its destination is taken
// by then; a staging place an older build left, which records no source,
// is kept when it cannot be published.
TEST(ImportEngine, AMoveKilledAfterItsRenameIsSettledAtTheNextStart) {
  enum class Then { Nothing, DestinationTaken, SourceForgotten };
  struct Case {
    const char* name;
    const char* killed_at;
    Then then;
    bool published;
  };
  for (const Case& c : {Case{"not checked: put back", "renamed", Then::Nothing, false},
                        Case{"published", "checked", Then::Nothing, true},
                        Case{"put back", "checked", Then::DestinationTaken, false},
                        Case{"kept", "checked", Then::SourceForgotten, false}}) {
    SCOPED_TRACE(c.name);
    cache::test::expect_in_private_namespace([&] {
      weights::test::TestMarkerKey key;
      Paths p;
      const fs::path cache = p.dir.path() / "old-cache";
      const fs::path source = make_hub_repo(cache / "hub" / "models--acme--one", {{"model.safetensors", "1111"}});
      const fs::path dest = repo_dir_of(p.hub(), "acme/one");
      const fs::path staging = p.hub() / (".models--acme--one.mrvn-import-" + kRev);
      const auto killed = cache::test::run_in_child([&] {
        g_end_step = c.killed_at;
        set_move_step_hook_for_test(end_at_step);
        ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
          Harness h(ex, p.dir.path());
          json::Value expected = co_await h.probe(cache);
          (void)co_await h.import(Harness::import_payload("op-1", cache, "move", expected));
        });
        return 1;
      });
      ASSERT_EQ(killed.exit_code, 0);
      ASSERT_TRUE(cache::has_resolved_snapshot(staging));
      ASSERT_FALSE(fs::exists(source));
      if (c.then == Then::DestinationTaken) make_hub_repo(dest, {{"model.safetensors", "2"}}, std::string(40, 'b'));
      if (c.then == Then::SourceForgotten) {
        forget_moved_source(staging);
        make_hub_repo(dest, {{"model.safetensors", "2"}}, std::string(40, 'b'));
      }

      recover_moves_at_start(p);
      switch (c.then) {
        case Then::Nothing:
          if (c.published) {
            EXPECT_TRUE(cache::has_resolved_snapshot(dest));
            EXPECT_EQ(marker_of(dest)["source"], "import");
            EXPECT_EQ(text_of(dest / "snapshots" / kRev / "model.safetensors"), "1111");
          } else {
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_EQ(text_of(source / "snapshots" / kRev / "model.safetensors"), "1111");
          }
          EXPECT_TRUE(no_staging_left(p.hub()));
          break;
        case Then::DestinationTaken:
          EXPECT_EQ(text_of(source / "snapshots" / kRev / "model.safetensors"), "1111");
          EXPECT_EQ(text_of(dest / "snapshots" / std::string(40, 'b') / "model.safetensors"), "2");
          EXPECT_TRUE(no_staging_left(p.hub()));
          break;
        case Then::SourceForgotten:
          EXPECT_EQ(text_of(staging / "snapshots" / kRev / "model.safetensors"), "1111");
          EXPECT_FALSE(fs::exists(source));
          break;
      }
    });
  }
}

// A manifest naming the cache disks `disks`, the first the primary.
void write_disks_manifest(const Paths& p, const std::vector<fs::path>& disks) {
  json::Value list = json::Value::array();
  for (const fs::path& disk : disks) {
    json::Value entry = json::Value::object();
    entry["hostPath"] = disk.string();
    list.push_back(std::move(entry));
  }
  json::Value manifest = json::Value::object();
  manifest["image"] = "i";
  manifest["dataRoot"] = (p.dir.path() / "data").string();
  manifest["cacheDisks"] = std::move(list);
  test::write_file(p.dir.path() / "missing" / "manifest.json", json::write_compact(manifest).value_or(""));
}

// A hub move killed after its rename, then retried once the node's
// manifest puts a new cache disk first and keeps the old one second: the
// retry finds the staging place in the old disk's hub and publishes the
// repository there (holding it to its preflight first) instead of
// answering it gone; when a start came first and published it there, the
// retry answers it already present; when the start put it back (it was not
// checked yet), the retry moves it into the new disk.
TEST(ImportEngine, ARetryFindsAMoveKilledOnAnOlderCacheDisk) {
  struct Case {
    bool started;
    const char* killed_at;
  };
  for (const Case& c : {Case{false, "renamed"}, Case{false, "checked"}, Case{true, "renamed"}, Case{true, "checked"}}) {
    const bool started = c.started;
    const bool on_old = !started || std::string_view(c.killed_at) == "checked";
    SCOPED_TRACE(std::string(started ? "a start before the retry" : "the retry first") + ", killed at " + c.killed_at);
    cache::test::expect_in_private_namespace([&] {
      weights::test::TestMarkerKey key;
      Paths p;
      const fs::path cache = p.dir.path() / "old-cache";
      const fs::path source = make_hub_repo(cache / "hub" / "models--acme--one", {{"model.safetensors", "1111"}});
      const fs::path staging = p.hub() / (".models--acme--one.mrvn-import-" + kRev);
      // The request as the controller keeps it for its retry.
      const fs::path kept = p.dir.path() / "request.json";
      ASSERT_TRUE(write_probed_move_request(p, cache, kept));
      ASSERT_TRUE(import_killed_at_step(p, kept, c.killed_at));
      json::Value request = json::Value::parse(text_of(kept));
      ASSERT_TRUE(cache::has_resolved_snapshot(staging));
      ASSERT_FALSE(fs::exists(source));

      const fs::path fresh = p.dir.path() / "new-disk";
      fs::create_directories(fresh / "hub");
      write_disks_manifest(p, {fresh, p.primary()});
      const fs::path dest = repo_dir_of(on_old ? p.hub() : fresh / "hub", "acme/one");
      if (started) {
        recover_moves_at_start(p);
        ASSERT_EQ(cache::has_resolved_snapshot(dest), on_old);
        ASSERT_EQ(fs::exists(source), !on_old);
      }

      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path());
        request["operationId"] = "op-2";
        json::Value retried = co_await h.import(request);
        expect_published(retried, started && on_old ? "already_present" : "published", 1);
      });
      EXPECT_EQ(text_of(dest / "snapshots" / kRev / "model.safetensors"), "1111");
      EXPECT_EQ(marker_of(dest)["source"], "import");
      EXPECT_FALSE(fs::exists(source));
      EXPECT_TRUE(no_staging_left(p.hub()));
      EXPECT_TRUE(no_staging_left(fresh / "hub"));
      EXPECT_EQ(fs::is_empty(fresh / "hub"), on_old);
    });
  }
}

// The start's pass over every cache disk removes the staging places no
// record names that hold no staged file (a private move killed before it
// recorded its source leaves its metadata, "refs/main" and an empty
// snapshots folder; one killed before its metadata's rename, only the
// temporary and empty folders), on a disk that is no longer the primary
// too; a copy's place holding a staged file stays for its retry.
TEST(ImportEngine, TheStartSweepsEmptyStagingPlacesOnEveryCacheDisk) {
  cache::test::expect_in_private_namespace([&] {
    weights::test::TestMarkerKey key;
    Paths p;
    const fs::path fresh = p.dir.path() / "new-disk";
    fs::create_directories(fresh / "hub");
    write_disks_manifest(p, {fresh, p.primary()});
    const std::string root(64, 'c');
    const auto leftover = [&](const fs::path& hub, const std::string& name) {
      const fs::path place = hub / (".models--mrvn--" + name + ".mrvn-import-" + root);
      test::write_file(place / cache::kPrivateMetadataName, "{}");
      test::write_file(place / "refs" / "main", root);
      fs::create_directories(place / "snapshots");
      return place;
    };
    const fs::path old_place = leftover(p.hub(), "p");
    const fs::path new_place = leftover(fresh / "hub", "q");
    // A private move killed before the rename of its metadata temporary.
    const fs::path temporary_place = leftover(p.hub(), "s");
    fs::rename(temporary_place / cache::kPrivateMetadataName, temporary_place / cache::kPrivateMetadataTemporaryName);
    fs::remove(temporary_place / "refs" / "main");
    const fs::path copy_place = leftover(p.hub(), "r");
    test::write_file(copy_place / "snapshots" / root / "w.bin", "staged");
    test::write_file(fs::path(copy_place.string() + ".identity"), root);

    recover_moves_at_start(p);
    EXPECT_FALSE(fs::exists(old_place));
    EXPECT_FALSE(fs::exists(new_place));
    EXPECT_FALSE(fs::exists(temporary_place));
    EXPECT_EQ(text_of(copy_place / "snapshots" / root / "w.bin"), "staged");
    EXPECT_TRUE(fs::exists(fs::path(copy_place.string() + ".identity")));
  });
}

// A private move killed before the rename of its metadata temporary, with
// only the old disk known: once a new disk comes first, the start removes
// the place it left there (the temporary, "refs/", "snapshots/", no record),
// and the retry completes into the new disk.
TEST(ImportEngine, APrivateMoveKilledBeforeItsMetadataIsInPlaceLeavesNoPlaceOnAnOlderDisk) {
  cache::test::expect_in_private_namespace([&] {
    weights::test::TestMarkerKey key;
    Paths p;
    const fs::path raw = p.dir.path() / "raw";
    test::write_file(raw / "model.safetensors", "weights");
    test::write_file(raw / "config.json", "{}");
    const fs::path kept = p.dir.path() / "request.json";
    ASSERT_TRUE(write_probed_move_request(p, raw, kept, "m"));
    ASSERT_TRUE(import_killed_at_step(p, kept, "metadata written"));
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(p.hub())) left.push_back(entry.path());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].filename().native().starts_with(".models--mrvn--m.mrvn-import-")) << left[0];
    ASSERT_TRUE(fs::exists(left[0] / cache::kPrivateMetadataTemporaryName));

    const fs::path fresh = p.dir.path() / "new-disk";
    fs::create_directories(fresh / "hub");
    write_disks_manifest(p, {fresh, p.primary()});
    recover_moves_at_start(p);
    EXPECT_TRUE(fs::is_empty(p.hub()));
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value request = json::Value::parse(text_of(kept));
      request["operationId"] = "op-2";
      expect_published(co_await h.import(request), "published", 1);
    });
    recover_moves_at_start(p);
    EXPECT_TRUE(fs::exists(fresh / "hub" / "models--mrvn--m" / cache::kPrivateMetadataName));
    EXPECT_FALSE(fs::exists(raw));
    EXPECT_TRUE(fs::is_empty(p.hub()));
    EXPECT_TRUE(no_staging_left(fresh / "hub"));
  });
}

// Runs `body` in a child killed at the `at`-th `step`: whether it got there.
// At "renamed" another revision takes the destination `taken` first, when
// one is named.
bool killed_at_step(const std::string& step, int at, const fs::path& taken, const std::function<void()>& body) {
  return test::killed_at_move_step(step, at, body, [taken](std::string_view now) {
    if (now == "renamed" && !taken.empty()) make_hub_repo(taken, {{"model.safetensors", "2"}}, std::string(40, 'b'));
  });
}

// A repository of uid 1000 at `dir`: directories 0755 and one 0775, files
// 0644 and one 0664, snapshot links.
fs::path make_users_repository(const fs::path& dir) {
  const fs::path repo = make_hub_repo(dir, {{"model.safetensors", "1111"}, {"sub/x.bin", "22"}});
  test::give_tree_to(repo, 1000, 0755, 0644);
  ::chmod((repo / "snapshots" / kRev / "sub").c_str(), 0775);
  ::chmod((repo / "blobs" / "blob-model.safetensors").c_str(), 0664);
  return repo;
}

// A hub move of another user's repository (directories 0755 and one 0775,
// a 0664 file, snapshot links) whose destination is taken while its
// source's rename is held, killed anywhere from the take-over of its tree
// to the put-back after its failed publication; or, after such a kill, the
// next start killed anywhere in its put-back (between its rename back and
// the folder's own owner too). After the next start every entry is back at
// the source with its owner, group and mode.
TEST(ImportEngine, AMoveKilledWhileItsTreeChangesHandsGivesEveryEntryBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  struct Case {
    bool at_start;
    std::string step;
  };
  const std::vector<Case> cases = {{false, "take over"},       {false, "give back"}, {false, "owner given back"},
                                   {false, "put back"},        {true, "give back"},  {true, "owner given back"},
                                   {true, "put back"}};
  for (const Case& c : cases) {
    for (int at = 1; at < 64; ++at) {
      SCOPED_TRACE((c.at_start ? "the start killed at " : "the move killed at ") + c.step + " #" + std::to_string(at));
      // Each attempt in a process of its own, which forks before it starts
      // a blocking pool: 0 killed there, 2 not reached, 1 a failed check.
      const auto attempt = cache::test::run_in_child([&] {
        const int failed_before = cache::test::failed_checks_so_far();
        weights::test::TestMarkerKey key;
        Paths p;
        if (::chmod(p.dir.path().c_str(), 0755) != 0) return 1;
        const fs::path source = make_users_repository(p.dir.path() / "src" / "models--acme--one");
        const auto before = test::owners_below(source);
        const HubMove move = hub_move(source, p.hub(), "acme/one");
        const auto run_move = [&] { (void)transfer_move(move, p.primary()); };
        bool reached = false;
        if (!c.at_start) {
          reached = killed_at_step(c.step, at, move.destination, run_move);
        } else {
          EXPECT_TRUE(killed_at_step("give back", 1, move.destination, run_move));
          reached = killed_at_step(c.step, at, {}, [&] { recover_moves_at_start(p); });
        }
        recover_moves_at_start(p);
        EXPECT_EQ(test::owners_below(source), before);
        EXPECT_TRUE(no_staging_left(p.hub()));
        if (cache::test::failed_checks_so_far() > failed_before) return 1;
        return reached ? 0 : 2;
      });
      ASSERT_TRUE(attempt.exit_code == 0 || attempt.exit_code == 2) << attempt.exit_code << " " << attempt.signal;
      if (attempt.exit_code == 2) break;
    }
  }
}

// The preflight the probe makes of the repository `repo` in `folder`.
std::optional<MovePreflight> preflight_of_source(const fs::path& folder, const fs::path& repo) {
  struct stat st {};
  if (::stat(repo.c_str(), &st) != 0) return std::nullopt;
  auto walk = walk_repository_tree(repo, folder, st.st_dev, never_stop());
  if (!walk) return std::nullopt;
  HubAuditInput input;
  input.repo_id = "acme/one";
  input.revision = kRev;
  input.repository_dir = repo;
  input.source_folder = folder;
  input.primary_device = st.st_dev;
  attach_repository_walk(input, *walk);
  auto audit = audit_hub_repository(input, never_stop());
  if (!audit) return std::nullopt;
  return MovePreflight{audit->repository, audit->units};
}

// What the take-over's walk saw of a renamed tree stands for the audit of
// the source: a tree as the preflight found it passes, links to links
// included; any change after the preflight fails it, as the audit of the
// source in place does.
TEST(ImportEngine, AMovedTreeIsHeldToItsPreflightFromTheTakeOversWalk) {
  using Files = std::map<std::string, std::string>;
  const Files plain = {{"config.json", "{}"}, {"model.safetensors", "1111"}, {"sub/x.bin", "22"}};
  const Files quants = {{"config.json", "{}"}, {"m-Q4_K_M.gguf", "4444"}, {"m-Q8_0.gguf", "88888888"}};
  const auto snapshot = [](const fs::path& repo) { return repo / "snapshots" / kRev; };
  const auto relink = [&](const fs::path& repo, const std::string& name, const std::string& text) {
    fs::remove(snapshot(repo) / name);
    fs::create_symlink(text, snapshot(repo) / name);
  };
  struct Case {
    const char* name;
    Files files;
    std::function<void(const fs::path&)> shape;
    // After the preflight; none keeps the tree as it was found.
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"plain", plain, nullptr, nullptr},
      {"GGUF quants", quants, nullptr, nullptr},
      {"a link to a link",
       plain,
       [&](const fs::path& repo) { fs::create_symlink("sub/x.bin", snapshot(repo) / "alias.bin"); },
       nullptr},
      {"a blob grew", plain, nullptr,
       [](const fs::path& repo) { test::write_file(repo / "blobs" / "blob-model.safetensors", "11111"); }},
      {"an unlisted blob", plain, nullptr, [](const fs::path& repo) { test::write_file(repo / "blobs" / "x", "x"); }},
      {"another snapshot", plain, nullptr,
       [](const fs::path& repo) { fs::create_directories(repo / "snapshots" / std::string(40, 'b')); }},
      {"a link retargeted", plain, nullptr,
       [&](const fs::path& repo) { relink(repo, "model.safetensors", "../../blobs/blob-config.json"); }},
      {"a link to a directory", plain, nullptr,
       [&](const fs::path& repo) { relink(repo, "model.safetensors", "../../blobs"); }},
      {"a dangling link", plain, nullptr,
       [](const fs::path& repo) { fs::remove(repo / "blobs" / "blob-sub_x.bin"); }},
      {"a quant renamed", quants, nullptr,
       [&](const fs::path& repo) { fs::rename(snapshot(repo) / "m-Q4_K_M.gguf", snapshot(repo) / "m-Q5_K_M.gguf"); }},
      {"a quant added", quants, nullptr,
       [&](const fs::path& repo) {
         test::write_file(repo / "blobs" / "blob-m-Q2_K.gguf", "22");
         fs::create_symlink("../../blobs/blob-m-Q2_K.gguf", snapshot(repo) / "m-Q2_K.gguf");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path folder = fs::canonical(dir.path()) / "src";
    const fs::path repo = make_hub_repo(folder / "models--acme--one", c.files);
    if (c.shape) c.shape(repo);
    const auto preflight = preflight_of_source(folder, repo);
    ASSERT_TRUE(preflight);
    if (c.change) c.change(repo);
    const bool same = c.change == nullptr;
    EXPECT_EQ(bool(check_source_repository(repo, *preflight, never_stop())), same);

    const fs::path staging = fs::canonical(dir.path()) / "hub" / (".models--acme--one.mrvn-import-" + kRev);
    fs::create_directories(staging.parent_path());
    fs::rename(repo, staging);
    auto taken = take_over_moved_tree(staging);
    ASSERT_TRUE(taken) << taken.error().text();
    auto held = check_moved_repository(*taken, *preflight, never_stop());
    EXPECT_EQ(bool(held), same);
    if (!held) {
      EXPECT_EQ(held.error().text(), "repository acme/one changed since the move preflight");
    }
  }
}

// Another user's repository (directories 0755 and one 0775, a 0664 file,
// snapshot links) made its preflight, then changed before its move: the
// move renames it, finds the change in its take-over's walk and puts it
// back with every owner; nothing of it stays in the hub.
TEST(ImportEngine, AMoveOfARepositoryThatChangedSinceItsPreflightPutsItBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  cache::test::expect_in_private_namespace([&] {
    weights::test::TestMarkerKey key;
    Paths p;
    ASSERT_EQ(::chmod(p.dir.path().c_str(), 0755), 0);
    const fs::path cache = p.dir.path() / "old-cache";
    const fs::path source = make_users_repository(cache / "hub" / "models--acme--one");
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value request = Harness::import_payload("op-1", cache, "move", co_await h.probe(cache));
      test::write_file(source / "blobs" / "blob-model.safetensors", "11111");
      const auto before = test::owners_below(source);
      json::Value reply = co_await h.import(request);
      EXPECT_EQ(reason_of(reply), "repository acme/one changed since the move preflight");
      EXPECT_EQ(test::owners_below(source), before);
    });
    EXPECT_EQ(text_of(source / "snapshots" / kRev / "model.safetensors"), "11111");
    EXPECT_FALSE(fs::exists(repo_dir_of(p.hub(), "acme/one")));
    EXPECT_TRUE(fs::is_empty(p.hub()));
  });
}

// A move of another user's repository through the import command, killed
// anywhere from its rename to the mark that its tree was checked: the next
// start puts the tree back at its source with every owner, group and mode
// while the mark was not made, and publishes it once it was; the retry of
// the same request then completes. A retry that comes before any start
// holds the tree to its own preflight and publishes it.
TEST(ImportEngine, AMoveKilledBeforeItsTreeIsCheckedIsPutBackAndItsRetryCompletes) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  struct Case {
    bool start_first;
    std::string step;
  };
  std::vector<Case> cases;
  for (const bool start_first : {true, false}) {
    for (const char* step : {"renamed", "take over", "checked"}) cases.push_back(Case{start_first, step});
  }
  for (const Case& c : cases) {
    const bool start_first = c.start_first;
    const std::string& step = c.step;
    for (int at = 1; at < 64; ++at) {
      SCOPED_TRACE(std::string(start_first ? "a start, then the retry; " : "the retry first; ") + "killed at " + step +
                   " #" + std::to_string(at));
      // 0 killed there, 2 not reached, 1 a failed check.
      const auto attempt = cache::test::run_in_child([&] {
        const int failed_before = cache::test::failed_checks_so_far();
        weights::test::TestMarkerKey key;
        Paths p;
        if (::chmod(p.dir.path().c_str(), 0755) != 0) return 1;
        const fs::path cache = p.dir.path() / "old-cache";
        const fs::path source = make_users_repository(cache / "hub" / "models--acme--one");
        const auto before = test::owners_below(source);
        const fs::path kept = p.dir.path() / "request.json";
        const auto import = [&](const std::string& op) {
          json::Value reply;
          ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
            Harness h(ex, p.dir.path());
            json::Value request = json::Value::parse(text_of(kept));
            request["operationId"] = op;
            reply = co_await h.import(request);
          });
          return reply;
        };
        if (!write_probed_move_request(p, cache, kept)) return 1;
        const bool reached = killed_at_step(step, at, {}, [&] { (void)import("op-1"); });
        if (!reached) return 2;
        const fs::path dest = repo_dir_of(p.hub(), "acme/one");
        const bool checked = step == "checked";
        if (start_first) {
          recover_moves_at_start(p);
          if (checked) {
            EXPECT_TRUE(cache::has_resolved_snapshot(dest));
          } else {
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_EQ(test::owners_below(source), before);
          }
          EXPECT_TRUE(no_staging_left(p.hub()));
        }
        expect_published(import("op-2"), start_first && checked ? "already_present" : "published", 1);
        recover_moves_at_start(p);
        EXPECT_EQ(text_of(dest / "snapshots" / kRev / "sub" / "x.bin"), "22");
        EXPECT_EQ(marker_of(dest)["source"], "import");
        EXPECT_FALSE(fs::exists(source));
        EXPECT_TRUE(no_staging_left(p.hub()));
        return cache::test::failed_checks_so_far() > failed_before ? 1 : 0;
      });
      ASSERT_TRUE(attempt.exit_code == 0 || attempt.exit_code == 2) << attempt.exit_code << " " << attempt.signal;
      if (attempt.exit_code == 2) break;
    }
  }
}

// A move of another user's repository through the import command, killed
// once its tree was checked (or once a file of it was renewed), a blob
// then written while the worker is down: by its path, through a handle
// its owner opened before the move (an unfinished download), or rewritten
// in place with its times put back. The start publishes only the bytes
// the check saw: a tree that no longer holds them goes back to its source
// with every owner and every byte written.
TEST(ImportEngine, AStartPublishesOnlyTheBytesItsMoveChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  enum class Write { None, Append, AppendThroughHandle, RewriteKeepingTimes };
  struct Case {
    const char* name;
    const char* killed_at;
    Write write;
  };
  const std::string appended(4096, 'x');
  for (const Case& c : {Case{"appended by its path", "checked", Write::Append},
                        Case{"appended through a handle", "checked", Write::AppendThroughHandle},
                        Case{"rewritten, its times put back", "checked", Write::RewriteKeepingTimes},
                        Case{"a file renewed, nothing written", "renewed", Write::None}}) {
    SCOPED_TRACE(c.name);
    // 0 done, 1 a failed check.
    const auto attempt = cache::test::run_in_child([&] {
      const int failed_before = cache::test::failed_checks_so_far();
      weights::test::TestMarkerKey key;
      Paths p;
      if (::chmod(p.dir.path().c_str(), 0755) != 0) return 1;
      const fs::path cache = p.dir.path() / "old-cache";
      const fs::path source = make_users_repository(cache / "hub" / "models--acme--one");
      const auto before = test::owners_below(source);
      const fs::path kept = p.dir.path() / "request.json";
      if (!write_probed_move_request(p, cache, kept)) return 1;
      const UniqueFd download(::open((source / "blobs" / "blob-model.safetensors").c_str(),
                                     O_WRONLY | O_APPEND | O_CLOEXEC));
      EXPECT_TRUE(download);
      EXPECT_TRUE(killed_at_step(c.killed_at, 1, {}, [&] {
        ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
          Harness h(ex, p.dir.path());
          (void)co_await h.import(json::Value::parse(text_of(kept)));
        });
      }));
      const fs::path staging = p.hub() / (".models--acme--one.mrvn-import-" + kRev);
      const fs::path blob = staging / "blobs" / "blob-model.safetensors";
      std::string expected = "1111";
      switch (c.write) {
        case Write::None:
          break;
        case Write::Append: {
          std::ofstream out(blob, std::ios::binary | std::ios::app);
          out << appended;
          expected += appended;
          break;
        }
        case Write::AppendThroughHandle:
          EXPECT_EQ(::write(download.get(), appended.data(), appended.size()),
                    static_cast<ssize_t>(appended.size()));
          expected += appended;
          break;
        case Write::RewriteKeepingTimes: {
          struct stat st {};
          EXPECT_EQ(::stat(blob.c_str(), &st), 0);
          {
            std::fstream out(blob, std::ios::in | std::ios::out | std::ios::binary);
            out.put('M');
          }
          const struct timespec times[2] = {st.st_atim, st.st_mtim};
          EXPECT_EQ(::utimensat(AT_FDCWD, blob.c_str(), times, 0), 0);
          expected = "M111";
          break;
        }
      }

      recover_moves_at_start(p);
      const fs::path dest = repo_dir_of(p.hub(), "acme/one");
      if (c.write == Write::None) {
        EXPECT_EQ(text_of(dest / "snapshots" / kRev / "model.safetensors"), expected);
        EXPECT_EQ(text_of(dest / "snapshots" / kRev / "sub" / "x.bin"), "22");
        EXPECT_EQ(marker_of(dest)["source"], "import");
        EXPECT_FALSE(fs::exists(source));
      } else {
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(text_of(source / "snapshots" / kRev / "model.safetensors"), expected);
        EXPECT_EQ(text_of(source / "snapshots" / kRev / "sub" / "x.bin"), "22");
        EXPECT_EQ(test::owners_below(source), before);
      }
      EXPECT_TRUE(no_staging_left(p.hub()));
      return cache::test::failed_checks_so_far() > failed_before ? 1 : 0;
    });
    EXPECT_EQ(attempt.exit_code, 0) << attempt.signal;
  }
}

// A move killed right after its rename, its source folder then made again
// by its user (a restore) before the start, which cannot put the tree back
// and keeps it. A copy is refused, saying where the tree is and what to
// do; a retry of the move carrying a preflight the kept tree matches (the
// original request, or a new probe of an identical folder) publishes it and
// removes the new folder as a move onto a present destination does; a
// preflight it does not match is refused the same way and the tree stays.
TEST(ImportEngine, AKeptTreeNeverLocksItsRepositoryOut) {
  enum class Retry { Original, IdenticalProbe, OtherProbe };
  for (const Retry retry : {Retry::Original, Retry::IdenticalProbe, Retry::OtherProbe}) {
    const bool other = retry == Retry::OtherProbe;
    SCOPED_TRACE(retry == Retry::Original ? "the original request" : other ? "another folder" : "an identical folder");
    cache::test::expect_in_private_namespace([&] {
      weights::test::TestMarkerKey key;
      Paths p;
      const fs::path cache = p.dir.path() / "old-cache";
      const fs::path source = make_hub_repo(cache / "hub" / "models--acme--one", {{"model.safetensors", "1111"}});
      const fs::path staging = p.hub() / (".models--acme--one.mrvn-import-" + kRev);
      const fs::path dest = repo_dir_of(p.hub(), "acme/one");
      const fs::path kept = p.dir.path() / "request.json";
      ASSERT_TRUE(write_probed_move_request(p, cache, kept));
      ASSERT_TRUE(import_killed_at_step(p, kept, "renamed"));
      ASSERT_TRUE(cache::has_resolved_snapshot(staging));
      make_hub_repo(source, {{"model.safetensors", other ? "2222222" : "1111"}});
      recover_moves_at_start(p);
      ASSERT_TRUE(cache::has_resolved_snapshot(staging));

      const auto kept_text = [&](const std::string& why) {
        return "the repository an interrupted move took from " + source.string() + " is kept in " + staging.string() +
               " (" + why + "): retry the move of a folder that holds the same repository to publish it, or move " +
               source.string() + " away and it is put back there at the next start";
      };
      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path());
        const json::Value probed = co_await h.probe(cache);
        EXPECT_EQ(reason_of(co_await h.import(Harness::import_payload("op-2", cache, "copy", probed))),
                  kept_text("it cannot be put back at its source"));
        json::Value request =
            retry == Retry::Original ? json::Value::parse(text_of(kept)) : Harness::import_payload("", cache, "move", probed);
        request["operationId"] = "op-3";
        json::Value reply = co_await h.import(request);
        if (other) {
          EXPECT_EQ(reason_of(reply), kept_text("repository acme/one changed since the move preflight"));
        } else {
          expect_published(reply, "published", 1);
        }
      });
      recover_moves_at_start(p);
      if (other) {
        EXPECT_EQ(text_of(staging / "snapshots" / kRev / "model.safetensors"), "1111");
        EXPECT_EQ(text_of(source / "snapshots" / kRev / "model.safetensors"), "2222222");
        EXPECT_FALSE(fs::exists(dest));
      } else {
        EXPECT_EQ(text_of(dest / "snapshots" / kRev / "model.safetensors"), "1111");
        EXPECT_EQ(marker_of(dest)["source"], "import");
        EXPECT_FALSE(fs::exists(source));
        EXPECT_TRUE(no_staging_left(p.hub()));
      }
    });
  }
}

// What anyone who can write the hub plants beside a staging place is not
// a record of the worker's: the next start puts nothing anywhere and
// publishes nothing; the place stays as it is.
TEST(ImportEngine, APlantedMoveRecordIsIgnoredAtTheNextStart) {
  struct Case {
    const char* name;
    // The record's text, given the source it names and that source's parent.
    std::function<std::string(const fs::path& place, const fs::path& source)> record;
  };
  const auto untagged = [](const fs::path& source, bool identity) {
    struct stat parent {};
    EXPECT_EQ(::stat(source.parent_path().c_str(), &parent), 0);
    json::Value record = json::Value::object();
    record["source"] = source.string();
    record["parentDevice"] = identity ? static_cast<std::uint64_t>(parent.st_dev) : 0;
    record["parentInode"] = identity ? static_cast<std::uint64_t>(parent.st_ino) : 0;
    return json::write_compact(record).value_or("");
  };
  const std::vector<Case> cases = {
      {"no parent identity", [&](const fs::path&, const fs::path& source) { return untagged(source, false); }},
      {"the parent's true identity", [&](const fs::path&, const fs::path& source) { return untagged(source, true); }},
      {"the worker's record of another place",
       [](const fs::path& place, const fs::path& source) {
         const fs::path other = place.parent_path() / ".models--acme--two.mrvn-import-r";
         fs::create_directories(source);
         EXPECT_TRUE(record_moved_source(other, source, *files::open_checked_place(source), false));
         fs::remove_all(source);
         const fs::path path = *moved_source_record_path(other);
         const std::string text = text_of(path);
         fs::remove(path);
         return text;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache::test::expect_in_private_namespace([&] {
      weights::test::TestMarkerKey key;
      Paths p;
      const fs::path victim = p.dir.path() / "victim" / ".ssh";
      fs::create_directories(victim.parent_path());
      const fs::path place = p.hub() / (".models--acme--one.mrvn-import-" + kRev);
      make_hub_repo(place, {{"authorized_keys", "planted"}});
      test::write_file(*moved_source_record_path(place), c.record(place, victim));

      recover_moves_at_start(p);
      EXPECT_FALSE(fs::exists(victim));
      EXPECT_TRUE(fs::is_empty(victim.parent_path()));
      EXPECT_FALSE(fs::exists(repo_dir_of(p.hub(), "acme/one")));
      EXPECT_EQ(text_of(place / "snapshots" / kRev / "authorized_keys"), "planted");
    });
  }
}


// The directory `dir` exchanged with `other` (a link), in one step.
bool exchange_entries(const fs::path& dir, const fs::path& other) {
  return ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0;
}

// At a move's "renaming" step, the directory `g_swapped` is exchanged with
// the link beside it, once.
fs::path g_swapped;
std::atomic<bool> g_swap_done{false};
void swap_at_renaming(std::string_view step, const fs::path&) {
  if (step == "renaming" && !g_swap_done.exchange(true)) {
    EXPECT_TRUE(exchange_entries(g_swapped, g_swapped.string() + ".link"));
  }
}

// uid 1000 moves its folder `src/u` (its repository in `hub/`) while uid
// 1001 holds a repository of the same revision in `victim/hub`: `src/u/hub`
// is exchanged for a link to `victim/hub` when the move is about to rename
// (held there), or flipped between the two all through moves. The move
// takes only the repository it checked, or refuses; uid 1001's folder
// stays whole every time.
TEST(ImportEngine, AMoveTakesOnlyTheRepositoryItChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  // Each attempt in a fresh place: whether the held swap published uid
  // 1000's own repository.
  const auto attempt = [](bool held) {
    weights::test::TestMarkerKey key;
    Paths p;
    ASSERT_EQ(::chmod(p.dir.path().c_str(), 0755), 0);
    const fs::path victim = p.dir.path() / "victim";
    make_hub_repo(victim / "hub" / "models--acme--one", {{"model.safetensors", "1111"}, {"sub/x.bin", "22"}});
    test::give_tree_to(victim, 1001, 0755, 0644);
    const auto whole = test::tree_below(victim);
    const fs::path folder = p.dir.path() / "src" / "u";
    const fs::path own = make_users_repository(folder / "hub" / "models--acme--one");
    test::give_tree_to(folder, 1000, 0755, 0644);
    const auto own_before = test::tree_below(own);
    const fs::path link = folder / "hub.link";
    fs::create_directory_symlink(victim / "hub", link);
    json::Value reply;
    ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h(ex, p.dir.path());
      json::Value request = Harness::import_payload("op-1", folder, "move", co_await h.probe(folder));
      if (held) {
        g_swapped = folder / "hub";
        g_swap_done = false;
        set_move_step_hook_for_test(swap_at_renaming);
        reply = co_await h.import(request);
        set_move_step_hook_for_test(nullptr);
        EXPECT_TRUE(g_swap_done);
        co_return;
      }
      std::atomic<bool> stop{false};
      std::thread flipper([&] {
        while (!stop) {
          exchange_entries(folder / "hub", link);
          std::this_thread::yield();
        }
      });
      reply = co_await h.import(request);
      stop = true;
      flipper.join();
    });
    if (fs::is_symlink(folder / "hub")) {
      ASSERT_TRUE(exchange_entries(folder / "hub", link));
    }
    EXPECT_EQ(test::tree_below(victim), whole) << json::write_compact(reply).value_or("?");
    const fs::path dest = repo_dir_of(p.hub(), "acme/one");
    if (held) {
      expect_published(reply, "published", 1);
      EXPECT_FALSE(fs::exists(own));
    }
    // uid 1000's repository is published, or whole where it was.
    if (fs::exists(own)) {
      EXPECT_EQ(test::tree_below(own), own_before);
      EXPECT_FALSE(fs::exists(dest));
    } else {
      EXPECT_TRUE(cache::has_resolved_snapshot(dest));
    }
    EXPECT_TRUE(no_staging_left(p.hub()));
  };
  cache::test::expect_in_private_namespace([&] { attempt(true); });
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE("flipped, attempt " + std::to_string(i));
    cache::test::expect_in_private_namespace([&] { attempt(false); });
  }
}

// A put-back that cannot give an entry its owner back (`refs/` made
// immutable while the move gives it back, as a full quota or an I/O error
// would refuse it) says so and keeps its record; the folder's top stays
// the worker's. The next start, or the retry, finishes it: every entry has
// its owner, group and mode again and the record goes.
fs::path g_immutable;
void set_immutable(const fs::path& dir, bool immutable) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
  flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << dir;
}
void refuse_refs_give_back(std::string_view step, const fs::path& path) {
  if (step == "give back" && path.filename() == "refs") {
    g_immutable = path;
    set_immutable(path, true);
  } else if (step == "put back" && !g_immutable.empty()) {
    set_immutable(path / "refs", false);
  }
}

TEST(ImportEngine, APutBackThatCannotGiveEveryOwnerBackKeepsItsRecordUntilItIsFinished) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  {
    testing::TempDir probe;
    UniqueFd fd(::open(probe.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags on this filesystem";
  }
  for (const bool by_start : {true, false}) {
    SCOPED_TRACE(by_start ? "finished by the start" : "finished by the retry");
    cache::test::expect_in_private_namespace([&] {
      weights::test::TestMarkerKey key;
      Paths p;
      ASSERT_EQ(::chmod(p.dir.path().c_str(), 0755), 0);
      const fs::path source = make_users_repository(p.dir.path() / "src" / "models--acme--one");
      const auto before = test::owners_below(source);
      const HubMove move = hub_move(source, p.hub(), "acme/one");
      // The destination is taken: the publication fails and puts back.
      make_hub_repo(move.destination, {{"model.safetensors", "2"}}, std::string(40, 'b'));
      g_immutable.clear();
      set_move_step_hook_for_test(refuse_refs_give_back);
      auto refused = transfer_move(move, p.primary());
      set_move_step_hook_for_test(nullptr);
      ASSERT_FALSE(refused);
      ASSERT_FALSE(g_immutable.empty());
      EXPECT_NE(refused.error().text().find(source.string() + " is back but not fully given back to its owner"),
                std::string::npos)
          << refused.error().text();
      EXPECT_TRUE(fs::exists(*moved_source_record_path(move.staging)));
      struct stat st {};
      ASSERT_EQ(::lstat((source / "refs").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      ASSERT_EQ(::lstat(source.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      if (by_start) {
        recover_moves_at_start(p);
      } else {
        EXPECT_FALSE(transfer_move(move, p.primary()));
      }
      EXPECT_EQ(test::owners_below(source), before);
      EXPECT_FALSE(fs::exists(*moved_source_record_path(move.staging)));
      EXPECT_TRUE(no_staging_left(p.hub()));
    });
  }
}

// A move onto a present destination, killed once its source is set aside
// for removal, before or part-way through the removal: the source is
// whole or gone, never half; the retry answers already present, and the
// next start removes what is left in the removal place.
TEST(ImportEngine, AMoveOntoAPresentDestinationKilledWhileItRemovesItsSourceCompletes) {
  struct Case {
    const char* name;
    // Done to the removal place after the kill, as a removal cut short
    // leaves it.
    std::function<void(const fs::path&)> partly;
  };
  const std::vector<Case> cases = {
      {"before the removal", nullptr},
      {"part-way through the removal",
       [](const fs::path& removal) {
         fs::remove_all(removal / "blobs");
         fs::remove(removal / "snapshots" / kRev / "sub" / "x.bin");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 killed there, 1 a failed check.
    const auto run = cache::test::run_in_child([&] {
      const int failed_before = cache::test::failed_checks_so_far();
      weights::test::TestMarkerKey key;
      Paths p;
      const auto import = [&](const fs::path& kept) {
        json::Value reply;
        ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
          Harness h(ex, p.dir.path());
          reply = co_await h.import(json::Value::parse(text_of(kept)));
        });
        return reply;
      };
      // Each import in a process of its own.
      const auto import_in_child = [&](const fs::path& kept, std::string_view outcome) {
        return cache::test::run_in_child([&] {
                 expect_published(import(kept), outcome, 1);
                 return cache::test::failed_checks_so_far() > failed_before ? 1 : 0;
               }).exit_code == 0;
      };
      const std::map<std::string, std::string> files = {{"model.safetensors", "1111"}, {"sub/x.bin", "22"}};
      const fs::path first = p.dir.path() / "first";
      make_hub_repo(first / "hub" / "models--acme--one", files);
      const fs::path again = p.dir.path() / "again";
      const fs::path source = make_hub_repo(again / "hub" / "models--acme--one", files);
      const fs::path first_request = p.dir.path() / "first.json";
      const fs::path request = p.dir.path() / "again.json";
      if (!write_probed_move_request(p, first, first_request) || !write_probed_move_request(p, again, request)) {
        return 1;
      }
      if (!import_in_child(first_request, "published")) return 1;
      if (!import_killed_at_step(p, request, "set aside")) return 1;
      fs::path removal;
      for (const auto& entry : fs::directory_iterator(p.hub())) {
        if (entry.path().filename().native().starts_with(".mrvn-removed-")) removal = entry.path();
      }
      EXPECT_FALSE(removal.empty());
      if (c.partly && !removal.empty()) c.partly(removal);
      EXPECT_FALSE(fs::exists(source));
      if (!import_in_child(request, "already_present")) return 1;
      recover_moves_at_start(p);
      for (const auto& entry : fs::directory_iterator(p.hub())) {
        EXPECT_FALSE(entry.path().filename().native().starts_with(".mrvn-removed-")) << entry.path();
      }
      EXPECT_TRUE(cache::has_resolved_snapshot(repo_dir_of(p.hub(), "acme/one")));
      return cache::test::failed_checks_so_far() > failed_before ? 1 : 0;
    });
    EXPECT_EQ(run.exit_code, 0) << run.signal;
  }
}

// A move onto a present destination whose source an older build removed in
// place, killed part-way: the retry finds what is left of the preflight's
// tree and completes (already present), the source gone and the cache as
// it was. A source with anything the published tree does not hold, or
// holds otherwise, stays byte for byte and the retry says why.
TEST(ImportEngine, ARetryFindingWhatARemovalCutShortLeftOfItsSourceCompletes) {
  const auto snapshot = [](const fs::path& repo) { return repo / "snapshots" / kRev; };
  struct Case {
    const char* name;
    // The removal cut short, done by hand, and what else changed.
    std::function<void(const fs::path&)> left;
    // Empty: the retry completes; else what its reason holds.
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"dangling snapshot links", [](const fs::path& repo) { fs::remove_all(repo / "blobs"); }, ""},
      {"an empty snapshot",
       [&](const fs::path& repo) {
         fs::remove_all(repo / "blobs");
         fs::remove_all(snapshot(repo) / "sub");
         fs::remove(snapshot(repo) / "model.safetensors");
       },
       ""},
      {"an empty repository directory",
       [](const fs::path& repo) {
         for (const char* name : {"blobs", "refs", "snapshots"}) fs::remove_all(repo / name);
       },
       ""},
      {"some blobs gone", [](const fs::path& repo) { fs::remove(repo / "blobs" / "blob-sub_x.bin"); }, ""},
      {"the repository directory gone", [](const fs::path& repo) { fs::remove_all(repo); }, ""},
      {"a blob of another size",
       [](const fs::path& repo) {
         fs::remove(repo / "blobs" / "blob-sub_x.bin");
         test::write_file(repo / "blobs" / "blob-model.safetensors", "111111");
       },
       "blobs/blob-model.safetensors differs from the published repository"},
      {"a new file",
       [](const fs::path& repo) {
         fs::remove_all(repo / "blobs");
         test::write_file(repo / "blobs" / "notes.txt", "mine");
       },
       "blobs/notes.txt is not in the published repository"},
      {"a link led elsewhere",
       [&](const fs::path& repo) {
         fs::remove_all(repo / "blobs");
         fs::remove(snapshot(repo) / "model.safetensors");
         fs::create_symlink("../../blobs/blob-sub_x.bin", snapshot(repo) / "model.safetensors");
       },
       "snapshots/" + kRev + "/model.safetensors differs from the published repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache::test::expect_in_private_namespace([&] {
      weights::test::TestMarkerKey key;
      Paths p;
      const std::map<std::string, std::string> files = {{"model.safetensors", "1111"}, {"sub/x.bin", "22"}};
      const fs::path first = p.dir.path() / "first";
      make_hub_repo(first / "hub" / "models--acme--one", files);
      const fs::path again = p.dir.path() / "again";
      const fs::path source = make_hub_repo(again / "hub" / "models--acme--one", files);
      const fs::path published = repo_dir_of(p.hub(), "acme/one");
      ::mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h(ex, p.dir.path());
        json::Value first_request = Harness::import_payload("op-1", first, "move", co_await h.probe(first));
        json::Value request = Harness::import_payload("op-2", again, "move", co_await h.probe(again));
        expect_published(co_await h.import(first_request), "published", 1);
        const auto cached = test::tree_below(published);
        c.left(source);
        const auto kept = test::tree_below(again);
        json::Value reply = co_await h.import(request);
        if (c.refused.empty()) {
          expect_published(reply, "already_present", 1);
          EXPECT_FALSE(fs::exists(source));
        } else {
          EXPECT_EQ(reason_of(reply), "repository acme/one changed since the move preflight: " + c.refused);
          EXPECT_EQ(test::tree_below(again), kept);
        }
        EXPECT_EQ(test::tree_below(published), cached);
        EXPECT_TRUE(cache::has_resolved_snapshot(published));
        for (const auto& entry : fs::directory_iterator(p.hub())) {
          EXPECT_FALSE(entry.path().filename().native().starts_with(".mrvn-removed-")) << entry.path();
        }
      });
    });
  }
}
}  // namespace
}  // namespace mrvn::model_import
