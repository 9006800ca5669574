/*
 * Implements the runtime's clocks: the machine steady clock, a clock that stretches real time by a
 * factor, and a manual clock whose sleepers wait in a list under its core's mutex until advance
 * moves time past their deadlines. Free functions send reads and sleeps either to the process
 * clock, a RealClock made once and never freed, or to a handed ClockPtr. A null ClockPtr is
 * refused with a Panic before any coroutine is built. Relative sleeps take their deadline when the
 * coroutine starts and saturate at TimePoint::max. Interval keeps its next deadline between tick
 * calls.
 */
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/panic.hpp"
#include "runtime/detail/wait_list.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::rt {

namespace {

// Never destroyed: threads may still ask for the time while the process
// exits.
const ClockPtr& real_clock() {
  static const ClockPtr* const real = new ClockPtr(std::make_shared<RealClock>());
  return *real;
}

// `from + d`, saturated at the end of time (a "forever" timeout).
TimePoint saturating_add(TimePoint from, Duration d) {
  // The bound is checked before adding, so the sum never overflows: from = max - 5 ticks and d =
  // 10 ticks gives max. A negative d skips the check and is added as is.
  if (d > Duration::zero() && from > TimePoint::max() - d) return TimePoint::max();
  return from + d;
}

boost::asio::awaitable<void> timer_sleep_until(TimePoint deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The timer's error comes back as a value: a cancelled wait throws nothing
// (nothing is awaited after it).
boost::asio::awaitable<bool> timer_wait_until(TimePoint deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // True only when the timer expired normally; cancellation or any other error gives false.
  co_return !ec;
}

boost::asio::awaitable<bool> catching_wait(boost::asio::awaitable<void> sleep) {
  try {
    co_await std::move(sleep);
  } catch (const boost::system::system_error& e) {
    // Only cancellation becomes false; any other system error reaches the caller.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

}  // namespace

TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

boost::asio::awaitable<void> RealClock::sleep_until(TimePoint deadline) {
  return timer_sleep_until(deadline);
}

ScaledClock::ScaledClock(double factor) : factor_(factor), origin_(std::chrono::steady_clock::now()) {
  // Written as a negated comparison so that NaN is refused along with zero and negative factors.
  if (!(factor > 0.0)) throw std::invalid_argument("clock scale factor must be positive");
}

namespace {

Duration scale(Duration d, double factor) {
  const double scaled = static_cast<double>(d.count()) * factor;
  // The product is computed in double and clamped to the duration's range, so a "forever" duration
  // saturates instead of overflowing the integer cast; 30 s with factor 0.001 gives 30 ms.
  if (scaled >= static_cast<double>(Duration::max().count())) return Duration::max();
  if (scaled <= static_cast<double>(Duration::min().count())) return Duration::min();
  return Duration(static_cast<Duration::rep>(scaled));
}

TimePoint scaled_now(TimePoint origin, double factor) {
  // Real time elapsed since construction is divided by the factor: with 0.001, 1 ms of real time
  // moves now() 1 s past origin_.
  return origin + scale(std::chrono::steady_clock::now() - origin, 1.0 / factor);
}

// The real wait is computed when the sleep starts, not when it is created.
boost::asio::awaitable<void> scaled_sleep_until(TimePoint origin, double factor, TimePoint deadline) {
  // Remaining scaled time is turned back into real time; a deadline already past gives a negative
  // wait, clamped to zero so the timer fires at once.
  const Duration real = scale(deadline - scaled_now(origin, factor), factor);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  std::max(real, Duration::zero()));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

TimePoint ScaledClock::now() const { return scaled_now(origin_, factor_); }

boost::asio::awaitable<void> ScaledClock::sleep_until(TimePoint deadline) {
  return scaled_sleep_until(origin_, factor_, deadline);
}

namespace detail {
struct ManualClockCore : WaitCore {
  TimePoint now;
  WaitList<TimePoint> sleepers;
};
}  // namespace detail

namespace {

boost::asio::awaitable<void> manual_sleep(std::shared_ptr<detail::ManualClockCore> core,
                                          TimePoint deadline) {
  // Runs under the core's mutex inside suspend_on, so checking now and linking the sleeper cannot
  // interleave with advance.
  auto try_now = [raw = core.get(), deadline]() -> std::optional<std::tuple<>> {
    if (raw->now >= deadline) return std::tuple<>{};
    return std::nullopt;
  };
  // The deadline becomes the waiter's data, which advance uses to select and order due sleepers.
  auto data = [deadline] { return deadline; };
  co_await detail::suspend_on(core, &core->sleepers, try_now, data);
}

}  // namespace

ManualClock::ManualClock(TimePoint start) : core_(std::make_shared<detail::ManualClockCore>()) {
  core_->now = start;
}

// Every sleeper still linked resumes with operation_aborted, so none stays suspended on a clock
// that can no longer advance.
ManualClock::~ManualClock() { detail::abort_all(*core_, core_->sleepers); }

TimePoint ManualClock::now() const {
  std::lock_guard lock(core_->mutex);
  return core_->now;
}

boost::asio::awaitable<void> ManualClock::sleep_until(TimePoint deadline) {
  return manual_sleep(core_, deadline);
}

void ManualClock::advance(Duration d) {
  std::list<detail::WaitList<TimePoint>::WaiterPtr> due;
  {
    std::lock_guard lock(core_->mutex);
    core_->now += d;
    const TimePoint now = core_->now;
    // Due sleepers are unlinked under the lock but completed after it, since complete must not run
    // under the core's mutex.
    due = core_->sleepers.take_if([now](TimePoint deadline) { return deadline <= now; });
  }
  // take_if keeps arrival order; sorting by deadline wakes deadlines 5 and 3, linked in that
  // order, as 3 then 5. The list sort is stable, so equal deadlines keep arrival order.
  due.sort([](const auto& a, const auto& b) { return a->data < b->data; });
  for (auto& sleeper : due) sleeper->complete({});
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(core_->mutex);
  return core_->sleepers.size();
}

Clock& clock() { return *real_clock(); }

TimePoint now() { return clock().now(); }

boost::asio::awaitable<void> sleep_for(Duration d) {
  // The deadline is taken when the sleep starts.
  Clock& c = clock();
  co_await c.sleep_until(saturating_add(c.now(), d));
}

boost::asio::awaitable<void> sleep_until(TimePoint deadline) { return clock().sleep_until(deadline); }

ClockPtr process_clock() { return real_clock(); }

Clock& given_clock(const ClockPtr& clock, std::source_location where) {
  // The wrappers below call this eagerly, so a null clock throws at the call rather than when the
  // returned awaitable is first awaited.
  if (!clock) throw Panic("a required clock was given as null", where);
  return *clock;
}

bool is_real_clock(const ClockPtr& given, std::source_location where) {
  // Only a RealClock counts; a ScaledClock or ManualClock gives false.
  return dynamic_cast<RealClock*>(&given_clock(given, where)) != nullptr;
}

TimePoint now(const ClockPtr& given, std::source_location where) { return given_clock(given, where).now(); }

namespace {

boost::asio::awaitable<void> sleep_on_for(ClockPtr clock, Duration d) {
  // The deadline is taken when the sleep starts.
  co_await clock->sleep_until(saturating_add(clock->now(), d));
}

boost::asio::awaitable<void> sleep_on_until(ClockPtr clock, TimePoint deadline) {
  co_await clock->sleep_until(deadline);
}

}  // namespace

boost::asio::awaitable<void> sleep_for(ClockPtr clock, Duration d, std::source_location where) {
  given_clock(clock, where);
  // The ClockPtr moves into the coroutine frame, keeping the clock alive for the whole sleep.
  return sleep_on_for(std::move(clock), d);
}

boost::asio::awaitable<void> sleep_until(ClockPtr clock, TimePoint deadline, std::source_location where) {
  given_clock(clock, where);
  return sleep_on_until(std::move(clock), deadline);
}

namespace detail {

boost::asio::awaitable<bool> wait_for(Duration d) { return wait_for(clock(), d); }

boost::asio::awaitable<bool> wait_for(Clock& c, Duration d) {
  // The deadline is taken when the wait starts.
  const TimePoint deadline = saturating_add(c.now(), d);
  // The real clock's timer reports a cancellation as a value; other clocks
  // (tests) throw it, and it is caught here.
  if (dynamic_cast<RealClock*>(&c) != nullptr) co_return co_await timer_wait_until(deadline);
  co_return co_await catching_wait(c.sleep_until(deadline));
}

}  // namespace detail

Interval::Interval(std::shared_ptr<Clock> clock, Duration period, std::source_location where)
    : clock_(std::move(clock)), period_(period) {
  given_clock(clock_, where);
  if (period <= Duration::zero()) throw std::invalid_argument("interval period must be positive");
}

boost::asio::awaitable<void> Interval::tick() {
  Clock& c = *clock_;
  const TimePoint now = c.now();
  // The first tick records now as the schedule's start and completes without sleeping.
  if (!next_) {
    next_ = now;
    co_return;
  }
  *next_ = saturating_add(*next_, period_);
  // With period 10 and next_ moving from 100 to 110, now = 125 gives 120 <= 125, so next_ becomes
  // 125 and the missed tick is skipped; now = 115 keeps 110.
  if (saturating_add(*next_, period_) <= now) *next_ = now;
  // Completes at once when next_ has already passed.
  co_await c.sleep_until(*next_);
}

}  // namespace mrvn::rt
