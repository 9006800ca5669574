// Renewal of a transfer grant that a peer rejected: one request to the
// controller per entry at a time (later callers see the renewed grant),
// answered through the controller link's reply table within 15 s.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/model_transfer/transfer_grant.hpp"
#include "modules/staging/operation.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/channel.hpp"

namespace mrvn::staging {

inline constexpr std::string_view kGrantRefreshRequestEvent = "worker:transfer_grant_refresh_request";
inline constexpr rt::Duration kGrantRefreshWait = std::chrono::seconds(15);

/// One grant and what renews it. Shared by the fetches that use it.
class GrantRefreshEntry {
 public:
  GrantRefreshEntry(std::string source_node_id, std::string kind, std::optional<std::string> hf_repo,
                    std::optional<std::string> revision, std::string grant)
      : source_node_id(std::move(source_node_id)),
        kind(std::move(kind)),
        hf_repo(std::move(hf_repo)),
        revision(std::move(revision)),
        current_(std::move(grant)) {}

  const std::string source_node_id;
  /// "models" or "registry".
  const std::string kind;
  const std::optional<std::string> hf_repo;
  const std::optional<std::string> revision;

  std::string current() const;
  void replace(std::string grant);
  /// Serialises the renewals of this entry.
  rt::AsyncMutex refresh_lock;

 private:
  mutable std::mutex mutex_;
  std::string current_;  // guarded by mutex_
};

using GrantRefreshEntryPtr = std::shared_ptr<GrantRefreshEntry>;

/// Plan grant text -> its entry, for one staging command.
using PeerGrantCache = std::map<std::string, GrantRefreshEntryPtr>;

/// The controller link's table of waiting renewals (request id -> slot).
struct GrantRefreshTable {
  /// A fresh slot under the id (replacing an older one); none when the
  /// table is unusable (poisoned).
  std::function<std::optional<rt::Receiver<model_transfer::GrantRefreshReply>>(const std::string&)> insert;
  std::function<void(const std::string&)> remove;
};

using GrantRefreshTablePtr = std::shared_ptr<const GrantRefreshTable>;

/// "{node id}-grant-{unix ms}-{n}", n counting the renewals of the process.
std::string next_grant_refresh_request_id(const std::string& node_id);

[[nodiscard]] boost::asio::awaitable<std::string> lookup_cached_transfer_grant(GrantRefreshEntryPtr entry);

/// The grant to use next, or GrantRejected with the reason.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, StagingError>> refresh_transfer_grant(
    GrantRefreshEntryPtr entry, std::string rejected, module::ModuleContextPtr context, GrantRefreshTablePtr table);

}  // namespace mrvn::staging
