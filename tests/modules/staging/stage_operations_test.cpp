// Stage payloads, the stage operation registry and the model target locks.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "json/parse.hpp"
#include "modules/arrival/target_hold.hpp"
#include "modules/cache/cache_tables.hpp"
#include "modules/model_target/target_lock.hpp"
#include "modules/staging/operation_registry.hpp"
#include "modules/staging/payloads.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "support/async_test.hpp"

namespace mrvn::staging {
namespace {

namespace asio = boost::asio;

// Builds a TrafficGate over a new, empty route table and relay counter on the process clock, so
// each registry test starts from its own gate with no shared routing state.
traffic::TrafficGatePtr open_gate() {
  return std::make_shared<traffic::TrafficGate>(std::make_shared<gateway::EngineRouteTable>(),
                                                std::make_shared<gateway::EngineRelayCounter>(), rt::process_clock());
}

// Returns the decoder's message for `text` decoded as T, or an empty string when decoding
// succeeds; comparing against an expected message therefore also fails when the payload is wrongly
// accepted.
template <class T>
std::string decode_error(std::string_view text) {
  auto decoded = json::decode<T>(json::Value::parse(text));
  return decoded ? std::string() : decoded.error().message();
}

// A complete model member; stage_payload splices it ahead of targetStorage "primary" and
// operationId "op-1".
constexpr std::string_view kModel = R"({"hfRepo":"acme/m","source":"hf","downloadable":true})";

// `extra` is pasted just before the closing brace, so it must start with a comma:
// `,"maxConnections":0` yields `...,"operationId":"op-1","maxConnections":0}`.
std::string stage_payload(std::string_view extra) {
  return std::string(R"({"model":)") + std::string(kModel) + R"(,"targetStorage":"primary","operationId":"op-1")" +
         std::string(extra) + "}";
}

// Each case pins the exact text and the failure kind that classify_stage_transfer_error gives for
// it. For example, PeerClient with "no TLS" reads "build peer transfer client: no TLS" and
// classifies as Transfer. InvalidRequest, Cancelled and an origin copy carrying kNoKindCode
// classify as no kind at all. For all_sources_failed the aggregate kind is Transfer in these
// cases: with no attempts, with an integrity failure beside an origin failure, and with a lone
// invalid request. Origin beside a cancelled upstream gives Origin.
TEST(StageTransferErrors, TextsAndFailureKinds) {
  using K = StagingError::Kind;
  // Builds one SourceFailure. A true third argument marks an integrity-check failure, which
  // inserts " integrity check" after the source name in the aggregate text, as in "peer integrity
  // check: sha256 mismatch".
  const auto attempt = [](std::string source, StagingError e, bool integrity = false) {
    return SourceFailure{std::move(source), std::move(e), integrity};
  };
  struct Case {
    StagingError error;
    std::string text;
    std::optional<module::FailureKind> kind;
  };
  using module::FailureKind;
  const Case cases[] = {
      {StagingError::of(K::InvalidRequest, "peer model source URL is invalid"), "peer model source URL is invalid",
       std::nullopt},
      {StagingError::of(K::LocalIo, "create staging subdirectory: denied"), "create staging subdirectory: denied",
       FailureKind::Storage},
      {StagingError::of(K::PeerClient, "no TLS"), "build peer transfer client: no TLS", FailureKind::Transfer},
      {StagingError::of(K::OriginUnavailable), "shared origin is unavailable", FailureKind::Origin},
      {StagingError::of(K::TransferFailed, "source ignored the requested byte range"),
       "source ignored the requested byte range", FailureKind::Transfer},
      {StagingError::of(K::IntegrityMismatch, "sha256 mismatch"), "sha256 mismatch", FailureKind::Transfer},
      {StagingError::of(K::GrantRejected, "peer grant remained unauthorized after renewal"),
       "peer grant remained unauthorized after renewal", FailureKind::GrantRejected},
      {StagingError::of(K::Cancelled), "Model transfer cancelled by the operator", std::nullopt},
      {StagingError::of(K::HashTaskFailed, "panicked"), "hash task failed: panicked", FailureKind::TaskFailed},
      {StagingError::origin_copy(cache::TransferError::message("origin says no", FailureKind::Origin)), "origin says no",
       FailureKind::Origin},
      {StagingError::origin_copy(cache::TransferError::message("plain", cache::kNoKindCode)), "plain", std::nullopt},
      {StagingError::all_sources_failed("w.bin", {}), "all assigned sources failed for w.bin ()",
       FailureKind::Transfer},
      {StagingError::all_sources_failed(
           "w.bin", {attempt("origin", StagingError::of(K::OriginUnavailable)),
                     attempt("peer", StagingError::of(K::IntegrityMismatch, "sha256 mismatch"), true)}),
       "all assigned sources failed for w.bin (origin: shared origin is unavailable; peer integrity check: sha256 "
       "mismatch)",
       FailureKind::Transfer},
      {StagingError::all_sources_failed("w.bin", {attempt("origin", StagingError::of(K::OriginUnavailable)),
                                                  attempt("upstream", StagingError::of(K::Cancelled))}),
       "all assigned sources failed for w.bin (origin: shared origin is unavailable; upstream: Model transfer "
       "cancelled by the operator)",
       FailureKind::Origin},
      {StagingError::all_sources_failed("w.bin", {attempt("upstream", StagingError::of(K::InvalidRequest, "bad"))}),
       "all assigned sources failed for w.bin (upstream: bad)", FailureKind::Transfer},
  };
  // Attempts are joined as "source: text" with "; " inside the parentheses. The streamed text
  // labels which case failed the kind check.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(classify_stage_transfer_error(c.error), c.kind) << c.text;
  }
}

TEST(StagePayloads, StageResourcesDecodesAndRefusesMalformedMembers) {
  // maxConnections 0 is kept as 0 by the decoder rather than refused here; refusing zero limits is
  // left to check_stage_limits.
  auto ok = json::decode<StageResourcesPayload>(json::Value::parse(stage_payload(R"(,"maxConnections":0)")));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->model.hfRepo, "acme/m");
  EXPECT_EQ(ok->operationId, "op-1");
  EXPECT_EQ(ok->maxConnections, 0u);
  // An absent directDownload decodes as false.
  EXPECT_FALSE(ok->directDownload);

  struct Case {
    std::string payload;
    std::string error;
  };
  // Missing members are reported one at a time in the order model, targetStorage, operationId, so
  // `{}` names only model. targetStorage takes a lowercase string or a single-key map, and the
  // variant name is case-sensitive. An explicit null is refused for a boolean, a negative rate is
  // refused as not u64, and a non-object top level names the payload struct.
  const std::vector<Case> cases = {
      {R"({"targetStorage":"primary","operationId":"x"})", "missing field `model`"},
      {R"({})", "missing field `model`"},
      {std::string(R"({"model":)") + std::string(kModel) + R"(})", "missing field `targetStorage`"},
      {std::string(R"({"model":)") + std::string(kModel) + R"(,"targetStorage":"primary"})",
       "missing field `operationId`"},
      {std::string(R"({"model":)") + std::string(kModel) + R"(,"targetStorage":"Primary","operationId":"x"})",
       "unknown variant `Primary`, expected one of `primary`, `shared`"},
      {std::string(R"({"model":)") + std::string(kModel) + R"(,"targetStorage":7,"operationId":"x"})",
       "invalid type: integer `7`, expected string or map"},
      {std::string(R"({"model":)") + std::string(kModel) + R"(,"targetStorage":{"primary":1},"operationId":"x"})",
       "invalid type: map, expected map with a single key"},
      {stage_payload(R"(,"directDownload":null)"), "invalid type: null, expected a boolean"},
      {stage_payload(R"(,"maxBytesPerSecond":-1)"), "invalid value: integer `-1`, expected u64"},
      {"42", "invalid type: integer `42`, expected struct StageResourcesPayload"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_error<StageResourcesPayload>(c.payload), c.error) << c.payload;
  }
}

TEST(StagePayloads, StorageMapFormAndArrayForm) {
  // In map form the single key names the storage variant, and its null value is accepted.
  auto shared = json::decode<StageTargetStorage>(json::Value::parse(R"({"shared":null})"));
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, StageTargetStorage::Shared);
  // Limits also decode from a positional array in member order operationId, maxBytesPerSecond,
  // maxConnections; null in the second slot means no rate cap.
  auto array = json::decode<StageOperationLimits>(json::Value::parse(R"(["op",null,4])"));
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(array->operationId, "op");
  EXPECT_FALSE(array->maxBytesPerSecond);
  EXPECT_EQ(array->maxConnections, 4u);
  // An array with a fourth element is refused.
  EXPECT_FALSE(decode_error<StageOperationLimits>(R"(["op",null,4,5])").empty());
}

TEST(StagePayloads, ControlPayloadsAndLimitChecks) {
  EXPECT_EQ(decode_error<StageControlCommand>(R"({})"), "missing field `operationId`");
  // purge must be a real boolean even though it is optional.
  EXPECT_EQ(decode_error<StageControlCommand>(R"({"operationId":"a","targetStorage":"primary","purge":null})"),
            "invalid type: null, expected a boolean");
  // A null repoId is accepted and decodes as absent, unlike the null purge above.
  auto purge = json::decode<StageControlCommand>(
      json::Value::parse(R"({"operationId":"a","targetStorage":"shared","purge":true,"repoId":null})"));
  ASSERT_TRUE(purge);
  EXPECT_TRUE(purge->purge);
  EXPECT_FALSE(purge->repoId);

  // DescribeModelFilesPayload refuses members it does not know and lists the ones it accepts.
  EXPECT_EQ(decode_error<DescribeModelFilesPayload>(R"({"hfRepo":"a","revision":"b","x":1})"),
            "unknown field `x`, expected one of `hfRepo`, `revision`");
  // Here the missing `sources` is reported, not the unknown `x`.
  EXPECT_EQ(decode_error<ExtendStageSourcesPayload>(R"({"operationId":"a","x":1})"), "missing field `sources`");

  struct Limits {
    std::optional<std::uint64_t> bytes;
    std::uint64_t connections;
    bool refused;
  };
  // check_stage_limits returns a value only when it refuses. A zero rate or zero connections is
  // refused; no rate cap with 4 connections, or 1 and 1, passes.
  for (const Limits& l : {Limits{std::nullopt, 4, false}, Limits{0, 4, true}, Limits{10, 0, true}, Limits{1, 1, false}}) {
    const StageOperationLimits limits{"op", l.bytes, l.connections};
    EXPECT_EQ(check_stage_limits(limits).has_value(), l.refused);
  }
}

TEST(ModelTargetLocks, SameTargetSharesOneMutexOtherStoresDoNot) {
  model_target::ModelTargetLockRegistry locks;
  // Entries are keyed by repo and store together, so the same repo in Primary and Shared gets
  // separate mutexes.
  auto a = locks.get_model_target_lock({"acme/m", model_target::ModelTargetStore::Primary});
  auto b = locks.get_model_target_lock({"acme/m", model_target::ModelTargetStore::Primary});
  auto shared = locks.get_model_target_lock({"acme/m", model_target::ModelTargetStore::Shared});
  ASSERT_TRUE(a && b && shared);
  // Both handles point at one mutex object, so they exclude each other.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), shared->get());

  auto held = model_target::try_lock_model_target(*a);
  ASSERT_TRUE(held);
  EXPECT_FALSE(model_target::try_lock_model_target(*b));
  EXPECT_TRUE(model_target::try_lock_model_target(*shared));
  held->release();
  EXPECT_TRUE(model_target::try_lock_model_target(*b));

  // Once nobody holds a handle the next call prunes the entry.
  a->reset();
  b->reset();
  shared->reset();
  // The call for acme/other found no outstanding handle for either acme/m entry and dropped them
  // both, which leaves one live entry.
  auto other = locks.get_model_target_lock({"acme/other", model_target::ModelTargetStore::Primary});
  EXPECT_EQ(locks.live_entries(), 1u);

  // After poisoning, lookups return the error text instead of a mutex.
  locks.poison_for_test();
  auto refused = locks.get_model_target_lock({"acme/m", model_target::ModelTargetStore::Primary});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "model target lock registry is unavailable");
}

// A waiter cancelled while another holds the target never gets it and
// leaves the holder alone.
TEST(ModelTargetLocks, CancelledWaiterNeverHoldsTheTarget) {
  model_target::ModelTargetLockRegistry locks;
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The Primary target is held before the waiter starts, so lock_model_target has to wait.
    auto mutex = *locks.get_model_target_lock({"acme/m", model_target::ModelTargetStore::Primary});
    auto held = model_target::try_lock_model_target(mutex);
    auto waiter = rt::spawn(ex, model_target::lock_model_target(mutex), "waiter");
    // settle lets the waiter reach its wait before it is aborted; the abort cancels a blocked
    // waiter rather than one that never ran.
    co_await mrvn::test::settle();
    waiter.abort();
    // The aborted join yields an error, and the holder keeps its lock throughout.
    auto joined = co_await std::move(waiter).join();
    EXPECT_FALSE(joined);
    EXPECT_TRUE(held->owns_lock());
    held->release();
    // After the release the mutex is free, so the cancelled waiter did not take it later.
    EXPECT_TRUE(model_target::try_lock_model_target(mutex));
  });
}

TEST(StageOperationRegistry, RegistersOnceListsDefaultsAndFreesTheIdAfterwards) {
  auto registry = std::make_shared<StageOperationRegistry>(open_gate());
  const StageTarget target{"acme/m", StageTargetStorage::Primary};
  auto first = registry->register_stage_operation("op-b", target, std::nullopt, 0, {});
  ASSERT_TRUE(first);
  // The same id is refused while the first registration is still running, even with different
  // limits.
  auto again = registry->register_stage_operation("op-b", target, 5, 2, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "stage operation op-b is already running");
  auto second = registry->register_stage_operation("op", {"acme/n", StageTargetStorage::Shared}, 100, 3, {});
  ASSERT_TRUE(second);

  // The list is ordered by operation id rather than by registration: "op" sorts before "op-b"
  // although it was registered second.
  const auto list = registry->list_registered_operations();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(to_json(list[0]), json::Value::parse(R"({"operationId":"op","maxBytesPerSecond":100,"maxConnections":3,
                                                     "state":"running"})"));
  EXPECT_EQ(to_json(list[1]), json::Value::parse(R"({"operationId":"op-b","maxBytesPerSecond":null,
                                                     "maxConnections":8,"state":"running"})"));
  // stage_target_in_use yields a wrapped bool. Only the exact repo-and-store pair registered
  // counts, so acme/m in Shared is free.
  EXPECT_TRUE(*registry->stage_target_in_use(target));
  EXPECT_FALSE(*registry->stage_target_in_use({"acme/m", StageTargetStorage::Shared}));

  // A nullopt rate clears the cap, which is listed as JSON null, and the new connection count is
  // shown at once. list[0] is "op", the second registration.
  update_operation_limits(*second->operation, std::nullopt, 4);
  EXPECT_EQ(to_json(registry->list_registered_operations()[0])["maxBytesPerSecond"], json::Value());
  EXPECT_EQ(to_json(registry->list_registered_operations()[0])["maxConnections"], 4);

  // Completing the guards marks the operations Finished and removes them, which frees the id op-b
  // for a new registration.
  first->guard.complete();
  second->guard.complete();
  EXPECT_EQ(first->operation->status(), StageStatus::Finished);
  EXPECT_TRUE(registry->list_registered_operations().empty());
  EXPECT_TRUE(registry->register_stage_operation("op-b", target, std::nullopt, std::nullopt, {}));

  // Once poisoned, registration fails with an error while listing and lookup quietly return empty
  // results.
  registry->poison_for_test();
  auto refused = registry->register_stage_operation("op-c", target, std::nullopt, std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "stage operation registry is unavailable");
  EXPECT_TRUE(registry->list_registered_operations().empty());
  EXPECT_EQ(registry->find_stage_operation("op-b"), nullptr);
}

TEST(StageOperationRegistry, CancelRefusesNewTransfersAndCountsTheRunningOnes) {
  auto registry = std::make_shared<StageOperationRegistry>(open_gate());
  auto stage = registry->register_stage_operation("op", {"acme/m", StageTargetStorage::Primary}, {}, {}, {});
  ASSERT_TRUE(stage);
  auto op = stage->operation;
  // Each guard from begin_operation_transfer is counted in in_flight while it lives.
  auto running = begin_operation_transfer(op);
  ASSERT_TRUE(running);
  EXPECT_EQ(op->in_flight(), 1u);
  op->cancel();
  // After cancel, new transfers are refused with the operator-cancel text, but the running one
  // stays counted.
  auto late = begin_operation_transfer(op);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Model transfer cancelled by the operator");
  EXPECT_EQ(op->in_flight(), 1u);
  { auto ended = std::move(*running); }
  EXPECT_EQ(op->in_flight(), 0u);
  // The registration still has to be completed explicitly; cancelling does not complete it.
  stage->guard.complete();
}

TEST(StageOperationRegistry, ExtraSourcesAreAddedOncePerSource) {
  StageOperation op;
  const ModelSourceRef peer_a{PeerSource{"http://10.0.0.2:1", "g1", std::nullopt}};
  const ModelSourceRef peer_a_other_grant{PeerSource{"http://10.0.0.2:1", "g2", std::nullopt}};
  const ModelSourceRef up{UpstreamSource{"https://hub/x"}};
  const ModelSourceRef origin{OriginSource{}};
  // Five candidates add three sources. The second grant for the same peer counts as the same
  // source, and so does the repeated origin; the count returned is the number actually added.
  EXPECT_EQ(op.add_extra_sources({peer_a, peer_a_other_grant, up, origin, origin}), 3u);
  EXPECT_EQ(op.add_extra_sources({peer_a, up}), 0u);
  ASSERT_EQ(op.extra_sources().size(), 3u);
  // The first grant seen for a peer is the one kept.
  EXPECT_EQ(std::get<PeerSource>(op.extra_sources()[0].value).grant, "g1");
}

// A command dropped with an executor: cancelled, drained, then removed.
// Without one: cancelled and left registered as abandoned, target kept.
TEST(StageOperationRegistry, DroppedCommandIsCleanedUpOrAbandoned) {
  auto registry = std::make_shared<StageOperationRegistry>(open_gate());
  model_target::ModelTargetLockRegistry locks;
  const cache::CacheTablesPtr tables = std::make_shared<cache::CacheTables>(rt::process_clock());
  mrvn::test::run_async([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    StageOperationPtr op;
    std::optional<StageOperation::TransferGuard> transfer;
    {
      auto stage = registry->register_stage_operation("op", {"acme/m", StageTargetStorage::Primary}, {}, {}, ex);
      op = stage->operation;
      // The outstanding transfer guard keeps the dropped operation registered while it drains.
      transfer.emplace(std::move(*begin_operation_transfer(op)));
    }
    EXPECT_TRUE(op->is_cancelled());
    co_await mrvn::test::settle();
    EXPECT_NE(registry->find_stage_operation("op"), nullptr);  // still draining
    // Releasing the last transfer lets the cleanup on the executor finish the operation and remove
    // it.
    transfer.reset();
    co_await mrvn::test::eventually([&op] { return op->status() == StageStatus::Finished; });
    EXPECT_EQ(registry->find_stage_operation("op"), nullptr);

    // This mutex is the Primary lock for acme/n that the hold below takes, so whether it stays
    // locked shows whether the hold was kept.
    auto mutex = *locks.get_model_target_lock({"acme/n", model_target::ModelTargetStore::Primary});
    {
      // No executor is given here, so dropping the stage cannot drain the operation and leaves it
      // abandoned.
      auto stage = registry->register_stage_operation("op-2", {"acme/n", StageTargetStorage::Primary}, {}, {}, {});
      // The TargetHold bundles the held target lock with a self-write mark on acme/n in the cache
      // tables; keep_target_hold moves both into the operation.
      arrival::TargetHold hold(*model_target::try_lock_model_target(mutex),
                               cache::begin_repo_self_write(tables->self_writes, "acme/n"));
      stage->operation->keep_target_hold(std::move(hold));
      op = stage->operation;
    }
    // The abandoned operation keeps the hold, so the target lock stays taken, the listing flags it
    // as abandoned, and its id cannot be registered again.
    EXPECT_EQ(op->status(), StageStatus::Abandoned);
    EXPECT_TRUE(op->holds_target());
    EXPECT_FALSE(model_target::try_lock_model_target(mutex));
    const auto listed = registry->list_registered_operations();
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_TRUE(!listed.empty() && listed[0].abandoned);
    auto again = registry->register_stage_operation("op-2", {"acme/n", StageTargetStorage::Primary}, {}, {}, {});
    EXPECT_FALSE(again);
  });
}

}  // namespace
}  // namespace mrvn::staging
