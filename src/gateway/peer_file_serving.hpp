// Serving model files of this node's cache to LAN peers under transfer
// grants: the request checks, byte ranges, transfer sessions, the shared
// pacing clock, and the file body sent with sendfile.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>

#include "gateway/data_gateway_context.hpp"
#include "gateway/gateway_error.hpp"
#include "lib/unique_fd.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::gateway {

inline constexpr std::string_view kModelTransferProbePath = "/__mrvn_model_transfer_probe__";
inline constexpr std::uint64_t kPeerFilePiece = 1048576;

/// What the node manifest says about peer serving, and where the cache's
/// hub lies, read for each request.
struct PeerServeSettings {
  bool enabled = true;
  bool external_rental = false;
  std::uint32_t max_sessions = 4;
  std::uint32_t aggregate_mibps = 0;
  /// The hub directory of the default download disk.
  std::filesystem::path hub_dir;
};

/// None when the manifest cannot be read.
using PeerServeSettingsSource = std::function<std::optional<PeerServeSettings>()>;

/// Waits while the node's traffic gate holds transfers back; yields the
/// gate's limit in bytes per second, none when it sets none.
using TrafficGateWait = std::function<boost::asio::awaitable<std::optional<std::uint64_t>>()>;

/// One destination fetching one revision of one repository.
struct PeerTransferSessionKey {
  std::string dest_node_id;
  std::string kind;
  std::string hf_repo;
  std::string revision;
  friend bool operator==(const PeerTransferSessionKey&, const PeerTransferSessionKey&) = default;
};

class PeerTransferSessions {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : sessions_(std::exchange(o.sessions_, nullptr)), key_(std::move(o.key_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (sessions_ != nullptr) sessions_->release(key_);
    }

   private:
    friend class PeerTransferSessions;
    Guard(PeerTransferSessions* s, PeerTransferSessionKey key) : sessions_(s), key_(std::move(key)) {}
    PeerTransferSessions* sessions_;
    PeerTransferSessionKey key_;
  };

  /// Joins an open session of `key`, or opens one while fewer than
  /// max(`max_sessions`, 1) are open.
  std::optional<Guard> try_open(const PeerTransferSessionKey& key, std::uint32_t max_sessions);
  std::size_t open_sessions() const;

 private:
  void release(const PeerTransferSessionKey& key);
  struct Entry {
    PeerTransferSessionKey key;
    std::uint64_t count;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

/// The earliest instant the next paced byte may leave; shared by every
/// body of one listener run.
class PacingClock {
 public:
  /// How long a piece of `bytes` must wait at `rate` bytes per second,
  /// reserving its slot after the pieces reserved before it.
  std::chrono::nanoseconds reserve(std::uint64_t bytes, std::uint64_t rate);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
};

/// Waits for the gate, then for the piece's slot under min(budget, gate).
boost::asio::awaitable<void> pace_peer_file_chunk(PacingClock& clock, std::uint64_t bytes,
                                                  std::uint32_t budget_mibps, const TrafficGateWait& gate);

/// Sends `length` bytes of `file` from `offset` to the non-blocking
/// `socket` with `sendfile`, in pieces of at most kPeerFilePiece, each paced
/// by `pace_peer_file_chunk` where a budget or the gate may hold it back.
/// One task beside the body watches for the client's departure for the whole
/// transfer: a client that leaves while a piece waits ends the wait. False
/// when the client left, the connection failed or the file ended early.
/// Must run on a strand.
[[nodiscard]] boost::asio::awaitable<bool> send_while_connected(GatewaySocket& socket, int file, std::uint64_t offset,
                                                                std::uint64_t length, PacingClock& pacer,
                                                                std::uint32_t budget_mibps,
                                                                const TrafficGateWait& gate);

/// Called with "body task" and "departure watch" for each task a file body
/// starts.
using PeerServeStepTestHook = void (*)(std::string_view step);
void set_peer_serve_step_hook_for_test(PeerServeStepTestHook hook);

struct ModelTransferContext {
  /// The clock of the connections' time limits (required).
  rt::ClockPtr clock;
  Swappable<std::string> token;
  Swappable<std::string> source_node_id;
  PeerServeSettingsSource settings;
  TrafficGateWait gate;
  PeerTransferSessions sessions;
  PacingClock pacer;
};

using ModelTransferContextPtr = std::shared_ptr<ModelTransferContext>;

/// The byte range to serve of a file of `size` bytes.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool partial = false;
};

/// A single "bytes=" range (first-last, first-, -suffix) or the whole file
/// without a header; InvalidRange for anything else.
[[nodiscard]] std::expected<ByteRange, GatewayError> parse_byte_range(std::optional<std::string_view> header,
                                                                      std::uint64_t size);

/// The decoded segments after "/files/models/": RouteNotFound or
/// PeerServingForbidden for paths that cannot name a file.
[[nodiscard]] std::expected<std::vector<std::string>, GatewayError> decode_peer_file_path(std::string_view path);

/// A checked file request ready to be answered.
struct PeerFilePlan {
  UniqueFd file;
  ByteRange range;
  std::uint64_t size = 0;
  std::uint32_t budget_mibps = 0;
  PeerTransferSessions::Guard guard;
};

/// Every check of a file request (grant, manifest, path, file, range,
/// session) up to the open file.
[[nodiscard]] std::expected<PeerFilePlan, GatewayError> plan_peer_file_request(
    const boost::beast::http::request_header<>& request, ModelTransferContext& context, std::uint64_t now_ms);

/// Answers one request on a model transfer connection; yields whether the
/// connection may carry another one. Must run on the connection's strand.
[[nodiscard]] boost::asio::awaitable<bool> serve_peer_file_request(GatewayTcpStream& stream,
                                                                   boost::beast::flat_buffer& buffer,
                                                                   RequestHeadParser& parser,
                                                                   ModelTransferContext& context);

}  // namespace mrvn::gateway
