/*
 * Keeps one peer transfer grant shared by several fetches and renews it through the controller. An
 * async lock serialises the renewals of each entry, and a caller whose rejected grant no longer
 * matches the current one gets the current grant without sending a request. A renewal registers a
 * reply slot under a fresh request id, emits a worker event, and waits for the reply with a
 * timeout; a granted reply replaces the entry's value.
 */
#include "modules/staging/peer/grant_refresh.hpp"

#include "module/worker_events.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::staging {

using Kind = StagingError::Kind;

std::string GrantRefreshEntry::current() const {
  // A plain mutex guards the value, because fetches read it while a renewal replaces it.
  std::lock_guard lock(mutex_);
  return current_;
}

void GrantRefreshEntry::replace(std::string grant) {
  std::lock_guard lock(mutex_);
  current_ = std::move(grant);
}

std::string next_grant_refresh_request_id(const std::string& node_id) {
  static std::atomic<std::uint64_t> counter{0};
  // The counter keeps ids unique within the process even when two renewals share the same
  // millisecond.
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  return node_id + "-grant-" + std::to_string(module::unix_time_millis()) + "-" + std::to_string(n);
}

boost::asio::awaitable<std::string> lookup_cached_transfer_grant(GrantRefreshEntryPtr entry) {
  co_return entry->current();
}

boost::asio::awaitable<std::expected<std::string, StagingError>> refresh_transfer_grant(
    GrantRefreshEntryPtr entry, std::string rejected, module::ModuleContextPtr context, GrantRefreshTablePtr table) {
  auto held = co_await entry->refresh_lock.lock();
  std::string current = entry->current();
  // Another fetch already renewed the grant while this one waited for the lock.
  if (current != rejected) co_return current;

  const std::string request_id = next_grant_refresh_request_id(context->node_id);
  std::optional<rt::Receiver<model_transfer::GrantRefreshReply>> slot;
  if (table && table->insert) slot = table->insert(request_id);
  if (!slot) co_return std::unexpected(StagingError::of(Kind::GrantRejected, "grant refresh registry is unavailable"));

  json::Value payload = json::Value::object();
  payload["requestId"] = request_id;
  payload["sourceNodeId"] = entry->source_node_id;
  payload["kind"] = entry->kind;
  if (entry->hf_repo) payload["hfRepo"] = *entry->hf_repo;
  if (entry->revision) payload["revision"] = *entry->revision;
  module::emit_worker_event(context->outbound, kGrantRefreshRequestEvent, std::move(payload));

  auto answer = co_await rt::with_timeout(context->clock, kGrantRefreshWait, slot->recv());
  if (!answer) {
    // The slot is removed only on timeout, so that a late reply finds no waiter.
    table->remove(request_id);
    co_return std::unexpected(StagingError::of(Kind::GrantRejected, "controller timed out refreshing the peer grant"));
  }
  if (!*answer) {
    co_return std::unexpected(StagingError::of(Kind::GrantRejected, "controller closed the grant refresh response"));
  }
  // A refusal from the controller carries its reason in text.
  if (!(*answer)->is_grant) co_return std::unexpected(StagingError::of(Kind::GrantRejected, (*answer)->text));
  entry->replace((*answer)->text);
  co_return (*answer)->text;
}

}  // namespace mrvn::staging
