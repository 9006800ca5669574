#include "modules/bandwidth/transfer_pacer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "runtime/clock_ptr.hpp"

namespace mrvn::bandwidth {

namespace {

// Longer slots than this (a huge chunk at a tiny rate) are cut to it so
// that the time line cannot overflow.
constexpr double kMaxSlotSeconds = 1e9;

rt::Duration slot_length(std::uint64_t bytes, std::uint64_t rate) {
  const double seconds = std::min(static_cast<double>(bytes) / static_cast<double>(rate), kMaxSlotSeconds);
  return std::chrono::round<rt::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

void TransferPacer::restart_at(rt::TimePoint now) {
  std::lock_guard lock(mutex_);
  next_slot_ = now;
}

rt::TimePoint TransferPacer::reserve(std::uint64_t bytes, std::uint64_t rate, rt::TimePoint now) {
  std::lock_guard lock(mutex_);
  const rt::TimePoint start = std::max(next_slot_, now);
  next_slot_ = start + slot_length(bytes, rate);
  return start;
}

TransferPacerPtr new_transfer_pacer(traffic::TrafficGatePtr gate, std::optional<std::uint64_t> limit) {
  const rt::TimePoint now = rt::now(gate->clock());
  return std::make_shared<TransferPacer>(std::move(gate), limit.value_or(0), now);
}

std::optional<std::uint64_t> pacing_rate(std::uint64_t limit, bool throttled, std::uint64_t floor) {
  if (limit > 0) return throttled ? std::min(limit, floor) : limit;
  if (throttled) return floor;
  return std::nullopt;
}

boost::asio::awaitable<void> throttle_transfer_bandwidth(TransferPacer& pacer, std::uint64_t bytes) {
  // The open gate is checked without suspending; only a closed gate makes
  // the chunk wait for a wake-up.
  traffic::GatePass pass;
  const traffic::GateVerdict verdict = pacer.gate().check();
  if (verdict.kind == traffic::GateVerdict::Kind::Wait) {
    pass = co_await pacer.gate().pass();
  } else {
    pass = {verdict.kind == traffic::GateVerdict::Kind::Throttle, verdict.floor};
  }
  const auto rate = pacing_rate(pacer.limit(), pass.throttled, pass.floor);
  if (!rate) co_return;
  const rt::ClockPtr clock = pacer.gate().clock();
  const rt::TimePoint now = rt::now(clock);
  const rt::TimePoint start = pacer.reserve(bytes, *rate, now);
  if (start > now) co_await rt::sleep_until(clock, start);
}

}  // namespace mrvn::bandwidth
