// Idle kept-alive connections from the engine relay to the engines, handed
// to later relayed requests for the same engine address so that a request
// does not pay a new connection. A connection goes back only after a whole
// answer that allowed keep-alive; one the engine closed while idle is
// noticed when it is taken and dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gateway/gateway_stream.hpp"

namespace mrvn::gateway {

/// Whether an idle engine connection is still open: one with bytes to read
/// or at its end was closed by the engine (or broke the protocol). One
/// system call.
bool engine_connection_open(EngineSocket& stream);

class EngineConnectionPool {
 public:
  /// Idle connections kept per engine address; more are closed.
  static constexpr std::size_t kMaxIdlePerEngine = 64;
  /// An idle connection older than this is closed instead of reused.
  static constexpr std::chrono::seconds kMaxIdleTime{30};

  /// The most recently returned connection to `host`:`port`, or null. With
  /// `check_open` one the engine closed while idle is dropped (a system call
  /// each); without, the caller finds a closed one when it reads.
  std::unique_ptr<EngineSocket> take(const std::string& host, std::uint16_t port,
                                                 bool check_open = true);
  /// Keeps `stream` for a later request to the same address.
  void put(const std::string& host, std::uint16_t port, std::unique_ptr<EngineSocket> stream);
  /// Idle connections held now (all engines).
  std::size_t idle_count() const;

 private:
  struct Idle {
    std::unique_ptr<EngineSocket> stream;
    std::chrono::steady_clock::time_point since;
  };
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, std::vector<Idle>> idle_;
};

using EngineConnectionPoolPtr = std::shared_ptr<EngineConnectionPool>;

}  // namespace mrvn::gateway
