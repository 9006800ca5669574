/*
 * Drives StagingModule through its public surface: the command names it owns and how it refuses
 * others, payload decoding of raw command text, and the capability detail derived from the
 * manifest or the worker state. The tests also cover what `start` does for a connection: it runs a
 * hub watcher and a periodic cache status task, and it tidies the primary cache left by an earlier
 * worker. Each async test runs inside run_async with a ModuleContext whose outbound channel
 * receives announcements. A ManualClock stands in for time where intervals matter, and every test
 * aborts and joins the tasks that `start` returned.
 */
#include "modules/staging/staging_module.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>

#include "modules/cache/hub_fixture.hpp"
#include "modules/cache/layout.hpp"
#include "modules/cache/plan_publish.hpp"
#include "modules/cache/purge.hpp"
#include "modules/manifest/worker_state.hpp"
#include "lib/files.hpp"
#include "json/value.hpp"
#include "modules/model_target/target_lock.hpp"
#include "modules/staging/cache_status.hpp"
#include "modules/staging/runtime/process_supervision.hpp"
#include "modules/staging/runtime/process_workloads.hpp"
#include "runtime/task.hpp"
#include "staging_fixture.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the current digest under the store's lock; it returns an empty string when the lock yields
// nothing, which the start test treats as "no status yet".
std::string status_digest(CacheStatusStore& cache_status) {
  auto guard = cache_status.lock();
  return guard ? (**guard).digest : std::string();
}

TEST(StagingModule, ListsItsCommandsAndRefusesOthers) {
  // The expected names are compared as an ordered sequence, so the order of `commands()` is part
  // of what is checked.
  StagingModule staging(new_standalone_staging_services(std::make_shared<rt::RealClock>()));
  const std::vector<std::string_view> expected = {
      "cmd:stage_resources",      "cmd:cancel_stage_resources",    "cmd:list_stage_operations",
      "cmd:update_stage_limits",  "cmd:update_inference_pressure", "cmd:launch_recipe",
      "cmd:refresh_cache_status", "cmd:describe_model_files",      "cmd:probe_origin",
      "cmd:scan_model_caches",    "cmd:list_unowned_models",       "cmd:delete_unowned_model",
      "cmd:delete_cached_model",  "cmd:delete_cached_model_files", "cmd:delete_origin_model",
      "cmd:evict_stale",          "cmd:seed_model_to_origin",      "cmd:pull_inventory",
      "cmd:extend_stage_sources"};
  EXPECT_EQ(staging.name(), "staging");
  EXPECT_EQ(std::vector<std::string_view>(staging.commands().begin(), staging.commands().end()), expected);
  auto channel = rt::make_channel<module::WsMessage>(1);
  // A minimal shared context with only an outbound channel and the clock, enough for calls that
  // are refused.
  auto shared = std::make_shared<const module::ModuleContext>(module::ModuleContext{.outbound = channel.sender,
                                                                                    .clock = rt::process_clock()});
  struct Case {
    std::string command;
    std::string text;
  };
  // Both a listed command that this build cannot run and a command the module does not own come
  // back as Unavailable, each with its own text.
  for (const Case& c : {Case{"cmd:launch_recipe", "not available in this build"},
                        Case{"cmd:host_status", "staging owns no command cmd:host_status"}}) {
    const auto result = mrvn::test::run_async([&](asio::any_io_executor) -> asio::awaitable<module::ModuleResult> {
      // The command is copied because `handle` takes its name by value and `c` is const.
      std::string command = c.command;
      co_return co_await staging.handle(std::move(command), json::Value::object(), shared);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), module::ModuleError::Kind::Unavailable);
    EXPECT_EQ(result.error().text(), c.text);
  }
}

// A member given twice in the command's text is refused with the
// decoder's text before anything is registered.
TEST(StagingModule, PayloadMemberGivenTwiceIsRefused) {
  StagingModule staging(new_standalone_staging_services(std::make_shared<rt::RealClock>()));
  auto channel = rt::make_channel<module::WsMessage>(1);
  auto shared = std::make_shared<const module::ModuleContext>(module::ModuleContext{.outbound = channel.sender,
                                                                                    .clock = rt::process_clock()});
  // Parsing the command text keeps the duplicate member, so the refusal has to come from
  // handle_text's decoding.
  auto text = module::CommandText::parse(
      R"({"type":"cmd:update_stage_limits","payload":{"operationId":"a","operationId":"b","maxConnections":1}})");
  ASSERT_TRUE(text);
  const auto result = mrvn::test::run_async([&](asio::any_io_executor) -> asio::awaitable<module::ModuleResult> {
    co_return co_await staging.handle_text("cmd:update_stage_limits", text, shared);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), module::ModuleError::Kind::BadPayload);
  // The error is a BadPayload carrying the decoder's own wording.
  EXPECT_EQ(result.error().text(), "duplicate field `operationId`");
}

// The capability is always available; its detail tells the state of the
// primary cache directory, whether the manifest is read at every call or
// through the process's snapshot (which follows a rewrite).
TEST(StagingModule, CapabilityNamesThePrimaryCacheDirectory) {
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "through the snapshot" : "read at every call");
    testing::TempDir dir;
    const fs::path primary = dir.path() / "primary";
    testing::write_text(dir.file("manifest.json"), test::two_disk_manifest(primary, dir.path() / "ro"));
    StagingModule staging(new_standalone_staging_services(std::make_shared<rt::RealClock>()),
                          snapshot ? std::make_shared<manifest::ManifestSummaryCache>() : nullptr);
    auto channel = rt::make_channel<module::WsMessage>(1);
    module::ModuleContext ctx{.manifest_path = dir.file("manifest.json"), .outbound = channel.sender,
                              .clock = rt::process_clock()};
    // The capability stays available even while the primary directory is missing; only the detail
    // changes.
    auto capability = staging.capability(ctx);
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "primary cache dir missing: " + primary.string());
    fs::create_directories(primary);
    capability = staging.capability(ctx);
    EXPECT_TRUE(capability.available);
    EXPECT_EQ(capability.detail, "cache ready: " + primary.string());
    const fs::path moved = dir.path() / "moved";
    // The rewritten manifest points the writable disk at a directory that does not exist, and the
    // next call reports that new path.
    testing::write_text(dir.file("manifest.json"), test::two_disk_manifest(moved, dir.path() / "ro"));
    EXPECT_EQ(staging.capability(ctx).detail, "primary cache dir missing: " + moved.string());
  }
}

// Without a writable disk in the manifest the primary cache directory is
// the local models folder the worker state records; the capability follows
// a new state and its removal, read at every call or through the snapshot.
TEST(StagingModule, CapabilityFollowsTheLocalModelsFolderOfTheWorkerState) {
  mrvn::test::ScopedEnv env;
  // Both variables are unset for the test so that neither can supply the cache directory in place
  // of the worker state.
  env.unset("MRVN_CACHE_HOST_PATH");
  env.unset("HF_HOME");
  for (const bool snapshot : {false, true}) {
    SCOPED_TRACE(snapshot ? "through the snapshot" : "read at every call");
    testing::TempDir dir;
    // No manifest file is written, so the writable-disk path comes only from the worker state
    // stored beside the manifest path.
    const fs::path state = manifest::resolve_worker_state_path(dir.file("manifest.json"));
    StagingModule staging(new_standalone_staging_services(std::make_shared<rt::RealClock>()),
                          snapshot ? std::make_shared<manifest::ManifestSummaryCache>() : nullptr);
    auto channel = rt::make_channel<module::WsMessage>(1);
    module::ModuleContext ctx{.manifest_path = dir.file("manifest.json"), .outbound = channel.sender,
                              .clock = rt::process_clock()};
    // Each newly saved folder shows up in the very next call, so neither mode keeps a stale
    // folder.
    for (const char* folder : {"first", "second"}) {
      manifest::WorkerLocalState recorded;
      recorded.localModelsPath = (dir.path() / folder).string();
      ASSERT_TRUE(manifest::save_worker_state(state, recorded).has_value());
      EXPECT_EQ(staging.capability(ctx).detail, "primary cache dir missing: " + *recorded.localModelsPath);
    }
    fs::remove(state);
    // With the state removed, the detail falls back to the default cache host path constant.
    EXPECT_TRUE(staging.capability(ctx).detail.ends_with(": " + std::string(cache::kDefaultCacheHostPath)))
        << staging.capability(ctx).detail;
  }
}

// `start` runs the hub watcher and the cache status task of a connection:
// the status is stored at once and every 1800 s, an outside change of the
// primary hub is announced after 2 s of quiet, and aborting the handles
// ends both.
TEST(StagingModule, StartRunsTheHubWatcherAndTheCacheStatusTask) {
  testing::TempDir dir;
  const fs::path primary = dir.path() / "primary";
  const fs::path later = dir.path() / "later";
  fs::create_directories(primary);
  testing::write_text(dir.file("manifest.json"), test::two_disk_manifest(primary, later));
  // The ManualClock lets the 1800 s status interval and the 2 s quiet period pass without real
  // waiting.
  auto clock = std::make_shared<rt::ManualClock>();
  auto channel = rt::make_channel<module::WsMessage>(16);
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{.node_id = "node-1",
                                                                                   .manifest_path = dir.file("manifest.json"),
                                                                                   .outbound = channel.sender,
                                                                                   .executor = ex,
                                                                                   .clock = clock});
    StagingServicesPtr services = new_standalone_staging_services(clock);
    CacheStatusStore& cache_status = *services->cache_status;
    StagingModule staging(services);
    auto tasks = staging.start(ctx);
    // One task is the hub watcher and the other is the cache status loop.
    EXPECT_EQ(tasks.size(), 2u);

    // First status pass done and the watch set up: the status task sleeps.
    const fs::path hub = cache::join_hub_dir(primary);
    // A single sleeper means the status task has finished its first pass and is sleeping, and the
    // hub directory shows that the watch side has set up.
    co_await mrvn::test::eventually([&clock, &hub] { return clock->sleeper_count() == 1 && fs::exists(hub); });
    const std::string first_digest = status_digest(cache_status);
    EXPECT_FALSE(first_digest.empty());
    // The watcher's burst timer sleeps beside the status task.
    co_await test::expect_external_repository_announced(ex, primary, clock, 2, &channel.receiver);

    // The next status pass sees the second disk appear.
    fs::create_directories(later);
    // The fixture already advanced 2 s, so 1797 s more makes 1799 s since the status task slept,
    // one short of 1800, and the digest must not change yet.
    clock->advance(1797s);
    co_await mrvn::test::settle();
    EXPECT_EQ(status_digest(cache_status), first_digest);
    // The final second reaches 1800 s. The next pass sees the `later` disk, and the digest
    // changes.
    clock->advance(1s);
    co_await mrvn::test::eventually(
        [&first_digest, &cache_status] { return status_digest(cache_status) != first_digest; });

    // Aborted tasks must end with a cancelled error, not finish normally.
    for (auto& task : tasks) task.abort();
    for (auto& task : tasks) {
      auto joined = co_await task.join();
      EXPECT_TRUE(!joined && joined.error().is_cancelled());
    }
  });
}

// The start removes what removals killed with an earlier worker left in the
// primary cache, and nothing else.
TEST(StagingModule, StartRemovesLeftoversOfKilledRemovals) {
  testing::TempDir dir;
  const fs::path primary = dir.path() / "primary";
  const fs::path hub = cache::join_hub_dir(primary);
  // The kept repo has a resolved snapshot that must survive the cleanup untouched.
  const fs::path kept = cache::test::make_repo(primary, "acme/kept", cache::test::revision_of('b'), {{"w.gguf", 10}});
  // One leftover sits in the hub and one in its staging subdirectory, both in their
  // removed-directory form and both non-empty, so the cleanup must remove whole trees.
  const std::vector<fs::path> leftovers = {cache::removed_dir_path(hub / "models--acme--gone"),
                                           cache::removed_dir_path(hub / cache::kHubStagingDirName / "models--acme--gone")};
  for (const auto& leftover : leftovers) fs::create_directories(leftover / "snapshots");
  testing::write_text(dir.file("manifest.json"), test::two_disk_manifest(primary, dir.path() / "ro"));
  auto channel = rt::make_channel<module::WsMessage>(16);
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .manifest_path = dir.file("manifest.json"), .outbound = channel.sender, .executor = ex,
        .clock = rt::process_clock()});
    StagingModule staging(new_standalone_staging_services(std::make_shared<rt::RealClock>()));
    auto tasks = staging.start(ctx);
    co_await mrvn::test::eventually([&leftovers] {
      return std::none_of(leftovers.begin(), leftovers.end(), [](const fs::path& p) { return fs::exists(p); });
    });
    EXPECT_TRUE(cache::has_resolved_snapshot(kept));
    for (auto& task : tasks) task.abort();
    for (auto& task : tasks) (void)co_await task.join();
  });
}

// A model a stage published but whose marker never reached the disk (the
// pending mark still in it, no marker) gets its marker at the start; one
// a writer holds, and one whose publication never finished, are left.
TEST(StagingModule, StartMarksModelsWhoseStageLostTheirMarker) {
  testing::TempDir dir;
  const fs::path primary = dir.path() / "primary";
  const std::string revision = cache::test::revision_of('c');
  // Builds a repo with one file and an empty pending-ownership file. With `published` false,
  // refs/main is removed, which makes the publication unfinished.
  const auto pending_repo = [&](const std::string& repo_id, bool published) {
    const fs::path repo = cache::test::make_repo(primary, repo_id, revision, {{"w.gguf", 10}});
    if (!published) fs::remove(repo / "refs" / "main");
    testing::write_text(cache::make_pending_ownership_path(repo).string(), "");
    return repo;
  };
  // The names sort as a, b, z, so the unmarked repo is settled last.
  const fs::path held = pending_repo("acme/a-held", true);
  const fs::path partial = pending_repo("acme/b-partial", false);
  const fs::path unmarked = pending_repo("acme/z-unmarked", true);
  testing::write_text(dir.file("manifest.json"), test::two_disk_manifest(primary, dir.path() / "ro"));
  auto channel = rt::make_channel<module::WsMessage>(16);
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ctx = std::make_shared<const module::ModuleContext>(module::ModuleContext{
        .node_id = "node-1", .manifest_path = dir.file("manifest.json"), .outbound = channel.sender, .executor = ex,
        .clock = rt::process_clock()});
    StagingServicesPtr services = new_standalone_staging_services(std::make_shared<rt::RealClock>());
    model_target::ModelTarget target;
    target.repo_id = "acme/a-held";
    target.store = model_target::ModelTargetStore::Primary;
    // Holding the Primary writer lock for acme/a-held before start makes the recovery skip it.
    auto mutex = services->target_locks->get_model_target_lock(target);
    CO_ASSERT_TRUE(mutex.has_value());
    auto writer = model_target::try_lock_model_target(*mutex);
    CO_ASSERT_TRUE(writer.has_value());
    StagingModule staging(services);
    auto tasks = staging.start(ctx);
    // Settled in name order: the held one came first.
    co_await mrvn::test::eventually([&unmarked] { return !cache::has_pending_ownership(unmarked); });
    for (auto& task : tasks) task.abort();
    for (auto& task : tasks) (void)co_await task.join();
  });
  // The recovered marker records the repo, its revision, the node id from the context, and
  // "recovered" as its source.
  const json::Value marker = json::Value::parse(testing::read_text(cache::make_ownership_marker_path(unmarked).string()));
  EXPECT_EQ(marker["repo"], "acme/z-unmarked");
  EXPECT_EQ(marker["revision"], revision);
  EXPECT_EQ(marker["node_id"], "node-1");
  EXPECT_EQ(marker["source"], "recovered");
  // The held repo and the unfinished one keep their pending mark and gain no marker.
  for (const fs::path& left : {held, partial}) {
    EXPECT_TRUE(cache::has_pending_ownership(left)) << left;
    EXPECT_FALSE(fs::exists(cache::make_ownership_marker_path(left))) << left;
  }
}

// Under the process runtime, the start kills the engines an earlier worker
// recorded in the runtime directory's state file before it watches the hub.
TEST(StagingModule, StartReapsAnEarlierWorkersProcessEngines) {
  testing::TempDir dir;
  const fs::path primary = dir.path() / "primary";
  fs::create_directories(primary);
  testing::write_text(dir.file("manifest.json"), test::two_disk_manifest(primary, dir.path() / "ro"));
  mrvn::test::ScopedEnv env;
  // The variable selects the process engine runtime, under which start reaps recorded engines.
  env.set("MRVN_ENGINE_RUNTIME", "process");
  auto channel = rt::make_channel<module::WsMessage>(16);
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    staging::runtime::ProcessSpawnSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"1000"};
    // A long sleep serves as the engine that start must kill; its pid and start ticks are recorded
    // as an earlier worker would have recorded them.
    auto victim = staging::runtime::spawn_process_engine(spec, ex);
    CO_ASSERT_TRUE(victim.has_value());
    const pid_t pid = victim->child.pid();
    const auto ticks = staging::runtime::read_process_start_ticks(pid);
    CO_ASSERT_TRUE(ticks.has_value());
    staging::runtime::PersistedProcessState earlier;
    earlier.supervisor_pid = 1;
    earlier.supervisor_instance_token = "1:1";
    earlier.workloads = {staging::runtime::PersistedProcess{"process-" + std::to_string(pid), pid, "127.0.0.1", 8001,
                                                          "vllm", "i", {}, *ticks}};
    auto text = staging::runtime::serialize_process_state(earlier);
    CO_ASSERT_TRUE(text.has_value());
    // The state is written to the file the runtime directory uses for process workloads, which
    // start reads through ctx.runtime_dir.
    CO_ASSERT_TRUE(files::write_private_file_atomically(staging::runtime::process_workloads_file(dir.path()), *text));

    auto ctx = std::make_shared<const module::ModuleContext>(
        module::ModuleContext{.node_id = "node-1",
                              .manifest_path = dir.file("manifest.json"),
                              .runtime_dir = dir.path(),
                              .outbound = channel.sender,
                              .executor = ex, .clock = rt::process_clock()});
    StagingModule staging(new_standalone_staging_services(std::make_shared<rt::RealClock>()));
    auto tasks = staging.start(ctx);
    std::optional<int> status;
    // try_wait is polled until the child has ended, and its raw wait status is kept.
    co_await mrvn::test::eventually([&] {
      auto ended = victim->child.try_wait();
      if (ended && *ended) status = **ended;
      return status.has_value();
    });
    // The child must have died from a signal, not exited on its own, which shows that start killed
    // it.
    EXPECT_TRUE(WIFSIGNALED(*status));
    for (auto& task : tasks) task.abort();
    for (auto& task : tasks) (void)co_await task.join();
  });
}

}  // namespace
}  // namespace mrvn::staging
