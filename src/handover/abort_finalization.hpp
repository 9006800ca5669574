// What the two generations report to the controller after the drive: the
// replacement's barrier-failure metric and completed takeover, and the old
// generation's finalisation of an operator abort.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "handover/process_identity.hpp"
#include "module/worker_module.hpp"
#include "runtime/clock.hpp"

namespace mrvn::handover {

/// "worker:handover_complete" {nodeId, generation, aborted (only when
/// given), systemdBarrierFailures}; dropped when the channel is full.
void emit_handover_complete(const module::ModuleContext& ctx, const std::string& generation,
                            std::optional<bool> aborted, std::uint64_t barrier_failures);

/// Every 100 ms of `ctx`'s clock: sends "worker:handover_metric" when the
/// record's barrier failure count rose above the last one reported; once
/// the takeover has completed sends one "worker:handover_complete" and
/// ends.
boost::asio::awaitable<void> emit_handover_metric(std::string generation, module::ModuleContextPtr ctx);

inline constexpr std::chrono::seconds kAbortFinalizationLimit{300};
inline constexpr std::chrono::milliseconds kAbortFinalizationPoll{250};

/// Waits (up to `limit` of `ctx`'s clock) for the aborted replacement to
/// exit, then, under the state lock in `runtime_dir`, moves the record of
/// `generation` to aborted and removes it, and reports "worker:handover_complete" with
/// aborted true. Failures are logged ("could not clean the finalized
/// worker handover abort").
boost::asio::awaitable<void> finalize_handover_abort(std::filesystem::path runtime_dir, std::string generation,
                                                     std::optional<ProcessIdentity> replacement,
                                                     module::ModuleContextPtr ctx, std::uint64_t barrier_failures,
                                                     rt::Duration limit = kAbortFinalizationLimit);

}  // namespace mrvn::handover
