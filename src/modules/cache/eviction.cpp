/*
 * Builds an eviction advice request, sends it to the controller as a worker event and waits for
 * the reply in a slot of the shared waiter table, keyed by a fresh request id. Ids combine the
 * node id, the current Unix milliseconds and a process-wide counter, so two requests from one
 * process never share an id. A WaiterRemoval guard removes the slot on every exit that got no
 * answer, including a timeout and the waiting coroutine being destroyed. After an answer is
 * delivered, the guard is disarmed and the reply is returned.
 */
#include "modules/cache/eviction.hpp"

#include "module/worker_events.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::cache {

namespace {

// Process-wide sequence for request ids; relaxed ordering is enough because only the uniqueness of
// each fetched value matters, not its order against other memory.
std::atomic<std::uint64_t> g_request_counter{1};

// Removes the waiter when the wait ends without an answer, also when the
// waiting task is dropped.
class WaiterRemoval {
 public:
  WaiterRemoval(EvictionAdviceWaiters& waiters, std::string id) : waiters_(waiters), id_(std::move(id)) {}
  WaiterRemoval(const WaiterRemoval&) = delete;
  WaiterRemoval& operator=(const WaiterRemoval&) = delete;
  // Runs on every exit of the owning coroutine frame, so a waiter cannot outlive a request that
  // ended by timeout, early return or cancellation.
  ~WaiterRemoval() {
    if (armed_) waiters_.remove(id_);
  }
  void disarm() { armed_ = false; }

 private:
  EvictionAdviceWaiters& waiters_;
  std::string id_;
  bool armed_ = true;
};

}  // namespace

json::Value eviction_candidate_value(const EvictionCandidate& c) {
  json::Value out = json::Value::object();
  out["hfRepo"] = c.hfRepo;
  if (c.revision) out["revision"] = *c.revision;
  out["sizeGb"] = c.sizeGb;
  out["lastUsedAt"] = c.lastUsedAt;
  out["owned"] = c.owned;
  return out;
}

json::Value eviction_advice_request_value(std::string_view request_id, std::string_view disk_id,
                                          const std::vector<EvictionCandidate>& candidates, double needed_gb) {
  json::Value out = json::Value::object();
  out["requestId"] = request_id;
  out["diskId"] = disk_id;
  out["neededGb"] = needed_gb;
  json::Value list = json::Value::array();
  for (const auto& c : candidates) list.push_back(eviction_candidate_value(c));
  out["candidates"] = std::move(list);
  return out;
}

std::string next_eviction_request_id(std::string_view node_id) {
  // Example: node id "n1", clock 5000 ms and counter 7 give "n1-5000-7"; the counter alone keeps
  // ids apart when two requests fall in the same millisecond.
  const std::uint64_t counter = g_request_counter.fetch_add(1, std::memory_order_relaxed);
  return std::string(node_id) + "-" + std::to_string(module::unix_time_millis()) + "-" + std::to_string(counter);
}

boost::asio::awaitable<std::vector<EvictionAllowedModel>> request_eviction_advice(
    EvictionAdviceWaiters& waiters, module::ModuleContextPtr ctx, std::string disk_id, std::vector<EvictionCandidate> candidates, double needed_gb,
    rt::Duration limit) {
  const std::string request_id = next_eviction_request_id(ctx->node_id);
  // The slot is registered before the event is sent, so an answer that arrives quickly already
  // finds its waiter; with no slot the request is not sent at all and the result is empty.
  auto slot = waiters.insert(request_id);
  if (!slot) co_return std::vector<EvictionAllowedModel>{};
  // Armed from here on: every later co_return without an answer, and destruction of the suspended
  // coroutine, removes the waiter again.
  WaiterRemoval removal(waiters, request_id);

  module::emit_worker_event(ctx->outbound, kEvictionAdviceRequestEvent,
                            eviction_advice_request_value(request_id, disk_id, candidates, needed_gb));

  std::optional<std::vector<EvictionAllowedModel>> answer;
  const rt::TimePoint start = rt::now(ctx->clock);
  // If start plus limit would pass the largest TimePoint, no deadline can be formed, so the wait
  // runs without a timeout; e.g. a limit of Duration::max() always takes this branch.
  const bool unbounded = limit > rt::TimePoint::max() - start;
  if (unbounded) {
    answer = co_await slot->recv();
  } else if (auto received = co_await rt::with_timeout(ctx->clock, limit, slot->recv())) {
    answer = std::move(*received);
  }
  // No answer means a timeout, or a receive that ended with no value; the guard then removes the
  // waiter and the caller gets an empty list, meaning nothing may be evicted.
  if (!answer) co_return std::vector<EvictionAllowedModel>{};
  removal.disarm();  // the dispatcher removed the entry when it delivered
  co_return std::move(*answer);
}

}  // namespace mrvn::cache
