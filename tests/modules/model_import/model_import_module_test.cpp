// The model_import module through its `handle`: dispatch, payload errors,
// capability, an import joined and cancelled, and the shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "json/write.hpp"
#include "modules/manifest/manifest_summary_cache.hpp"
#include "module/ws_message.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::model_import {
namespace {

namespace asio = boost::asio;

// The tables the composition root hands the module, made for one test.
ModelImportServices module_services(ImportEngineFn engine = {}) {
  // Each call builds fresh lock, cache and manifest tables, so no state is shared between tests.
  // The engine is passed through unchanged, and the tests that leave it empty drive the module's
  // built-in engine.
  ModelImportServices services;
  services.target_locks = std::make_shared<model_target::ModelTargetLockRegistry>();
  services.cache = std::make_shared<cache::CacheTables>(rt::process_clock());
  services.manifest = std::make_shared<manifest::ManifestSummaryCache>();
  services.engine = std::move(engine);
  return services;
}

// One hub repository with one unit that may be copied.
ProbeModelFolderResponse one_repository_preflight() {
  // The unit id is 64 'a' characters and the revision 40 'c' characters. import_payload selects
  // the same 64-character id, so its selection matches this unit.
  const std::string unit_id(64, 'a');
  const std::string revision(40, 'c');
  ProbeModes modes;
  modes.copy.available = true;
  // Only copy is marked available here. Link has no availability set and carries a reason instead.
  modes.link.reason = "Link needs the primary cache's filesystem.";
  ProbeModelFolderResponse expected;
  expected.kind = ModelFolderKind::HubRepository;
  expected.canonicalPath = "/srv/models";
  expected.repoCount = 1;
  expected.totalBytes = 30;
  // The repository lists the unit's id, so repositories and units describe the same 30 bytes.
  // totalBytes and repoCount agree with this single entry.
  expected.repositories.push_back(ProbeRepository{"acme/tiny", revision, 30, ".", {unit_id}, true, modes});
  ProbeImportUnit unit;
  unit.kind = ImportUnitKind::Repository;
  unit.id = unit_id;
  unit.label = "acme/tiny";
  unit.size_bytes = 30;
  unit.modes = modes;
  unit.hf_repo = "acme/tiny";
  unit.revision = revision;
  expected.units.push_back(unit);
  expected.modes = modes;
  return expected;
}

// Serializes the preflight with write_probe_response, so `expected` has the shape a probe reply
// would have. The operation id is spliced in as raw text, so passing "" yields "operationId":"",
// which the module must reject.
std::string import_payload(const std::string& operation_id) {
  const ProbeModelFolderResponse expected = one_repository_preflight();
  const std::string preflight = *json::write_compact(*write_probe_response(expected));
  return R"({"operationId":")" + operation_id + R"(","path":"/srv/models","mode":"copy","expected":)" + preflight +
         R"(,"selectedUnitIds":[")" + std::string(64, 'a') + R"("]})";
}

// Runs until the operation is cancelled.
struct StoppableEngine {
  // Counts how many times the engine body has started. Tests poll it to know an import is in
  // flight, and to check that a joined request started no second run.
  std::atomic<int> runs{0};
  ImportEngineFn fn() {
    // The lambda captures this, so the engine must outlive every import it starts. The tests keep
    // it on the coroutine frame until all imports are joined. The context argument is ignored.
    return [this](ImportOperationPtr op, module::ModuleContextPtr) { return body(this, std::move(op)); };
  }
  static asio::awaitable<ImportResult<ImportReport>> body(StoppableEngine* self, ImportOperationPtr op) {
    ++self->runs;
    // Suspends until the operation is cancelled, by cmd:cancel_model_import or by shutdown, and
    // only then reports the cancelled error. This engine never ends any other way.
    co_await wait_import_cancelled(op);
    co_return std::unexpected(ImportError::cancelled());
  }
};

struct Fixture {
  // The channel buffers up to 64 messages, so updates the module sends can be read afterwards with
  // try_recv. The node id is "node". The manifest path defaults to a file that does not exist.
  explicit Fixture(asio::any_io_executor ex, ImportEngineFn engine = {},
                   std::filesystem::path manifest_path = "/nonexistent/manifest.json")
      : channel(rt::make_channel<module::WsMessage>(64)),
        ctx(std::make_shared<const module::ModuleContext>(module::ModuleContext{
            "node", {}, manifest_path, {}, {}, channel.sender, std::make_shared<rt::Notify>(), ex,
            rt::process_clock()})),
        module(new_model_import_module(module_services(std::move(engine)))) {}
  // Members are initialized in declaration order, so the channel must come before ctx, which
  // copies its sender, and the module is built last.
  rt::Channel<module::WsMessage> channel;
  module::ModuleContextPtr ctx;
  module::WorkerModulePtr module;

  // Parses the payload text into JSON, then spawns the handle call on the context's executor, so
  // several commands can be in flight at once. join() yields the task's outcome.
  rt::TaskHandle<module::ModuleResult> command(std::string type, std::string payload) {
    return rt::spawn(ctx->executor, run(module, std::move(type), json::Value::parse(payload), ctx), "command");
  }
  // Takes its arguments by value so they live in the coroutine frame for the whole handle call,
  // not on the caller's stack.
  static asio::awaitable<module::ModuleResult> run(module::WorkerModulePtr m, std::string type, json::Value payload,
                                                   module::ModuleContextPtr ctx) {
    co_return co_await m->handle(std::move(type), std::move(payload), std::move(ctx));
  }
};

// Flattens the two error layers into one string. A failed task gives "task: " plus its error, a
// module error gives its text, and a success gives the compact JSON reply ("?" if writing fails).
std::string wire_text(const rt::TaskHandle<module::ModuleResult>::Result& joined) {
  if (!joined) return "task: " + joined.error().to_string();
  return *joined ? json::write_compact(**joined).value_or("?") : joined->error().to_string();
}

TEST(ModelImportModule, NameCommandsAndCapability) {
  auto module = new_model_import_module(module_services());
  EXPECT_EQ(module->name(), "model_import");
  const std::vector<std::string_view> commands(module->commands().begin(), module->commands().end());
  // The lists are compared in order, so this pins the sequence the module reports as well as the
  // set of commands.
  EXPECT_EQ(commands, (std::vector<std::string_view>{"cmd:probe_model_folder", "cmd:import_model_folder",
                                                     "cmd:delete_model_folder_units", "cmd:cancel_model_import"}));
  module::ModuleContext ctx{"node", {}, {}, {}, {}, rt::make_channel<module::WsMessage>(1).sender, nullptr, {},
                            rt::process_clock()};
  test::ScopedEnv env;
  // With MRVN_ENGINE_RUNTIME unset, the capability is available. Setting it to "process" makes it
  // unavailable, with a detail that says why.
  env.unset("MRVN_ENGINE_RUNTIME");
  auto docker = module->capability(ctx);
  EXPECT_EQ(docker.name, "model_import");
  EXPECT_TRUE(docker.available);
  EXPECT_EQ(docker.detail, "local model-folder import available");
  env.set("MRVN_ENGINE_RUNTIME", "process");
  auto process = module->capability(ctx);
  EXPECT_FALSE(process.available);
  EXPECT_EQ(process.detail, "local model import unavailable in process runtime");
}

TEST(ModelImportModule, UnownedCommandsAndPayloadsThatDoNotRead) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Fixture f(ex);
    struct Case {
      const char* type;
      std::string payload;
      std::string starts_with;
    };
    // Covers an unowned command, an unknown member, missing members, a blank two-space id and a
    // 129-character id. The last two both fail the 1-to-128 rule, as does an empty id in a full
    // import payload.
    const std::vector<Case> cases = {
        {"cmd:stage_resources", "{}", "capability unavailable: model_import owns no command cmd:stage_resources"},
        {"cmd:probe_model_folder", R"({"path":"/srv","extra":1})", "bad payload: "},
        {"cmd:import_model_folder", R"({"operationId":"op"})", "bad payload: "},
        {"cmd:delete_model_folder_units", R"({"path":"/srv"})", "bad payload: "},
        {"cmd:cancel_model_import", R"({"operationId":"op","x":true})", "bad payload: "},
        {"cmd:cancel_model_import", R"({"operationId":"  "})", "bad payload: operationId must contain 1 to 128 characters"},
        {"cmd:cancel_model_import", R"({"operationId":")" + std::string(129, 'x') + R"("})",
         "bad payload: operationId must contain 1 to 128 characters"},
        {"cmd:import_model_folder", import_payload(""), "bad payload: operationId must contain 1 to 128 characters"},
    };
    for (const Case& c : cases) {
      auto task = f.command(c.type, c.payload);
      const std::string text = wire_text(co_await task.join());
      EXPECT_TRUE(text.starts_with(c.starts_with)) << c.type << " " << c.payload << " -> " << text;
      // Each case checks only a prefix. This also makes sure every answer says more than the bare
      // "bad payload: " text.
      EXPECT_GT(text.size(), std::string("bad payload: ").size()) << text;
    }
  });
}

TEST(ModelImportModule, AnImportIsJoinedCancelledAndAnsweredWithItsOutcome) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StoppableEngine engine;
    Fixture f(ex, engine.fn());
    auto first = f.command("cmd:import_model_folder", import_payload("op-1"));
    // The later requests are sent only after the engine has started, so they find op-1 already
    // active.
    auto started = [&engine] { return engine.runs.load() == 1; };
    co_await test::eventually(started);
    // A repeat of op-1 joins the running import, while op-2 is refused at once because op-1
    // already holds the node.
    auto joined = f.command("cmd:import_model_folder", import_payload("op-1"));
    auto other = f.command("cmd:import_model_folder", import_payload("op-2"));
    EXPECT_EQ(wire_text(co_await other.join()), "model import operation op-1 is already active on this node");

    // Cancelling an id that is not running is not an error: it answers stopped:false.
    auto unknown = f.command("cmd:cancel_model_import", R"({"operationId":"op-9"})");
    EXPECT_EQ(wire_text(co_await unknown.join()), R"({"operationId":"op-9","stopped":false})");
    auto cancel = f.command("cmd:cancel_model_import", R"({"operationId":"op-1"})");
    EXPECT_EQ(wire_text(co_await cancel.join()), R"({"operationId":"op-1","stopped":true})");
    // The original request and the joined one get the same cancelled outcome, and runs stays at 1.
    EXPECT_EQ(wire_text(co_await first.join()), "Model folder import cancelled by the operator");
    EXPECT_EQ(wire_text(co_await joined.join()), "Model folder import cancelled by the operator");
    EXPECT_EQ(engine.runs.load(), 1);
  });
}

TEST(ModelImportModule, ShutdownWaitsForTheRunningImport) {
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    StoppableEngine engine;
    Fixture f(ex, engine.fn());
    auto import = f.command("cmd:import_model_folder", import_payload("op-1"));
    auto started = [&engine] { return engine.runs.load() == 1; };
    co_await test::eventually(started);
    // Since the engine only ends on cancellation, shutdown returning here shows it cancelled the
    // import and waited for it.
    co_await f.module->on_shutdown();
    // The import had ended when the shutdown returned: its activity was
    // cleared before its outcome was stored.
    auto cleared = f.channel.receiver.try_recv();
    // If the module sent no message, the check stops the test coroutine here.
    CO_ASSERT_TRUE(cleared.has_value());
    // The activity is cleared with activity:null, tagged with the context's node id and the
    // operation id.
    EXPECT_EQ(module::payload_of(*cleared), json::Value::parse(R"({"nodeId":"node","operationId":"op-1","activity":null})"));
    EXPECT_EQ(wire_text(co_await import.join()), "Model folder import cancelled by the operator");
  });
}

TEST(ModelImportModule, AProbeWithoutAManifestAnswersThePreflight) {
  testing::TempDir dir;
  test::ScopedEnv env;
  // The primary cache root is a temp folder with a hub directory. HF_HOME is unset, so only
  // MRVN_CACHE_HOST_PATH names a cache here.
  env.set("MRVN_CACHE_HOST_PATH", (dir.path() / "primary").string());
  env.unset("HF_HOME");
  std::filesystem::create_directories(dir.path() / "primary" / "hub");
  // A folder holding one five-byte safetensors file. It is expected to probe as raw weights with
  // totalBytes 5, and its name "Tiny Model" gives the suggested slug "tiny-model".
  const std::filesystem::path raw = dir.path() / "Tiny Model";
  std::filesystem::create_directories(raw);
  testing::write_text((raw / "model.safetensors").string(), "12345");
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The manifest path points at a missing file, so the probe must answer without a manifest.
    Fixture f(ex, {}, dir.path() / "missing" / "manifest.json");
    auto probe = f.command("cmd:probe_model_folder", R"({"path":")" + raw.string() + R"("})");
    const auto joined = co_await probe.join();
    CO_ASSERT_TRUE(joined && *joined);
    const json::Value& reply = **joined;
    std::vector<std::string> keys;
    // Keys are collected in reply order, so the check pins the member order of the wire reply as
    // well as the member names.
    for (const auto& [key, value] : reply.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "canonicalPath", "repoCount", "totalBytes", "sourceOwnership",
                                              "suggestedSlug", "repositories", "units", "modes"}));
    EXPECT_EQ(reply["kind"], "raw_weights");
    EXPECT_EQ(reply["suggestedSlug"], "tiny-model");
    EXPECT_EQ(reply["totalBytes"], 5u);
    EXPECT_TRUE(reply["modes"]["copy"]["reason"].is_null());

    // A relative path is refused as a bad payload.
    auto relative = f.command("cmd:probe_model_folder", R"({"path":"models/x"})");
    EXPECT_EQ(wire_text(co_await relative.join()), "bad payload: path must be absolute");
  });
}

TEST(ModelImportModule, TheBuiltInEngineRefusesAVanishedSourceAndADeletionChecksItsRequest) {
  testing::TempDir dir;
  test::ScopedEnv env;
  env.set("MRVN_CACHE_HOST_PATH", (dir.path() / "primary").string());
  env.unset("HF_HOME");
  // Nothing exists under /srv/models, so the built-in engine finds the preflight's source gone.
  test::run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Fixture f(ex);
    auto import = f.command("cmd:import_model_folder", import_payload("op-1"));
    EXPECT_EQ(wire_text(co_await import.join()), "model import source no longer exists");
    // A default-constructed preflight is used, and its canonical path differs from the "/srv" sent
    // as path.
    ProbeModelFolderResponse expected;
    const std::string preflight = *json::write_compact(*write_probe_response(expected));
    auto deletion = f.command("cmd:delete_model_folder_units",
                              R"({"path":"/srv","expected":)" + preflight + R"(,"selectedUnitIds":[]})");
    EXPECT_EQ(wire_text(co_await deletion.join()),
              "bad payload: path must equal the canonical path returned by the cleanup probe");
  });
}

// The answers are compared as a set because either deletion may finish first.
std::set<std::string> set_of(const std::string& a, const std::string& b) { return {a, b}; }

TEST(ModelImportModule, TwoDeletionsOfOneFolderRunOneAfterTheOther) {
  testing::TempDir dir;
  test::ScopedEnv env;
  env.set("MRVN_CACHE_HOST_PATH", (dir.path() / "primary").string());
  env.unset("HF_HOME");
  std::filesystem::create_directories(dir.path() / "primary" / "hub");
  const std::filesystem::path raw = dir.path() / "raw";
  // The nested sub/config.json makes the folder a tree rather than a single file.
  std::filesystem::create_directories(raw / "sub");
  testing::write_text((raw / "model.safetensors").string(), "12345");
  testing::write_text((raw / "sub" / "config.json").string(), "{}");
  test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Fixture f(ex, {}, dir.path() / "missing" / "manifest.json");
    auto probe = f.command("cmd:probe_model_folder", R"({"path":")" + raw.string() + R"("})");
    const auto probed = co_await probe.join();
    CO_ASSERT_TRUE(probed && *probed);
    const json::Value& expected = **probed;
    // The request reuses the probe reply verbatim as `expected`, selects its first unit, and sets
    // path to the probe's canonicalPath.
    const std::string id = expected["units"][0]["id"].get<std::string>();
    const std::string payload = R"({"path":)" + *json::write_compact(expected["canonicalPath"]) +
                                R"(,"expected":)" + *json::write_compact(expected) + R"(,"selectedUnitIds":[")" + id +
                                R"("]})";
    // Both deletions are spawned before either is joined, so they target the same folder at once.
    // One reports the unit deleted and the other finds it already absent.
    auto first = f.command("cmd:delete_model_folder_units", payload);
    auto second = f.command("cmd:delete_model_folder_units", payload);
    const std::string first_answer = wire_text(co_await first.join());
    const std::string second_answer = wire_text(co_await second.join());
    const std::string deleted = R"({"deletedUnitIds":[")" + id + R"("],"alreadyAbsentUnitIds":[]})";
    const std::string absent = R"({"deletedUnitIds":[],"alreadyAbsentUnitIds":[")" + id + R"("]})";
    EXPECT_EQ(set_of(first_answer, second_answer), set_of(deleted, absent));
    // The whole raw folder is gone afterwards, its subfolder included.
    EXPECT_FALSE(std::filesystem::exists(raw));
  });
}

}  // namespace
}  // namespace mrvn::model_import
