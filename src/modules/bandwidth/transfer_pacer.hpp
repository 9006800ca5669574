// Bandwidth pacing of one stage operation (or seed): every chunk of every
// transfer of the operation first passes the traffic gate, then takes a
// slot of bytes / rate seconds on the operation's time line and waits only
// for the start of its slot.
//
// Cost per chunk: with the gate open and no operation limit a call is one
// gate check and one atomic load of the limit; it takes no lock and reads
// no clock. Only a chunk that has a rate reads the clock and takes the
// pacer's lock (for the slot reservation, never across a wait).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "modules/traffic/traffic_gate.hpp"
#include "runtime/clock.hpp"

namespace mrvn::bandwidth {

/// The pacing state shared by all transfers of one operation. Thread-safe.
class TransferPacer {
 public:
  /// `limit` in bytes per second (0: no limit); the first slot starts at
  /// `now`. Every chunk first passes `gate` (the process's traffic gate).
  TransferPacer(traffic::TrafficGatePtr gate, std::uint64_t limit, rt::TimePoint now)
      : gate_(std::move(gate)), limit_(limit), next_slot_(now) {}
  TransferPacer(const TransferPacer&) = delete;
  TransferPacer& operator=(const TransferPacer&) = delete;

  /// The operation's limit in bytes per second; 0 means none.
  std::uint64_t limit() const noexcept { return limit_.load(std::memory_order_relaxed); }
  /// Changes the limit in place; it applies from the next chunk.
  void set_limit(std::uint64_t bytes_per_second) noexcept {
    limit_.store(bytes_per_second, std::memory_order_relaxed);
  }

  /// Drops any pacing debt: the next slot starts at `now`.
  void restart_at(rt::TimePoint now);

  /// Reserves the slot of a `bytes` chunk at `rate` (> 0) bytes per second
  /// and gives its start: the later of the next free instant and `now`.
  rt::TimePoint reserve(std::uint64_t bytes, std::uint64_t rate, rt::TimePoint now);

  traffic::TrafficGate& gate() const noexcept { return *gate_; }

 private:
  traffic::TrafficGatePtr gate_;
  std::atomic<std::uint64_t> limit_;
  std::mutex mutex_;
  rt::TimePoint next_slot_;  // guarded by mutex_
};

using TransferPacerPtr = std::shared_ptr<TransferPacer>;

/// A pacer behind `gate` with `limit` bytes per second (none or 0: no limit)
/// whose next slot is now.
TransferPacerPtr new_transfer_pacer(traffic::TrafficGatePtr gate, std::optional<std::uint64_t> limit = std::nullopt);

/// The rate for a chunk: the operation's limit, the gate's floor when the
/// gate throttles, the smaller of the two when both apply; none without
/// either.
std::optional<std::uint64_t> pacing_rate(std::uint64_t limit, bool throttled, std::uint64_t floor);

/// Waits at the traffic gate, then paces a chunk of `bytes` at the
/// operation's rate. Call it before writing the chunk; concurrent transfers
/// of one pacer share its rate. Never fails; throws operation_aborted when
/// cancelled. `pacer` must outlive the call.
[[nodiscard]] boost::asio::awaitable<void> throttle_transfer_bandwidth(TransferPacer& pacer, std::uint64_t bytes);

}  // namespace mrvn::bandwidth
