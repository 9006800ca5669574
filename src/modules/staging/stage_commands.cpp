/*
 * Handles the stage command and its control commands. A stage first decodes and checks its
 * payload, then takes the model target's lock, registers the operation and waits for the target
 * hold. It then runs the model stage, an inventory refresh and an optional engine image stage,
 * raced against the operation's cancel. A cancel finds the operation, stops it and waits until it
 * has stopped. When a purge is asked, it then locks the target again and removes the leftovers on
 * the blocking pool. The list, limit, extra-source and pressure commands run synchronously against
 * the operation registry or the traffic gate and reply with what they applied.
 */
#include "modules/staging/stage_commands.hpp"

#include <random>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "docker/docker_reference.hpp"
#include "module/worker_events.hpp"
#include "modules/cache/purge.hpp"
#include "modules/arrival/target_hold.hpp"
#include "modules/cache/watch.hpp"
#include "modules/staging/inventory.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::staging {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using module::ModuleError;
using module::ModuleResult;

namespace {

using StepResult = std::expected<void, ModuleError>;

constexpr std::string_view kSharedPurgeNeedsPath = "shared purge requires a writable mounted-path origin on this node";

// Returns one random bit. The engine is thread_local, so each thread seeds its own once from
// random_device and no locking is needed.
bool coin() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return (engine() & 1U) != 0;
}

template <class T>
json::Result<T> decode_payload(const json::Value& payload) {
  return json::decode<T>(payload);
}

// The steps run in order: model stage, inventory refresh, then engine image. A model stage failure
// returns before the refresh, and a missing service is reported as unavailable in this build.
asio::awaitable<StepResult> stage_body(StagingServicesPtr services, StageResourcesPayload payload,
                                       StageOperationPtr op, module::ModuleContextPtr ctx) {
  if (!services->stage_model) co_return std::unexpected(ModuleError::unavailable(std::string(module::kNotInThisBuild)));
  StageModelRequest request{ctx, payload, op};
  StepResult staged = co_await services->stage_model(request);
  if (!staged) co_return staged;

  cache::InventoryScanInput input = cache::inventory_input_from_disks(cache_disks_from_manifest_file(ctx->manifest_path));
  co_await refresh_model_inventory(std::move(input), services->cache);

  // A payload without an engine is done once the model is staged and the inventory refreshed.
  if (!payload.engine) co_return StepResult{};
  if (!services->stage_engine_image) {
    co_return std::unexpected(ModuleError::unavailable(std::string(module::kNotInThisBuild)));
  }
  StageEngine engine = *payload.engine;
  std::string operation_id = payload.operationId;
  co_return co_await services->stage_engine_image(ctx, std::move(engine), std::move(operation_id));
}

/// The body, or the cancellation text when a cancel came first (the body
/// is then dropped where it stands).
asio::awaitable<StepResult> body_unless_cancelled(StagingServicesPtr services, StageResourcesPayload payload,
                                                  StageOperationPtr op, module::ModuleContextPtr ctx) {
  const auto cancelled = [] { return StepResult(std::unexpected(ModuleError::failed(std::string(kStageCancelledText)))); };
  // An operation cancelled before this point never starts the body.
  if (op->is_cancelled()) co_return cancelled();
  // The order of the operands of || is picked at random on each call. The operator finishes with
  // whichever operand completes first and cancels the other, and the variant's index tells which
  // one won. That is why the index tested is 0 in this branch and 1 in the other.
  if (coin()) {
    auto won = co_await (stage_body(services, std::move(payload), op, ctx) || op->wait_cancelled());
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return cancelled();
  }
  auto won = co_await (op->wait_cancelled() || stage_body(services, std::move(payload), op, ctx));
  if (won.index() == 1) co_return std::move(std::get<1>(won));
  co_return cancelled();
}

// Bundles what the purge needs so that the whole thing moves, by value, into the blocking pool
// task.
struct PurgeArgs {
  std::filesystem::path root;
  std::string repo_id;
  cache::SelfWriteRegistryPtr self_writes;
};

// Runs on the blocking pool. The guard factory lets the purge register its removals in the
// self-write registry as the worker's own writes.
std::expected<cache::PurgeOutcome, std::string> purge_on_pool(PurgeArgs args) {
  return cache::purge_repo_leftovers(args.root, args.repo_id, cache::repo_self_write_guard_factory(args.self_writes));
}

}  // namespace

asio::awaitable<ModuleResult> run_stage_resources(StagingServicesPtr services, json::Value payload,
                                                  module::ModuleContextPtr ctx) {
  auto decoded = decode_payload<StageResourcesPayload>(payload);
  if (!decoded) co_return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
  StageResourcesPayload request = std::move(*decoded);
  // An engine image the Docker client would refuse is refused before the
  // model is staged for it.
  if (request.engine) {
    if (auto checked = docker::check_image_reference(request.engine->dockerImage); !checked) {
      co_return std::unexpected(ModuleError::failed(checked.error().to_string()));
    }
  }
  StageTarget target{request.model.hfRepo, request.targetStorage};

  // The lock is taken before registration, so two stages of the same model target cannot both
  // register.
  auto lock = arrival::target_lock(*services->target_locks, to_model_target(target));
  if (!lock) co_return std::unexpected(std::move(lock.error()).error());

  // The registration also yields the guard, which must be completed on every path from here on.
  auto registered = services->operations->register_stage_operation(
      request.operationId, target, request.maxBytesPerSecond, request.maxConnections, ctx->executor);
  if (!registered) co_return std::unexpected(ModuleError::failed(registered.error()));
  StageOperationPtr op = registered->operation;
  StageCommandGuard guard = std::move(registered->guard);
  const std::string operation_id = request.operationId;

  // Held, with the model's writes registered as the worker's own, until
  // the operation ends; only a cancel that comes first refuses it.
  auto hold = co_await arrival::hold_target(std::move(*lock), target.repo_id, services->cache->self_writes, op);
  // The only way to fail here is a cancel that came first. The guard is still completed and the
  // activity cleared before the cancel text is returned.
  if (!hold) {
    guard.complete();
    arrival::emit_activity_cleared(*ctx, operation_id);
    co_return std::unexpected(ModuleError::failed(std::string(kStageCancelledText)));
  }
  // The hold moves into the operation so that it lasts as long as the operation does, not only as
  // long as this frame.
  op->keep_target_hold(std::move(*hold));

  StepResult result = co_await body_unless_cancelled(services, std::move(request), op, ctx);
  // After a cancel, the winning side may already have returned while other work of the operation
  // still runs. Waiting for idle makes the guard complete only after that work has stopped.
  if (op->is_cancelled()) co_await op->wait_idle();
  guard.complete();
  arrival::emit_activity_cleared(*ctx, operation_id);
  if (!result) co_return std::unexpected(std::move(result.error()));
  json::Value reply = json::Value::object();
  reply["staged"] = true;
  co_return reply;
}

asio::awaitable<ModuleResult> run_cancel_stage_resources(StagingServicesPtr services, json::Value payload,
                                                         module::ModuleContextPtr ctx) {
  auto decoded = decode_payload<StageControlCommand>(payload);
  if (!decoded) co_return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
  StageControlCommand request = std::move(*decoded);

  // found stays false when no operation with this id is running. The purge below still goes ahead
  // for a target with no live stage.
  bool found = false;
  if (StageOperationPtr op = services->operations->find_stage_operation(request.operationId)) {
    op->cancel();
    // An operation that is not confirmed stopped keeps its target retained, and no purge is tried.
    if (co_await op->wait_stopped() == StageStatus::Abandoned) {
      co_return std::unexpected(ModuleError::failed("Staging stop not confirmed for " + request.operationId +
                                                    "; the target remains retained"));
    }
    found = true;
  }
  // Both leading flags are passed as true on every reply path here; only found and the cleanup
  // state vary.
  if (!request.purge) co_return serialize_cancel_reply(true, true, found, CancelCleanup::NotRequested);
  // A purge without a repository id is a payload error, even after an operation was cancelled.
  if (!request.repoId) co_return std::unexpected(ModuleError::bad_payload(std::string(kPurgeNeedsRepoId)));

  const StageTarget target{*request.repoId, request.targetStorage};
  auto mutex = services->target_locks->get_model_target_lock(to_model_target(target));
  if (!mutex) co_return std::unexpected(ModuleError::failed(mutex.error()));
  // The lock attempt does not wait. A target held by someone else, or still in use by a registered
  // stage, yields a Blocked cleanup rather than an error.
  std::optional<model_target::ModelTargetHold> hold = model_target::try_lock_model_target(*mutex);
  if (!hold) co_return serialize_cancel_reply(true, true, found, CancelCleanup::Blocked);
  auto in_use = services->operations->stage_target_in_use(target);
  if (!in_use) co_return std::unexpected(ModuleError::failed(in_use.error()));
  if (*in_use) co_return serialize_cancel_reply(true, true, found, CancelCleanup::Blocked);

  const cache::ResolvedCacheDisks disks = cache_disks_from_manifest_file(ctx->manifest_path);
  PurgeArgs args{{}, *request.repoId, services->cache->self_writes};
  // A primary target purges under the primary disk. A shared target needs a path-type origin; an
  // NFS origin or no origin is refused.
  if (request.targetStorage == StageTargetStorage::Primary) {
    args.root = disks.primary_disk.host_path;
  } else {
    const auto* path = disks.shared_origin ? std::get_if<manifest::SharedOrigin::Path>(&disks.shared_origin->value)
                                           : nullptr;
    if (path == nullptr) co_return std::unexpected(ModuleError::failed(std::string(kSharedPurgeNeedsPath)));
    args.root = path->hostPath;
  }

  // The empty error is only a starting value. It is always overwritten by the offloaded result or
  // left behind by the catch.
  std::expected<cache::PurgeOutcome, std::string> purged = std::unexpected(std::string());
  std::string panic;
  // An exception thrown inside the pool task surfaces here and is reported as a "panicked"
  // failure, not thrown on to the caller.
  try {
    purged = co_await rt::offload(purge_on_pool, std::move(args));
  } catch (const std::exception& e) {
    panic = e.what();
  }
  if (!panic.empty()) co_return std::unexpected(ModuleError::failed("purge task panicked: " + panic));
  if (!purged) co_return std::unexpected(ModuleError::failed(purged.error()));
  CancelCleanup cleanup = CancelCleanup::Absent;
  // The inventory is rescanned only when something was removed. Otherwise the cleanup is Absent.
  if (purged->staging_removed || purged->repo_removed) {
    cache::InventoryScanInput input = cache::inventory_input_from_disks(disks);
    co_await refresh_model_inventory(std::move(input), services->cache);
    cleanup = CancelCleanup::Purged;
  }
  // The hold is released only after the inventory refresh, so the rescan sees the target with no
  // new stage started on it.
  hold->release();
  co_return serialize_cancel_reply(true, true, found, cleanup);
}

// Each registered operation's summary is put in the reply in the order the registry lists them.
ModuleResult list_stage_operations(StagingServices& services) {
  json::Value list = json::Value::array();
  for (const auto& summary : services.operations->list_registered_operations()) list.push_back(to_json(summary));
  json::Value reply = json::Value::object();
  reply["operations"] = std::move(list);
  return reply;
}

ModuleResult update_stage_limits(StagingServices& services, const json::Value& payload) {
  auto decoded = decode_payload<StageOperationLimits>(payload);
  if (!decoded) return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
  // The limits are validated before any operation is looked up, so an invalid value is refused
  // even when no operation matches.
  if (auto refused = check_stage_limits(*decoded)) return std::unexpected(ModuleError::bad_payload(std::string(*refused)));
  bool updated = false;
  // With no matching operation, updated is false but the requested limits are still echoed back.
  if (StageOperationPtr op = services.operations->find_stage_operation(decoded->operationId)) {
    update_operation_limits(*op, decoded->maxBytesPerSecond, decoded->maxConnections);
    updated = true;
  }
  json::Value reply = json::Value::object();
  reply["operationId"] = decoded->operationId;
  // A missing byte limit is sent as JSON null.
  reply["maxBytesPerSecond"] = decoded->maxBytesPerSecond ? json::Value(*decoded->maxBytesPerSecond) : json::Value();
  reply["maxConnections"] = decoded->maxConnections;
  reply["updated"] = updated;
  return reply;
}

ModuleResult extend_stage_sources(StagingServices& services, const json::Value& payload) {
  auto decoded = decode_payload<ExtendStageSourcesPayload>(payload);
  if (!decoded) return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
  std::size_t added = 0;
  if (StageOperationPtr op = services.operations->find_stage_operation(decoded->operationId)) {
    // added is whatever count add_extra_sources returns, and 0 when no operation matches.
    added = op->add_extra_sources(std::move(decoded->sources));
  }
  json::Value reply = json::Value::object();
  reply["operationId"] = decoded->operationId;
  reply["added"] = added;
  return reply;
}

ModuleResult update_inference_pressure(StagingServices& services, const json::Value& payload) {
  auto decoded = decode_payload<traffic::InferencePressure>(payload);
  if (!decoded) return std::unexpected(ModuleError::bad_payload(decoded.error().message()));
  services.traffic_gate->set_inference_pressure(*decoded);
  // The floor is read back from the gate after the new pressure is applied, so the reply shows the
  // gate's resulting state.
  const std::uint64_t floor = services.traffic_gate->read().floor;
  json::Value reply = json::Value::object();
  reply["active"] = decoded->active;
  // A floor of 0 gives mode "strict" and a null floor. A floor of 1048576 gives "throttled" with
  // that number.
  reply["mode"] = floor > 0 ? "throttled" : "strict";
  reply["floorBytesPerSecond"] = floor > 0 ? json::Value(floor) : json::Value();
  return reply;
}

}  // namespace mrvn::staging
