/*
 * Runs a plan's jobs as spawned tasks, at most `limit` at a time, started in index order. Each
 * job's task leaves one Ended record (its index and any exception) in a shared Inbox and then
 * notifies it. The caller's loop starts jobs until `limit` are running, pops one record, and waits
 * on the inbox's Notify when it finds none, with a deadline when there is a tick. A failure or a
 * false from `done` aborts the running tasks and ends the loop.
 */
#include "runtime/fan_out.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/clock_ptr.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace mrvn::rt {

namespace {

struct Ended {
  std::size_t index = 0;
  std::exception_ptr failure;
};

// Where the jobs' tasks report that they ended; shared with them, so that a
// job aborted after the caller left still has somewhere to report.
struct Inbox {
  std::mutex mutex;
  std::deque<Ended> ended;
  Notify notify;

  std::optional<Ended> pop() {
    std::lock_guard lock(mutex);
    if (ended.empty()) return std::nullopt;
    Ended front = std::move(ended.front());
    ended.pop_front();
    return front;
  }
};

using Job = std::function<boost::asio::awaitable<void>(std::size_t)>;

// The exception is caught rather than let out of the task, so every job that ends, failed or not,
// leaves exactly one record.
boost::asio::awaitable<void> run_job(std::shared_ptr<const Job> job, std::size_t index, std::shared_ptr<Inbox> inbox) {
  Ended ended;
  ended.index = index;
  try {
    co_await (*job)(index);
  } catch (...) {
    ended.failure = std::current_exception();
  }
  {
    std::lock_guard lock(inbox->mutex);
    inbox->ended.push_back(std::move(ended));
  }
  // Notify keeps a permit when nobody waits, so a record pushed while the caller is busy still
  // ends its next wait.
  inbox->notify.notify_one();
}

void abort_all(std::vector<TaskHandle<void>>& running) {
  for (auto& task : running) task.abort();
}

boost::asio::awaitable<bool> run_fan_out(FanOut plan) {
  auto inbox = std::make_shared<Inbox>();
  auto job = std::make_shared<const Job>(std::move(plan.job));
  // A limit of 0 acts as 1, so jobs still start.
  const std::size_t limit = std::max<std::size_t>(plan.limit, 1);
  const auto ex = co_await boost::asio::this_coro::executor;
  // Dropping a handle aborts its task: leaving this frame, by any path,
  // aborts the jobs still running.
  std::vector<TaskHandle<void>> running;
  std::size_t next = 0;
  std::size_t active = 0;
  TimePoint next_tick = plan.tick ? rt::now(plan.clock) + plan.tick_period : TimePoint();
  while (next < plan.count || active > 0) {
    while (active < limit && next < plan.count) {
      running.push_back(spawn(ex, run_job(job, next, inbox), plan.name));
      ++next;
      ++active;
    }
    // Records are taken one per turn, and the loop waits only on an empty inbox. Several pushes
    // that share one permit therefore lose no record.
    std::optional<Ended> ended = inbox->pop();
    if (!ended) {
      if (!plan.tick) {
        co_await inbox->notify.notified();
        continue;
      }
      if (rt::now(plan.clock) >= next_tick) {
        co_await plan.tick();
        // The next deadline is measured from the tick's end: with a 5 s period and a 2 s tick,
        // ticks start 7 s apart.
        next_tick = rt::now(plan.clock) + plan.tick_period;
        continue;
      }
      (void)co_await inbox->notify.notified_until(plan.clock, next_tick);
      continue;
    }
    --active;
    if (ended->failure) {
      abort_all(running);
      // Once the remaining tasks are aborted, the job's own exception leaves the fan-out.
      std::rethrow_exception(ended->failure);
    }
    if (plan.done && !plan.done(ended->index)) {
      abort_all(running);
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<bool> fan_out(FanOut plan, std::source_location where) {
  // `fan_out` is not a coroutine, so the clock check runs at the call, before anything is awaited.
  if (plan.tick) given_clock(plan.clock, where);
  return run_fan_out(std::move(plan));
}

}  // namespace mrvn::rt
