// The cache inspection, deletion and stale eviction commands of the staging
// module on real cache directories (process runtime: the census is the
// worker's own process workloads, none here).
#include "support/build_paths.hpp"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "modules/cache/eviction.hpp"
#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/purge.hpp"
#include "modules/staging/cache_status.hpp"
#include "modules/staging/cache_utils.hpp"
#include "modules/staging/evict_stale.hpp"
#include "modules/staging/inspect/inspect_commands.hpp"
#include "modules/staging/runtime/process_engine_runtime.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "runtime/clock.hpp"
#include "support/subprocess.hpp"
#include "modules/staging/staging_module.hpp"
#include "modules/weights/marker.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "modules/staging/cache_commands_fixture.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cache::test::make_repo;
using cache::test::revision_of;

using CacheCommands = test::CacheCommandsT<::testing::Test>;
using test::error_of;
using test::now_secs;
using test::set_mtime;

// ---- deletions ----

TEST_F(CacheCommands, DeleteCachedModelRemovesExactlyTheOwnedRepositoryAndAnnouncesIt) {
  // 3000 bytes plus a verification marker, so the delete must clear both markers and report a
  // freedGb that rounds to zero.
  const fs::path gone = owned("acme/a", 'a', {{"w.gguf", 3000}});
  testing::write_text(weights::make_verification_marker_path(gone).string(), "{}");
  owned("acme/b", 'b');
  const module::ModuleResult r = command("cmd:delete_cached_model", json::Value{{"repoId", "acme/a"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["path"], gone.string());
  EXPECT_EQ((*r)["freedGb"], 0.0);  // 3 kB rounds to 0.00 GB
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(cache::make_ownership_marker_path(gone)));
  EXPECT_FALSE(fs::exists(weights::make_verification_marker_path(gone)));
  // Nothing may be left at the removal path derived from the repository either.
  EXPECT_FALSE(fs::exists(cache::removed_dir_path(gone)));
  EXPECT_TRUE(present("acme/b"));
  // Exactly one outbound event: type worker:models_event with reason removed.
  EXPECT_EQ(events_, (std::vector<std::string>{"worker:models_event:removed"}));
  // The delete also stores a refreshed cache status, so the status is non-empty afterwards.
  ASSERT_TRUE(services_->cache_status->lock());
  EXPECT_FALSE((**services_->cache_status->lock()).status.empty());
}

// One setup serves every refusal: an unowned repository, an owned one, a regular file named like a
// repository, a bare "models--" directory in the hub, and a models-- directory outside the primary
// root.
TEST_F(CacheCommands, LocalDeletesRefuseWithTheirMachineWordAndDeleteNothing) {
  make_repo(root_, "acme/unowned", revision_of('u'), {{"w.gguf", 10}});
  owned("acme/a", 'a');
  fs::create_directories(cache::join_hub_dir(root_));
  testing::write_text((cache::join_hub_dir(root_) / "models--acme--file").string(), "x");
  // Taken after the file is written; the create_directories above has already made the hub exist.
  const fs::path hub = cache::join_hub_dir(root_);
  fs::create_directories(hub / "models--");
  const fs::path elsewhere = dir_.path() / "elsewhere" / "models--acme--x";
  fs::create_directories(elsewhere);
  struct Case {
    std::string command;
    json::Value payload;
    std::string error;
  };
  // Each case pairs a command and payload with its exact error text. Payload-shape failures read
  // "bad payload: …"; semantic refusals lead with a machine word such as cached_model_unowned.
  const std::vector<Case> cases = {
      {"cmd:delete_cached_model", json::Value::object(), "bad payload: repoId is required"},
      {"cmd:delete_cached_model", {{"repoId", " "}}, "cached_repo_required: a repo id is required"},
      {"cmd:delete_cached_model", {{"repoId", "acme/unowned"}},
       "cached_model_unowned: model has no .mrvn.lock marker; use the unowned-model audit"},
      {"cmd:delete_cached_model", {{"repoId", "acme/file"}}, "cached_path_not_directory: not a model directory"},
      {"cmd:delete_cached_model_files", {{"repoId", "acme/a"}}, "bad payload: groupKey is required"},
      {"cmd:delete_cached_model_files", {{"repoId", "acme/a"}, {"groupKey", ""}},
       "group_key_required: a GGUF quant group key is required"},
      {"cmd:delete_cached_model_files", {{"repoId", "acme/unowned"}, {"groupKey", "w.gguf"}},
       "cached_model_unowned: model has no .mrvn.lock marker; use the unowned-model audit"},
      {"cmd:delete_unowned_model", {{"path", 5}}, "bad payload: path is required"},
      {"cmd:delete_unowned_model", {{"path", ""}}, "unowned_path_required: path is required"},
      {"cmd:delete_unowned_model", {{"path", (hub / "models--acme--file").string()}},
       "unowned_path_not_directory: selected path is not a model directory"},
      {"cmd:delete_unowned_model", {{"path", (hub / "models--acme--unowned" / "snapshots").string()}},
       "unowned_path_outside_primary: selected path is not in the primary hub"},
      {"cmd:delete_unowned_model", {{"path", elsewhere.string()}},
       "unowned_path_outside_primary: selected path is not in the primary hub"},
      {"cmd:delete_unowned_model", {{"path", (hub / "models--").string()}},
       "unowned_path_not_model: selected directory is not a models--* entry"},
      {"cmd:delete_unowned_model", {{"path", (hub / "models--acme--a").string()}},
       "unowned_model_owned: model has a .mrvn.lock marker"},
      {"cmd:delete_unowned_model", {{"path", (hub / "missing").string()}},
       "unowned_path_unavailable: No such file or directory"},
  };
  // Each case is a separate command call, and SCOPED_TRACE names the command and payload of any
  // failing case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.payload.dump());
    const module::ModuleResult r = command(c.command, c.payload);
    EXPECT_EQ(error_of(r), c.error);
  }
  // After every refusal, nothing was removed and no event was sent.
  EXPECT_TRUE(present("acme/unowned"));
  EXPECT_TRUE(present("acme/a"));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(events_.empty());
}

// A host-process engine whose arguments name a model keeps every deletion
// away from it until the engine has stopped.
TEST_F(CacheCommands, DeletionsRefuseAModelARunningProcessEngineUses) {
  // used is owned and passed as --model; loose is unowned and passed as --draft. Both argument
  // positions must count as a reference.
  const fs::path used = owned("acme/used", 'u');
  const fs::path loose = make_repo(root_, "acme/loose", revision_of('l'), {{"w.gguf", 10}});
  // The digest set here matches request.image below.
  env_.set("MRVN_ENGINE_IMAGE_DIGEST", "engine@sha256:abc");
  // Health probes 50 times faster: the launch does not wait out a 5 s pause.
  const rt::ClockPtr fast = std::make_shared<rt::ScaledClock>(0.02);
  // The engine script launched by the process runtime; "healthy" is appended as its argument.
  const std::string standin = std::string(mrvn::build_paths::standin_dir) + "/engine_standin.py";
  // Built outside the coroutine (GCC 12 cannot brace-initialise these in one).
  struct Case {
    std::string command;
    json::Value payload;
    std::string error;
  };
  // The error for each deletion route while the engine is running. The unowned route has its own
  // unowned_model_in_use word.
  const std::vector<Case> cases = {
      {"cmd:delete_cached_model", {{"repoId", "acme/used"}},
       "cached_model_in_use: model is referenced by a running workload"},
      {"cmd:delete_cached_model_files", {{"repoId", "acme/used"}, {"groupKey", "w.gguf"}},
       "cached_model_in_use: model is referenced by a running workload"},
      {"cmd:delete_unowned_model", {{"path", loose.string()}},
       "unowned_model_in_use: model is referenced by a running workload"},
  };
  const json::Value delete_used{{"repoId", "acme/used"}};
  // Launch, refusals, stop and the final delete all run in one coroutine, so the engine is
  // certainly running during every refusal.
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    staging::runtime::EngineLaunchRequest request(rt::process_clock());
    request.workload_name = "recipe-used";
    request.requested_image = request.image = "engine@sha256:abc";
    // A free loopback port, also passed to the engine as --port.
    request.host_port = testing::free_loopback_port();
    request.clock = fast;
    request.args = {"--port", std::to_string(request.host_port), "--model", used.string(), "--draft", loose.string()};
    // The runtime shares services_->process_engines with the module, which is how the deletions
    // see this workload in the census.
    staging::runtime::ProcessEngineRuntime runtime(services_->process_engines, standin + " healthy");
    auto launched = co_await runtime.launch(request, context(ex));
    // Without a launched engine the refusals below would prove nothing, so the coroutine stops
    // here.
    CO_ASSERT_TRUE(launched.has_value()) << launched.error().message;

    for (const Case& c : cases) {
      SCOPED_TRACE(c.command);
      const module::ModuleResult r = co_await module_->handle(c.command, c.payload, context(ex));
      EXPECT_EQ(error_of(r), c.error);
    }
    EXPECT_TRUE(present("acme/used"));
    EXPECT_TRUE(fs::exists(loose));

    // After the workload stops, the same delete that was refused succeeds.
    co_await staging::runtime::stop_process_workload(services_->process_engines, launched->workload_id, false);
    const module::ModuleResult r =
        co_await module_->handle("cmd:delete_cached_model", delete_used, context(ex));
    EXPECT_TRUE(r) << error_of(r);
    EXPECT_FALSE(fs::exists(used));
  });
}

// Only the two markers exist, never the repository directory. The delete still succeeds with 0
// freed and removes both markers.
TEST_F(CacheCommands, DeleteCachedModelOfAnAbsentRepositoryClearsItsLeftoverMarker) {
  const fs::path dir = cache::join_hub_repo_dir(root_, "acme/gone");
  testing::write_text(cache::make_ownership_marker_path(dir).string(), "{}");
  testing::write_text(weights::make_verification_marker_path(dir).string(), "{}");
  const module::ModuleResult r = command("cmd:delete_cached_model", json::Value{{"repoId", "acme/gone"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["freedGb"], 0.0);
  EXPECT_FALSE(fs::exists(cache::make_ownership_marker_path(dir)));
  EXPECT_FALSE(fs::exists(weights::make_verification_marker_path(dir)));
}

// A writer holds the model's target lock while the delete runs in its own task. 200 ms later the
// directory is still there; releasing the hold lets the delete finish and remove it.
TEST_F(CacheCommands, DeleteCachedModelWaitsForAWriterOfTheSameModel) {
  const fs::path dir = owned("acme/a", 'a');
  // The key is the repo id in the primary store, the same lock the delete command takes.
  auto mutex = services_->target_locks->get_model_target_lock({"acme/a", model_target::ModelTargetStore::Primary});
  ASSERT_TRUE(mutex);
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto locking = model_target::lock_model_target(*mutex);
    model_target::ModelTargetHold hold = co_await std::move(locking);
    auto deleting = module_->handle("cmd:delete_cached_model", json::Value{{"repoId", "acme/a"}}, context(ex));
    auto task = rt::spawn(ex, std::move(deleting), "delete");
    asio::steady_timer pause(ex, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_TRUE(fs::exists(dir));  // still held by the writer
    hold.release();
    auto result = co_await task.join();
    // result is the joined task's value and *result is the module result; both must be truthy.
    EXPECT_TRUE(result && *result);
    EXPECT_FALSE(fs::exists(dir));
  });
}

// Unlike delete_cached_model, which waits for the lock, delete_unowned_model refuses at once when
// the lock is held. The path given is a symlink; both the lock lookup and the reported path use
// the resolved location.
TEST_F(CacheCommands, DeleteUnownedModelRefusesWhileAWriterHoldsItAndOtherwiseRemovesIt) {
  const fs::path dir = make_repo(root_, "acme/u", revision_of('u'), {{"w.gguf", 10}});
  // Reached through a link from elsewhere: judged by where it really is.
  const fs::path link = dir_.path() / "link-to-u";
  fs::create_directory_symlink(dir, link);
  {
    auto mutex = services_->target_locks->get_model_target_lock({"acme/u", model_target::ModelTargetStore::Primary});
    ASSERT_TRUE(mutex);
    auto hold = model_target::try_lock_model_target(*mutex);
    ASSERT_TRUE(hold);
    const module::ModuleResult refused = command("cmd:delete_unowned_model", json::Value{{"path", link.string()}});
    EXPECT_EQ(error_of(refused), "unowned_model_busy: another operation is writing this model");
    EXPECT_TRUE(fs::exists(dir));
  }
  const module::ModuleResult r = command("cmd:delete_unowned_model", json::Value{{"path", link.string()}});
  ASSERT_TRUE(r) << error_of(r);
  // Built from the canonical root, so the reported path names the resolved hub directory, not the
  // link.
  EXPECT_EQ((*r)["path"], fs::canonical(root_).string() + "/hub/models--acme--u");
  EXPECT_FALSE(fs::exists(dir));
}

// mrvn/private is owned, yet the unowned route accepts it and removes its ownership marker as
// well.
TEST_F(CacheCommands, DeleteUnownedModelAcceptsAnOwnedPrivateRepositoryWhoseIdentityIsInvalid) {
  const fs::path dir = owned("mrvn/private", 'p');
  const module::ModuleResult r = command("cmd:delete_unowned_model", json::Value{{"path", dir.string()}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(cache::make_ownership_marker_path(dir)));
}

// The group key is one shard name, yet both Q4_K_M shards go, including the nested one, while Q8_0
// stays.
TEST_F(CacheCommands, DeleteCachedModelFilesRemovesOneGroupAndRepairsRefs) {
  const fs::path dir = owned("acme/g", 'a',
                             {{"m-Q4_K_M-00001-of-00002.gguf", 100},
                              {"sub/deep/m-Q4_K_M-00002-of-00002.gguf", 50},
                              {"m-Q8_0.gguf", 70}});
  // A second snapshot holding only a file of the group.
  cache::test::add_snapshot(dir, revision_of('b'), {{"m-Q4_K_M-00001-of-00002.gguf", 30}});
  const module::ModuleResult r = command("cmd:delete_cached_model_files",
                                         json::Value{{"repoId", "acme/g"}, {"groupKey", "m-Q4_K_M-00001-of-00002.gguf"}});
  ASSERT_TRUE(r) << error_of(r);
  const fs::path a = dir / "snapshots" / revision_of('a');
  EXPECT_FALSE(fs::exists(a / "m-Q4_K_M-00001-of-00002.gguf"));
  EXPECT_FALSE(fs::exists(a / "sub"));  // emptied parents climbed away
  EXPECT_TRUE(fs::exists(a / "m-Q8_0.gguf"));
  // The other snapshot held only the group: it went, refs/main still names a.
  EXPECT_FALSE(fs::exists(dir / "snapshots" / revision_of('b')));
  EXPECT_EQ(cache::read_main_ref_revision(dir), revision_of('a'));

  // Removing the last group of the named snapshot leaves no snapshot: refs/main goes.
  const module::ModuleResult last =
      command("cmd:delete_cached_model_files", json::Value{{"repoId", "acme/g"}, {"groupKey", "m-Q8_0.gguf"}});
  // Removing Q8_0 empties snapshot a, the last one, so there is no snapshot left for refs/main to
  // name.
  ASSERT_TRUE(last) << error_of(last);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(dir / "refs" / "main"));
}

// Once a loses its only group, refs/main must move to a remaining snapshot. b (mtime 2000) beats c
// (mtime 1000), so the choice goes by modification time.
TEST_F(CacheCommands, DeleteCachedModelFilesPointsRefsAtTheNewestRemainingSnapshot) {
  const fs::path dir = owned("acme/g", 'a', {{"m-Q4_0.gguf", 10}});
  cache::test::add_snapshot(dir, revision_of('b'), {{"m-Q8_0.gguf", 10}});
  cache::test::add_snapshot(dir, revision_of('c'), {{"m-Q8_0.gguf", 10}});
  set_mtime(dir / "snapshots" / revision_of('b'), 2000);
  set_mtime(dir / "snapshots" / revision_of('c'), 1000);
  const module::ModuleResult r =
      command("cmd:delete_cached_model_files", json::Value{{"repoId", "acme/g"}, {"groupKey", "m-Q4_0.gguf"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(cache::read_main_ref_revision(dir), revision_of('b'));
  // The rewritten ref must have permission bits 0644.
  struct stat st{};
  ASSERT_EQ(::stat((dir / "refs" / "main").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Snapshot links planted in an owned repository, to a folder outside the
// cache and to "/": neither the status nor the removal of a group walks or
// touches what they lead to.
TEST_F(CacheCommands, PlantedSnapshotLinksLeadNoCommandOutOfTheRepository) {
  // host holds a 64 GiB sparse file with the group's name and a nested file. Snapshots b and c are
  // links to host and to "/".
  const fs::path dir = owned("acme/g", 'a', {{"m-Q4_0.gguf", 10}});
  const fs::path host = dir_.path() / "host";
  constexpr std::uint64_t kBig = std::uint64_t{64} << 30;  // without blocks
  fs::create_directories(host / "sub");
  testing::write_text((host / "m-Q4_0.gguf").string(), "");
  fs::resize_file(host / "m-Q4_0.gguf", kBig);
  testing::write_text((host / "sub" / "m-Q4_0.gguf").string(), "keep");
  fs::create_directory_symlink(host, dir / "snapshots" / revision_of('b'));
  fs::create_directory_symlink("/", dir / "snapshots" / revision_of('c'));

  const module::ModuleResult status = command("cmd:refresh_cache_status", json::Value::object());
  ASSERT_TRUE(status) << error_of(status);
  // The status counts 0 GB of models, so neither link's target was measured.
  EXPECT_EQ((*status)[0]["used_by_models_gb"], 0.0);

  const module::ModuleResult r =
      command("cmd:delete_cached_model_files", json::Value{{"repoId", "acme/g"}, {"groupKey", "m-Q4_0.gguf"}});
  // After the group removal, the real snapshot a is gone while the large file and the nested file
  // behind the links are untouched.
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(fs::exists(dir / "snapshots" / revision_of('a')));
  EXPECT_EQ(fs::file_size(host / "m-Q4_0.gguf"), kBig);
  EXPECT_EQ(testing::read_text((host / "sub" / "m-Q4_0.gguf").string()), "keep");
}

// A path origin: the delete removes the repository and its marker. A repeat reports deleted false.
// Without a configured origin the command fails.
TEST_F(CacheCommands, DeleteOriginModelOnAMountedPathOrigin) {
  const fs::path origin = dir_.path() / "origin";
  write_manifest(R"(,"sharedOrigin":{"kind":"path","hostPath":")" + origin.string() + R"("})");
  const fs::path repo = make_repo(origin, "acme/o", revision_of('0'), {{"w.gguf", 10}});
  testing::write_text(cache::make_ownership_marker_path(repo).string(), "{}");
  const module::ModuleResult r = command("cmd:delete_origin_model", json::Value{{"repoId", "acme/o"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, (json::Value{{"deleted", true}, {"origin", origin.string()}}));
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(fs::exists(cache::make_ownership_marker_path(repo)));
  const module::ModuleResult again = command("cmd:delete_origin_model", json::Value{{"repoId", "acme/o"}});
  ASSERT_TRUE(again) << error_of(again);
  EXPECT_EQ((*again)["deleted"], false);

  // The manifest no longer has a sharedOrigin.
  write_manifest("");
  EXPECT_EQ(error_of(command("cmd:delete_origin_model", json::Value{{"repoId", "acme/o"}})),
            "No shared origin is configured on this node.");
  // A blank repoId is rejected as a bad payload even with no origin configured, so payload
  // validation comes before the origin lookup.
  EXPECT_EQ(error_of(command("cmd:delete_origin_model", json::Value{{"repoId", "  "}})),
            "bad payload: repoId is required");
}

// ---- stale eviction ----

TEST_F(CacheCommands, EvictStaleWithBothSweepsOffDoesNothing) {
  // An old owned repository and an answer that allows it. Still, no payload enables a sweep: one
  // is missing, one is zero, one is negative and one is a string. So no advice is requested and
  // nothing is removed.
  owned("acme/old", 'a');
  set_mtime(cache::join_hub_repo_dir(root_, "acme/old"), 1000);
  for (const json::Value& payload : {json::Value::object(), json::Value{{"modelsOlderThanDays", 0}},
                                     json::Value{{"modelsOlderThanDays", -3}, {"imagesOlderThanDays", "7"}}}) {
    const module::ModuleResult r = command("cmd:evict_stale", payload, [](const json::Value&) {
      return std::vector<cache::EvictionAllowedModel>{{"acme/old", std::nullopt}};
    });
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(*r, (json::Value{{"removed", 0}, {"freedBytes", 0}}));
  }
  EXPECT_TRUE(advice_requests_.empty());
  EXPECT_TRUE(present("acme/old"));
}

TEST_F(CacheCommands, EvictStaleRemovesAllowedStaleModelsAndSkipsLockedOnes) {
  // Ten days ago. a and b are older than a 5-day cutoff, fresh is current, and foreign has no
  // ownership marker.
  const std::int64_t old = now_secs() - 10 * 86400;
  for (const auto& [repo, rev, mtime, own] :
       std::vector<std::tuple<std::string, char, std::int64_t, bool>>{{"acme/a", 'a', old + 20, true},
                                                                       {"acme/b", 'b', old + 10, true},
                                                                       {"acme/fresh", 'f', now_secs(), true},
                                                                       {"acme/foreign", 'x', old, false}}) {
    const fs::path dir = own ? owned(repo, rev, {{"w.gguf", 1000}}) : make_repo(root_, repo, revision_of(rev), {{"w.gguf", 1000}});
    set_mtime(dir, mtime);
  }
  // b is held by a writer, so eviction must pass over it.
  auto mutex = services_->target_locks->get_model_target_lock({"acme/b", model_target::ModelTargetStore::Primary});
  ASSERT_TRUE(mutex);
  auto hold = model_target::try_lock_model_target(*mutex);
  ASSERT_TRUE(hold);
  // The answer allows a twice, plus b and fresh. Only a goes: b is locked, fresh was never
  // proposed, and the duplicate a counts once.
  const module::ModuleResult r = command("cmd:evict_stale", json::Value{{"modelsOlderThanDays", 5}}, [](const json::Value&) {
    return std::vector<cache::EvictionAllowedModel>{
        {"acme/a", std::nullopt}, {"acme/a", std::nullopt}, {"acme/b", std::nullopt}, {"acme/fresh", std::nullopt}};
  });
  ASSERT_TRUE(r) << error_of(r);
  // Exactly one advice request, and it proposes only the owned stale repositories, not foreign or
  // fresh.
  ASSERT_EQ(advice_requests_.size(), 1u);
  std::vector<std::string> proposed;
  for (const auto& c : advice_requests_[0]["candidates"]) proposed.push_back(c["hfRepo"].get<std::string>());
  EXPECT_EQ(proposed, (std::vector<std::string>{"acme/b", "acme/a"}));  // oldest first
  // The disk is identified by the primary root's path.
  EXPECT_EQ(advice_requests_[0]["diskId"], root_.string());
  // The weights and the 40-byte refs/main.
  EXPECT_EQ(*r, (json::Value{{"removed", 1}, {"freedBytes", 1040}}));
  EXPECT_FALSE(present("acme/a"));
  EXPECT_TRUE(present("acme/b"));
  EXPECT_TRUE(present("acme/fresh"));
  EXPECT_TRUE(present("acme/foreign"));
  // One evicted event for the single removal.
  EXPECT_EQ(events_, (std::vector<std::string>{"worker:models_event:evicted"}));
}

TEST_F(CacheCommands, EvictStaleWithoutAnAnswerRemovesNothing) {
  set_mtime(owned("acme/a", 'a'), 1000);
  services_->environment = nullptr;  // nowhere for an answer to arrive
  // No answer function is passed, so any request is recorded but never answered, and nothing may
  // be removed.
  const module::ModuleResult r = command("cmd:evict_stale", json::Value{{"modelsOlderThanDays", 1}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, (json::Value{{"removed", 0}, {"freedBytes", 0}}));
  EXPECT_TRUE(present("acme/a"));
  EXPECT_TRUE(events_.empty());
}

TEST(StaleSelection, CutoffAndCandidateRules) {
  // cutoff = now − days × 86400; for example, 1,000,000 and 2 give 827,200. A zero now goes
  // negative.
  EXPECT_EQ(stale_cutoff(1'000'000, 2), 1'000'000 - 2 * 86400);
  EXPECT_EQ(stale_cutoff(0, 1), -86400);
  // Against a cutoff of 500: mtime 500 is not older, so it is skipped. The in-use entry is old,
  // but its name appears in a census command line. Only index 2 qualifies.
  const std::vector<ScannedModelDir> dirs = {
      {"models--a--at-cutoff", "/nonexistent/a", 1, 500},
      {"models--a--in-use", "/nonexistent/b", 1, 100},
      {"models--a--stale", "/nonexistent/c", 1, 499},
  };
  const std::vector<std::string> census = {"serve a/in-use"};
  // Unmanaged allowed: the marker is not consulted.
  EXPECT_EQ(next_stale_candidate(dirs, 0, true, census, 500), 2u);
  // Starting past the end, or finding nothing, returns dirs.size(), here 3.
  EXPECT_EQ(next_stale_candidate(dirs, 3, true, census, 500), 3u);
  // Without the flag nothing here has a marker.
  EXPECT_EQ(next_stale_candidate(dirs, 0, false, census, 500), 3u);
}

// ---- inspection ----

TEST_F(CacheCommands, PullInventoryAnswersTheRequestedKindsOnce) {
  // The container listing is stubbed with one container and digest d1.
  services_->read_containers = [] {
    return ContainerListing{{{"c1", "recipe-a"}}, "d1"};
  };
  const module::ModuleResult r =
      command("cmd:pull_inventory", json::Value{{"kinds", {"containers", 7, "models", "containers"}}});
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->begin().key(), "containers");
  EXPECT_EQ((*r)["containers"],
            (json::Value{{"containers", {{{"dockerContainerId", "c1"}, {"name", "recipe-a"}}}}, {"digest", "d1"}}));
  // The models inventory carries a truncated field.
  EXPECT_TRUE((*r)["models"].contains("truncated"));

  struct Case {
    json::Value payload;
    std::string error;
  };
  // An array with no strings counts as empty, as does a bare string. An unknown string kind is
  // rejected by name.
  const std::vector<Case> cases = {
      {json::Value::object(), "bad payload: kinds must be a non-empty array"},
      {json::Value{{"kinds", {1, 2}}}, "bad payload: kinds must be a non-empty array"},
      {json::Value{{"kinds", "models"}}, "bad payload: kinds must be a non-empty array"},
      {json::Value{{"kinds", {"models", "gpus"}}}, "bad payload: unknown inventory kind: gpus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(error_of(command("cmd:pull_inventory", c.payload)), c.error);
  }
}

TEST_F(CacheCommands, RefreshCacheStatusStoresWhatItAnswers) {
  // One entry, matching the single cache disk in the manifest.
  const module::ModuleResult r = command("cmd:refresh_cache_status", json::Value::object());
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_TRUE(r->is_array());
  ASSERT_EQ(r->size(), 1u);
  // The cache inventory returns the status the refresh stored, together with a digest and a
  // cacheReady object.
  const module::ModuleResult cache = command("cmd:pull_inventory", json::Value{{"kinds", {"cache"}}});
  ASSERT_TRUE(cache) << error_of(cache);
  EXPECT_EQ((*cache)["cache"]["cacheStatus"], *r);
  EXPECT_FALSE((*cache)["cache"]["digest"].get<std::string>().empty());
  EXPECT_TRUE((*cache)["cache"]["cacheReady"].is_object());
}

TEST_F(CacheCommands, DescribeModelFilesChecksItsInputsAndDescribesTheSnapshot) {
  const std::string rev(40, 'a');
  owned("acme/d", 'a', {{"model.safetensors", 64}, {"config.json", 8}});
  struct Case {
    json::Value payload;
    std::string error;
  };
  const std::string upper(40, 'A');
  // The checks run in this order: repository id shape, revision shape, presence in the primary
  // cache, then a mismatch with the held revision.
  const std::vector<Case> cases = {
      {json::Value{{"hfRepo", "a/b/c"}, {"revision", rev}}, "bad payload: hfRepo must be a complete safe repository id"},
      {json::Value{{"hfRepo", "a/.."}, {"revision", rev}}, "bad payload: hfRepo must be a complete safe repository id"},
      {json::Value{{"hfRepo", "a/b c"}, {"revision", rev}}, "bad payload: hfRepo must be a complete safe repository id"},
      {json::Value{{"hfRepo", "a\\b/c"}, {"revision", rev}}, "bad payload: hfRepo must be a complete safe repository id"},
      {json::Value{{"hfRepo", "acme/d"}, {"revision", "abc"}},
       "bad payload: revision must be an exact 40- or 64-character hexadecimal id"},
      {json::Value{{"hfRepo", "acme/none"}, {"revision", rev}},
       "model acme/none is not present in the primary cache: No such file or directory"},
      {json::Value{{"hfRepo", "acme/d"}, {"revision", std::string(40, 'b')}},
       "model acme/d holds revision " + rev + ", not " + std::string(40, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.dump());
    EXPECT_EQ(error_of(command("cmd:describe_model_files", c.payload)), c.error);
  }
  // 40 'A's match the snapshot of 40 'a's, so revision matching ignores case. total_size is 64 + 8
  // = 72.
  const module::ModuleResult r = command("cmd:describe_model_files", json::Value{{"hfRepo", "acme/d"}, {"revision", upper}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["total_size"], 72);
  ASSERT_EQ((*r)["files"].size(), 2u);
}

// The hub holds an owned repository, an unowned one with a known mtime, an owned mrvn/broken, a
// plain file, a non-model directory and three staging-suffixed copies. Only two entries may be
// listed.
TEST_F(CacheCommands, ListUnownedModelsReportsUnownedAndInvalidPrivateRepositories) {
  owned("acme/mine", 'a');
  const fs::path theirs = make_repo(root_, "acme/theirs", revision_of('7'), {{"w.gguf", 2048}});
  set_mtime(theirs, 1'700'000'000);
  owned("mrvn/broken", 'b');
  testing::write_text((cache::join_hub_dir(root_) / "models--plain-file").string(), "x");
  fs::create_directories(cache::join_hub_dir(root_) / "other-dir");
  // The cache's own staging directories: a link, a replacement and a copy.
  for (const std::string& suffix : std::vector<std::string>{".staging-tmp", ".staging-tmp-old", ".staging-tmp-" + revision_of('9')}) {
    make_repo(root_, "acme/mine" + suffix, revision_of('9'), {{"w.gguf", 10}});
  }
  const module::ModuleResult r = command("cmd:list_unowned_models", json::Value::object());
  ASSERT_TRUE(r) << error_of(r);
  const json::Value& models = (*r)["models"];
  // mine, the plain file, other-dir and all three staging directories are left out.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["hfRepo"], "acme/theirs");
  EXPECT_EQ(models[0]["revision"], revision_of('7'));
  EXPECT_EQ(models[0]["reason"], "unowned");
  // Seconds times 1000: 1,700,000,000 s gives 1,700,000,000,000 ms.
  EXPECT_EQ(models[0]["lastModifiedAt"], 1'700'000'000'000);
  EXPECT_EQ(models[0]["path"], (fs::canonical(root_) / "hub" / "models--acme--theirs").string());
  EXPECT_EQ(models[1]["hfRepo"], "mrvn/broken");
  EXPECT_EQ(models[1]["reason"], "private_identity_invalid");
  EXPECT_TRUE((*r)["totalGb"].is_number());
}

TEST_F(CacheCommands, ScanFindsForeignCachesButNotTheConfiguredOnes) {
  const fs::path a = dir_.path() / "a";      // a cache root
  const fs::path b = dir_.path() / "b";      // its hub named directly
  const fs::path empty = dir_.path() / "e";  // repositories without snapshots
  make_repo(a, "acme/x", revision_of('1'), {{"w.gguf", 10}});
  make_repo(a, "acme/y", revision_of('2'), {{"w.gguf", 10}});
  make_repo(b, "acme/z", revision_of('3'), {{"w.gguf", 10}});
  fs::create_directories(cache::join_hub_repo_dir(empty, "acme/q"));
  make_repo(root_, "acme/p", revision_of('4'), {{"w.gguf", 10}});
  // a appears twice, root_ is the configured cache disk, b is given by its hub, e has repositories
  // without snapshots, missing does not exist and denied is filtered out. Only a and b are
  // reported, in candidate order.
  const std::vector<CacheCandidate> candidates = {a, root_, b / "hub", a, empty, dir_.path() / "missing", dir_.path() / "denied"};
  fs::create_directories(dir_.path() / "denied" / "hub" / "models--acme--d");
  // Rejects any path whose last component is "denied".
  const HostPathAllowedFn allowed = [&](const fs::path& p) { return p.filename() != "denied"; };
  const json::Value r = scan_foreign_model_caches(dir_.file("manifest.json"), candidates, allowed);
  const json::Value& caches = r["caches"];
  ASSERT_EQ(caches.size(), 2u) << r.dump();
  EXPECT_EQ(caches[0]["path"], fs::canonical(a).string());
  EXPECT_EQ(caches[0]["repoCount"], 2);
  EXPECT_EQ(caches[0]["writable"], true);
  // The owner is the test process's effective uid, and the cache is writable by it.
  EXPECT_EQ(caches[0]["ownerUid"], ::geteuid());
  EXPECT_EQ(caches[1]["path"], fs::canonical(b).string());
  EXPECT_EQ(caches[1]["repoCount"], 1);
}

// A user's cache is read beneath itself: a link in it counts nothing,
// wherever it leads, and nothing is made or removed there.
TEST_F(CacheCommands, ScanReadsAUsersCacheBeneathItselfAndLeavesItAsItWas) {
  // A non-root uid. The lchown calls below must succeed, so the test needs the privilege to give
  // files away.
  constexpr uid_t kUser = 1001;
  // Root's own cache, readable by root only: a good repository there.
  const fs::path secret = dir_.path() / "secret";
  // A repository under a directory with mode 0700, readable by root only.
  const fs::path hidden = make_repo(secret, "root/hidden", revision_of('5'));
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  // Replaces whatever is at `at`, file or tree, with a symlink to target.
  const auto relink = [](const fs::path& target, const fs::path& at) {
    fs::remove_all(at);
    fs::create_symlink(target, at);
  };
  struct Case {
    std::string name;
    // Plants on the repository "bob/bad", which is good until then and
    // has the snapshot of root's revision too.
    std::function<void(const fs::path& bad)> plant;
  };
  // Each case plants one link on bob/bad. The scan must still count only bob/good, leave the probe
  // file as it was, and change no top-level names.
  const std::vector<Case> cases = {
      {"refs linked to /dev", [&](const fs::path& bad) { relink("/dev", bad / "refs"); }},
      {"refs linked to a root-only directory", [&](const fs::path& bad) { relink(hidden / "refs", bad / "refs"); }},
      {"the ref file linked into a root-only directory",
       [&](const fs::path& bad) { relink(hidden / "refs" / "main", bad / "refs" / "main"); }},
      {"the ref file linked to a device", [&](const fs::path& bad) { relink("/dev/null", bad / "refs" / "main"); }},
      {"the snapshot linked out",
       [&](const fs::path& bad) {
         relink(hidden / "snapshots" / revision_of('5'), bad / "snapshots" / revision_of('2'));
       }},
      {"the repository linked out", [&](const fs::path& bad) { relink(hidden, bad); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh home per case: u0, u1 and so on.
    const fs::path home = dir_.path() / "home" / ("u" + std::to_string(n++));
    const fs::path cache = home / ".cache" / "huggingface";
    make_repo(cache, "bob/good", revision_of('1'));
    const fs::path bad = make_repo(cache, "bob/bad", revision_of('2'));
    // bad also gets an empty snapshot for revision 5, so refs borrowed from hidden would name a
    // snapshot that exists.
    fs::create_directories(bad / "snapshots" / revision_of('5'));
    c.plant(bad);
    // A write-probe file with bob's content is already present, so any probing write or cleanup by
    // the scan would show up.
    const fs::path probe = cache / std::string(cache::kWriteProbeName);
    testing::write_text(probe.string(), "bob's own");
    // lchown changes the links themselves, not their targets, so root's files stay root's.
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
    }
    ASSERT_EQ(::lchown(home.c_str(), kUser, kUser), 0);
    const auto listing = [&] {
      std::set<std::string> names;
      for (const auto& entry : fs::directory_iterator(cache)) names.insert(entry.path().filename().string());
      return names;
    };
    // Top-level names before the scan, compared after it to catch anything made or removed.
    const std::set<std::string> before = listing();

    const json::Value r = scan_foreign_model_caches(
        dir_.file("manifest.json"), {CacheCandidate{cache, CacheCandidate::Links::Refused}}, nullptr);
    const json::Value& caches = r["caches"];
    ASSERT_EQ(caches.size(), 1u) << c.name << ": " << r.dump();
    EXPECT_EQ(caches[0]["path"], fs::canonical(cache).string()) << c.name;
    // bob/bad is dropped in every case; only bob/good counts.
    EXPECT_EQ(caches[0]["repoCount"], 1) << c.name;
    EXPECT_EQ(caches[0]["writable"], false) << c.name;  // bob's, not the worker's to adopt
    EXPECT_EQ(caches[0]["ownerUid"], kUser) << c.name;
    EXPECT_EQ(testing::read_text(probe.string()), "bob's own") << c.name;
    EXPECT_EQ(listing(), before) << c.name;
  }

  // A user's candidate that is itself a link counts nothing; root's and
  // the operator's places are resolved.
  const fs::path linked = dir_.path() / "home" / "linked" / ".cache" / "huggingface";
  // A user-home candidate that is a directory symlink to root's secret cache.
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(secret, linked);
  // Refused links yield no cache, while the default candidate resolves the link to secret and
  // reports it writable.
  const json::Value users = scan_foreign_model_caches(
      dir_.file("manifest.json"), {CacheCandidate{linked, CacheCandidate::Links::Refused}}, nullptr);
  EXPECT_EQ(users["caches"].size(), 0u) << users.dump();
  const json::Value roots = scan_foreign_model_caches(dir_.file("manifest.json"), {CacheCandidate{linked}}, nullptr);
  ASSERT_EQ(roots["caches"].size(), 1u) << roots.dump();
  EXPECT_EQ(roots["caches"][0]["path"], fs::canonical(secret).string());
  EXPECT_EQ(roots["caches"][0]["writable"], true);
}

TEST_F(CacheCommands, ProbeOriginOnAMountedPath) {
  // With no sharedOrigin, the probe answers configured false and nothing else.
  EXPECT_EQ(*command("cmd:probe_origin", json::Value::object()), (json::Value{{"configured", false}}));
  const fs::path origin = dir_.path() / "origin";
  write_manifest(R"(,"sharedOrigin":{"kind":"path","hostPath":")" + origin.string() + R"("})");
  const fs::path repo = make_repo(origin, "acme/o", revision_of('0'), {{"w.gguf", 10}});

  // No blobs: nothing to measure, the probe still succeeds.
  module::ModuleResult r = command("cmd:probe_origin", json::Value{{"measure", true}, {"hfRepo", "acme/o"}});
  // The repository has no blobs directory, so readMbps is null even with measure set.
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, (json::Value{{"configured", true},
                             {"ok", true},
                             {"detail", nullptr},
                             {"origin", origin.string()},
                             {"readMbps", nullptr},
                             {"repo", {{"present", true}, {"revision", revision_of('0')}}}}));

  // A 300,000-byte blob gives the measurement something to read. The requested revision e is not
  // the held one, so present is false while revision still reports the held 0.
  fs::create_directories(repo / "blobs");
  testing::write_text((repo / "blobs" / "big").string(), std::string(300000, 'b'));
  r = command("cmd:probe_origin",
              json::Value{{"measure", true}, {"hfRepo", "acme/o"}, {"revision", revision_of('e')}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_TRUE((*r)["readMbps"].is_number());
  EXPECT_EQ((*r)["repo"], (json::Value{{"present", false}, {"revision", revision_of('0')}}));
  // Without measure, readMbps is null, and an unknown repository has a null revision.
  r = command("cmd:probe_origin", json::Value{{"hfRepo", "acme/none"}});
  EXPECT_EQ((*r)["repo"], (json::Value{{"present", false}, {"revision", nullptr}}));
  EXPECT_EQ((*r)["readMbps"], nullptr);

  // With the origin directory gone the command still succeeds, but ok is false, detail holds text
  // and repo is null.
  fs::remove_all(origin);
  r = command("cmd:probe_origin", json::Value{{"measure", true}, {"hfRepo", "acme/o"}});
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ((*r)["ok"], false);
  EXPECT_TRUE((*r)["detail"].is_string());
  EXPECT_EQ((*r)["repo"], nullptr);
}

// ---- utilities ----

TEST(CacheUtilities, SnapshotAgesIdentityAndListings) {
  testing::TempDir dir;
  const fs::path snapshots = dir.path() / "snapshots";
  fs::create_directories(snapshots / "old");
  fs::create_directories(snapshots / "new");
  testing::write_text((snapshots / "file").string(), "x");
  // A negative mtime (−5 s) reports 0 ms, and 100 s reports 100,000 ms.
  set_mtime(snapshots / "old", -5);
  set_mtime(snapshots / "new", 100);
  EXPECT_EQ(modified_at_ms(snapshots / "old"), 0);
  EXPECT_EQ(modified_at_ms(snapshots / "new"), 100000);
  EXPECT_EQ(modified_at_ms(dir.path() / "missing"), 0);
  // The regular file "file" was written after the others and so is newest, yet "new" wins: only
  // directories count.
  EXPECT_EQ(latest_snapshot_dir(snapshots), snapshots / "new");
  EXPECT_EQ(latest_snapshot_dir(dir.path() / "missing"), std::nullopt);

  // The mrvn/x repository is judged invalid under its own id but not as acme/x, and stays invalid
  // once refs/main is removed.
  const fs::path repo = make_repo(dir.path() / "c", "mrvn/x", revision_of('a'));
  EXPECT_TRUE(private_identity_invalid(repo, "mrvn/x"));
  EXPECT_FALSE(private_identity_invalid(repo, "acme/x"));
  fs::remove(repo / "refs" / "main");
  EXPECT_TRUE(private_identity_invalid(repo, "mrvn/x"));

  // Only the hub directory itself qualifies, not the cache root above it or a missing path.
  EXPECT_TRUE(hub_holds_models(dir.path() / "c" / "hub"));
  EXPECT_FALSE(hub_holds_models(dir.path() / "c"));
  EXPECT_FALSE(hub_holds_models(dir.path() / "missing"));

  fs::create_directories(dir.path() / "home" / "u1");
  fs::create_directories(dir.path() / "home" / "u2");
  // The second argument caps the count: 1 gives one candidate though two homes exist. Each
  // candidate ends in a directory named huggingface.
  EXPECT_EQ(home_cache_candidates(dir.path() / "home", 1).size(), 1u);
  EXPECT_EQ(home_cache_candidates(dir.path() / "home", 64).size(), 2u);
  EXPECT_EQ(home_cache_candidates(dir.path() / "home", 64)[0].filename(), "huggingface");

  // Only an entry whose critical is boolean true counts. The string "true", false and a missing
  // key do not.
  const std::vector<json::Value> status = {json::Value{{"critical", true}, {"id", 1}}, json::Value{{"id", 2}},
                                           json::Value{{"critical", "true"}}, json::Value{{"critical", false}}};
  ASSERT_EQ(critical_status_entries(status).size(), 1u);
  EXPECT_EQ(critical_status_entries(status)[0]["id"], 1);
}

}  // namespace
}  // namespace mrvn::staging
