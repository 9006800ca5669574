// Time for the whole worker: the one source of "now" and of sleeps, so that
// tests can drive time by hand or scale it (a 900 s wait in milliseconds).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <source_location>

#include <boost/asio/awaitable.hpp>

namespace mrvn::rt {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

/// A monotonic clock and its sleeps.
class Clock {
 public:
  virtual ~Clock() = default;

  /// The current time of this clock.
  virtual TimePoint now() const = 0;

  /// Completes once `now() >= deadline` (at once when it already is).
  /// Throws operation_aborted when cancelled. The returned awaitable does
  /// not refer to this object.
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) = 0;
};

/// The steady clock of the machine (the default process clock).
class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  [[nodiscard]] boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;
};

/// Real time with every duration multiplied by `factor`: with 0.001 a
/// 30 s sleep takes 30 ms and `now()` advances 1000 times faster.
class ScaledClock final : public Clock {
 public:
  /// `factor` must be positive (std::invalid_argument otherwise).
  explicit ScaledClock(double factor);
  TimePoint now() const override;
  [[nodiscard]] boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;

 private:
  double factor_;
  TimePoint origin_;
};

namespace detail {
struct ManualClockCore;
}  // namespace detail

/// A clock that moves only when told to (unit tests). Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = std::chrono::steady_clock::now());
  /// Sleepers still waiting resume with operation_aborted.
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  TimePoint now() const override;
  [[nodiscard]] boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;

  /// Moves time forward by `d` and wakes the sleepers that are then due,
  /// earliest deadline first.
  void advance(Duration d);

  /// How many sleepers wait (tests wait for a sleep to start before
  /// advancing).
  std::size_t sleeper_count() const;

 private:
  std::shared_ptr<detail::ManualClockCore> core_;
};

/// The process clock: the machine's steady clock. Code outside the runtime
/// reads and sleeps on the clock it is handed instead.
Clock& clock();

/// `clock().now()`.
TimePoint now();

/// Sleeps for `d` on the process clock. Throws operation_aborted when
/// cancelled.
[[nodiscard]] boost::asio::awaitable<void> sleep_for(Duration d);

/// Sleeps until `deadline` on the process clock. Throws operation_aborted
/// when cancelled.
[[nodiscard]] boost::asio::awaitable<void> sleep_until(TimePoint deadline);

/// Periodic ticks on the clock it is given.
class Interval {
 public:
  /// Ticks on `clock` (a null one is refused with a Panic naming `where`).
  /// `period` must be positive (std::invalid_argument otherwise).
  Interval(std::shared_ptr<Clock> clock, Duration period,
           std::source_location where = std::source_location::current());

  /// The first call completes at once; each later call completes one
  /// period after the previous tick. A tick that is late by a whole period
  /// or more restarts the schedule from now (missed ticks are skipped, not
  /// burst). The Interval must outlive the wait. Throws operation_aborted
  /// when cancelled.
  [[nodiscard]] boost::asio::awaitable<void> tick();

  Duration period() const { return period_; }

 private:
  std::shared_ptr<Clock> clock_;
  Duration period_;
  std::optional<TimePoint> next_;
};

}  // namespace mrvn::rt
