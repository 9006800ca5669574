/*
 * Tests the self-update module's capability report and its handover commands. The capability
 * detail combines whether a signing key is set, the state of the update marker and the engine
 * runtime. The command tests run drain, abort, abort-finalize and status against a handover record
 * kept in MRVN_RUNTIME_DIR. In the SelfupdateCommands fixture, SetUp clears the handover variables
 * so the worker is a replacement only after as_replacement. record() builds a gen-1 record, put()
 * and stored() write and read it, and run() sends one command through the module's handle and
 * returns its reply or error as a string. Events the module sends land in the fixture's channel,
 * where a test can read them.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "handover/handover_env.hpp"
#include "handover/process_identity.hpp"
#include "handover/store/handover_store.hpp"
#include "module/ws_message.hpp"
#include "modules/selfupdate/selfupdate_module.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "handover/rollback/update_marker.hpp"
#include "support/module_command.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"

namespace mrvn::selfupdate {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using handover::HandoverServices;
using handover::UpdateMarker;
using handover::update_marker_path;
using handover::write_update_marker;

// Passed as the module's public key; the cases only check how its presence shows up in the
// capability.
const std::string kKey = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";

// Each call builds a fresh module on standalone services. It folds availability into the string,
// so each case compares a single value.
std::string capability_of(const SelfupdateModuleOptions& options) {
  const auto module = new_selfupdate_module(handover::new_standalone_handover_services(), options);
  const auto c = module->capability(*test::module_context());
  EXPECT_EQ(c.name, "selfupdate");
  return std::string(c.available ? "available: " : "unavailable: ") + c.detail;
}

TEST(SelfupdateCapability, TellsKeyAndUpdateState) {
  test::ScopedEnv env;
  // Unsetting the runtime variable keeps the runtime check out of the cases; it is set to
  // "process" only for the last check.
  env.unset("MRVN_ENGINE_RUNTIME");
  testing::TempDir dir;
  const fs::path marker = update_marker_path(dir.path());
  struct Case {
    std::optional<std::string> key;
    std::optional<UpdateMarker> marker;
    std::string shown;
  };
  // The cases show that with no key the marker is not reported. A fresh marker adds "update
  // pending confirmation" and a stable one adds nothing. A rolled_back marker replaces the key
  // note with its reason, even when the reason is empty, and a crash_loop marker appends its
  // reason after the key note.
  const Case cases[] = {
      {std::nullopt, UpdateMarker{.state = "fresh", .version = "v", .updated_at_ms = 1},
       "unavailable: not configured (no MRVN_UPDATE_PUBKEY embedded)"},
      {kKey, std::nullopt, "available: signing key present"},
      {kKey, UpdateMarker{.state = "fresh", .version = "v", .updated_at_ms = 1},
       "available: signing key present; update pending confirmation"},
      {kKey, UpdateMarker{.state = "stable", .version = "v", .updated_at_ms = 1}, "available: signing key present"},
      {kKey,
       UpdateMarker{.state = "rolled_back",
                    .version = "v",
                    .updated_at_ms = 1,
                    .rolled_back = true,
                    .rollback_reason = "3 restarts within 120s of update to \"v\""},
       "available: rolled back after crash loop: 3 restarts within 120s of update to \"v\""},
      {kKey, UpdateMarker{.state = "rolled_back", .version = "v", .updated_at_ms = 1},
       "available: rolled back after crash loop: "},
      {kKey,
       UpdateMarker{.state = "crash_loop",
                    .version = "v",
                    .updated_at_ms = 1,
                    .crash_loop_reason = "3 restarts within 120s of update to \"v\"; nothing restored: no .bak to "
                                         "restore"},
       "available: signing key present; crash loop after update, not rolled back: 3 restarts within 120s of update "
       "to \"v\"; nothing restored: no .bak to restore"},
  };
  for (const Case& c : cases) {
    // Removing the marker before each case keeps one case's marker from leaking into the next; a
    // case without a marker leaves none.
    fs::remove(marker);
    if (c.marker) {
      ASSERT_TRUE(write_update_marker(marker, *c.marker).has_value());
    }
    EXPECT_EQ(capability_of({.public_key = c.key, .marker_path = marker}), c.shown);
  }
  env.set("MRVN_ENGINE_RUNTIME", "process");
  EXPECT_EQ(capability_of({.public_key = kKey, .marker_path = marker}),
            "unavailable: self-update unavailable in immutable process runtime");
}

class SelfupdateCommands : public ::testing::Test {
 protected:
  // With INVOCATION_ID and NOTIFY_SOCKET unset, the status reports that the worker is not
  // supervised by systemd. With the handover variables cleared, the worker is not a replacement.
  void SetUp() override {
    env_.set("MRVN_RUNTIME_DIR", dir_.path().string());
    env_.unset("INVOCATION_ID");
    env_.unset("NOTIFY_SOCKET");
    env_.unset("MRVN_HANDOVER_GENERATION");
    env_.unset("MRVN_HANDOVER_TOKEN");
    env_.unset("MRVN_HANDOVER_GATEWAY_PORT");
    env_.unset("MRVN_HANDOVER_OLD_PID");
  }

  // The generation, token and port match what record() writes, so the module sees this process as
  // the replacement named in the record.
  void as_replacement(std::uint32_t old_pid) {
    env_.set("MRVN_HANDOVER_GENERATION", "gen-1");
    env_.set("MRVN_HANDOVER_TOKEN", "tok-1");
    env_.set("MRVN_HANDOVER_GATEWAY_PORT", "8302");
    env_.set("MRVN_HANDOVER_OLD_PID", std::to_string(old_pid));
  }

  fs::path record_path() const { return dir_.path() / handover::kHandoverRecordFile; }

  // old_start_ticks is read from the live process when possible and falls back to 1. The token and
  // digest are given distinct values so the status test can check that neither is shown.
  handover::HandoverRecord record(handover::HandoverState state, std::uint32_t old_pid) const {
    handover::HandoverRecord r;
    r.generation = "gen-1";
    r.token = "tok-1";
    r.expected_artifact_sha256 = "secret-digest";
    r.old_pid = old_pid;
    r.old_start_ticks = handover::read_process_start_ticks(old_pid).value_or(1);
    r.gateway_port = 8302;
    r.old_gateway_port = 8300;
    r.created_at_ms = 1000;
    r.expires_at_ms = 601000;
    r.state = state;
    return r;
  }
  void put(const handover::HandoverRecord& r) { ASSERT_TRUE(handover::persist_handover_record(record_path(), r)); }
  handover::HandoverRecord stored() const {
    auto r = handover::read_handover_record(record_path());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : handover::HandoverRecord{};
  }

  // Each call builds a new context with node id "node" and the fixture's channel sender. The reply
  // is turned into its JSON dump or its error text, so tests compare plain strings.
  std::string run(const std::string& command, const json::Value& payload) {
    const auto reply = test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<module::ModuleResult> {
      auto ctx = std::make_shared<const module::ModuleContext>(
          module::ModuleContext{"node", {}, {}, {}, {}, channel_.sender, std::make_shared<rt::Notify>(), ex,
                                rt::process_clock()});
      std::string type = command;
      json::Value body = payload;
      auto op = module_->handle(std::move(type), std::move(body), std::move(ctx));
      co_return co_await std::move(op);
    });
    return reply ? reply->dump() : reply.error().to_string();
  }

  test::ScopedEnv env_;
  testing::TempDir dir_;
  HandoverServices services_ = handover::new_standalone_handover_services();
  // The marker path does not exist, so no update marker state affects the command tests.
  module::WorkerModulePtr module_ =
      new_selfupdate_module(services_, {.public_key = kKey, .marker_path = "/nonexistent/m.json", .systemd = {}});
  // Holds up to eight outgoing messages; abort-finalize puts its completion event here.
  rt::Channel<module::WsMessage> channel_ = rt::make_channel<module::WsMessage>(8);
};

// The generation must be a string: a missing field, a number and an array payload are all
// rejected. An empty string passes the payload check and fails at the replacement check. A command
// the module does not own is reported as unavailable.
TEST_F(SelfupdateCommands, PayloadsNeedAGeneration) {
  struct Case {
    std::string command;
    json::Value payload;
    std::string error;
  };
  const Case cases[] = {
      {"cmd:handover_drain", json::Value::object(), "bad payload: handover command requires generation"},
      {"cmd:handover_abort", json::Value{{"generation", 5}}, "bad payload: handover command requires generation"},
      {"cmd:handover_abort_finalize", json::Value::array(), "bad payload: handover command requires generation"},
      {"cmd:handover_drain", json::Value{{"generation", ""}}, "this worker is not a handover replacement"},
      {"cmd:handover_abort", json::Value{{"generation", "g"}}, "this worker is not a handover replacement"},
      {"cmd:other", json::Value{{"generation", "g"}}, "capability unavailable: selfupdate owns no command cmd:other"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.command, c.payload), c.error) << c.command;
}

// Before any record exists, "handover" is null. After one try_admit, localActiveStreams is 1 from
// the live stream counter, while the record's activeStreams keeps its stored 2.
TEST_F(SelfupdateCommands, StatusShowsTheRecordWithoutItsSecrets) {
  EXPECT_EQ(run("cmd:handover_status", json::Value::object()),
            R"({"handover":null,"systemdHandover":{"required":false,"ready":true,"detail":"worker is not supervised )"
            R"(by systemd; MainPID transfer is not required"},"localActiveStreams":0,"ownsKernelLock":false})");
  auto r = record(handover::HandoverState::Draining, 4242);
  r.replacement_pid = 4343;
  r.replacement_start_ticks = 7;
  r.active_streams = 2;
  put(r);
  ASSERT_TRUE(services_.streams->try_admit());
  const std::string shown = run("cmd:handover_status", json::Value::object());
  EXPECT_NE(shown.find(R"({"handover":{"generation":"gen-1","state":"draining","oldPid":4242,"replacementPid":4343,)"
                       R"("oldGatewayPort":8300,"gatewayPort":8302,"activeStreams":2,"systemdBarrierFailures":0,)"
                       R"("createdAtMs":1000},)"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(R"("localActiveStreams":1,"ownsKernelLock":false})"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("tok-1"), std::string::npos);
  EXPECT_EQ(shown.find("secret-digest"), std::string::npos);
}

// A drain for another generation is refused. A drain for gen-1 from ReplacementReady moves the
// record to DrainAuthorized and stores this process as the replacement; repeating the drain still
// succeeds. An abort is refused from Committing without setting the abort flag, and accepted from
// Draining, which sets it.
TEST_F(SelfupdateCommands, ReplacementAuthorisesTheDrainAndRecordsAnAbort) {
  as_replacement(4242);
  put(record(handover::HandoverState::ReplacementReady, 4242));
  EXPECT_EQ(run("cmd:handover_drain", json::Value{{"generation", "gen-2"}}), "handover generation mismatch");
  EXPECT_EQ(run("cmd:handover_drain", json::Value{{"generation", "gen-1"}}), R"({"ok":true,"generation":"gen-1"})");
  EXPECT_EQ(stored().state, handover::HandoverState::DrainAuthorized);
  EXPECT_EQ(stored().replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(run("cmd:handover_drain", json::Value{{"generation", "gen-1"}}), R"({"ok":true,"generation":"gen-1"})");

  put(record(handover::HandoverState::Committing, 4242));
  EXPECT_EQ(run("cmd:handover_abort", json::Value{{"generation", "gen-1"}}),
            "handover state committing cannot transition to abort_requested");
  EXPECT_FALSE(services_.flags->replacement_aborted());
  put(record(handover::HandoverState::Draining, 4242));
  EXPECT_EQ(run("cmd:handover_abort", json::Value{{"generation", "gen-1"}}),
            R"({"ok":true,"generation":"gen-1","oldResuming":true})");
  EXPECT_EQ(stored().state, handover::HandoverState::AbortRequested);
  EXPECT_TRUE(services_.flags->replacement_aborted());
  // The replacement cannot finalise: it is not the old generation.
  EXPECT_EQ(run("cmd:handover_abort_finalize", json::Value{{"generation", "gen-1"}}),
            "handover abort does not belong to this old generation");
}

// The record starts as Claimed, and a second thread moves it to ReplacementReady after 150 ms. The
// drain waits for that change and then succeeds.
TEST_F(SelfupdateCommands, ADrainRightAfterTheRegistrationWaitsForItsReadiness) {
  as_replacement(4242);
  // The registration's own move to replacement_ready lands while the drain
  // waits.
  put(record(handover::HandoverState::Claimed, 4242));
  std::thread registration([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    put(record(handover::HandoverState::ReplacementReady, 4242));
  });
  EXPECT_EQ(run("cmd:handover_drain", json::Value{{"generation", "gen-1"}}), R"({"ok":true,"generation":"gen-1"})");
  registration.join();
  EXPECT_EQ(stored().state, handover::HandoverState::DrainAuthorized);

  // A record that stays claimed is refused once the wait is over.
  module_ = new_selfupdate_module(services_, {.public_key = kKey,
                                              .marker_path = "/nonexistent/m.json",
                                              .systemd = {},
                                              .readiness_limit = std::chrono::milliseconds(200)});
  put(record(handover::HandoverState::Claimed, 4242));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("cmd:handover_drain", json::Value{{"generation", "gen-1"}}),
            "handover state claimed cannot transition to drain_authorized");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(stored().state, handover::HandoverState::Claimed);
  // Another generation's claimed record is no reason to wait.
  auto foreign = record(handover::HandoverState::Claimed, 4242);
  foreign.generation = "gen-9";
  put(foreign);
  EXPECT_EQ(run("cmd:handover_drain", json::Value{{"generation", "gen-1"}}),
            "handover record no longer belongs to this replacement");
}

TEST_F(SelfupdateCommands, OldGenerationFinalisesTheAbort) {
  // The record's old_pid is this process, and no replacement variables are set, so the worker acts
  // as the old generation.
  const auto self = static_cast<std::uint32_t>(::getpid());
  auto r = record(handover::HandoverState::OldResumed, self);
  r.systemd_barrier_failures = 2;
  put(r);
  // A claim file is written so the test can check that finalising removes it too.
  testing::write_text((dir_.path() / handover::kHandoverClaimFile).string(), "1\n");
  EXPECT_EQ(run("cmd:handover_abort_finalize", json::Value{{"generation", "gen-2"}}),
            "handover abort does not belong to this old generation");
  // No replacement known: the record goes aborted and is removed at once.
  EXPECT_EQ(run("cmd:handover_abort_finalize", json::Value{{"generation", "gen-1"}}),
            R"({"ok":true,"generation":"gen-1"})");
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_FALSE(fs::exists(dir_.path() / handover::kHandoverClaimFile));
  // try_recv does not wait, so the completion event must already be queued when run() returns.
  // systemdBarrierFailures in the event is the record's value, 2.
  auto event = channel_.receiver.try_recv();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "worker:handover_complete");
  EXPECT_EQ(module::payload_of(*event).dump(),
            R"({"nodeId":"node","generation":"gen-1","aborted":true,"systemdBarrierFailures":2})");
  // A repeat of the same generation needs no record any more.
  EXPECT_EQ(run("cmd:handover_abort_finalize", json::Value{{"generation", "gen-1"}}),
            R"({"ok":true,"generation":"gen-1"})");
}

// Last: the completed takeover is process-wide and never undone.
TEST_F(SelfupdateCommands, ZAbortAfterTheTakeoverIsRefused) {
  as_replacement(4242);
  put(record(handover::HandoverState::Complete, 4242));
  // Sets the process-wide completion flag; with it set, an abort is refused and the Complete
  // record stays as it was.
  handover::set_replacement_handover_completed();
  EXPECT_EQ(run("cmd:handover_abort", json::Value{{"generation", "gen-1"}}),
            "handover already committed and cannot be aborted");
  EXPECT_EQ(stored().state, handover::HandoverState::Complete);
}

}  // namespace
}  // namespace mrvn::selfupdate
