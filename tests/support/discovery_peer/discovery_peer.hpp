// A controller's discovery side for tests: a UDP peer on loopback (or in a
// private network namespace) that answers "zidevezide.query" datagrams for
// its cluster with an announcement, records what it receives, and can send
// unsolicited announcements.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mrvn::testing {

class DiscoveryPeer {
 public:
  struct Options {
    std::string cluster = "default";
    std::string host = "127.0.0.1";  // announced mTLS host
    std::uint16_t mtls_port = 8443;
    std::string spki_pin;
    std::string enrollment_mode = "automatic";
    std::optional<std::string> enrollment_expires_at;
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    /// Answer only queries whose directed_to (if any) is one of these.
    std::vector<std::string> directed_names;
  };

  explicit DiscoveryPeer(Options options);
  ~DiscoveryPeer();
  DiscoveryPeer(const DiscoveryPeer&) = delete;
  DiscoveryPeer& operator=(const DiscoveryPeer&) = delete;

  std::uint16_t port() const { return port_; }
  /// Every datagram received so far, in order.
  std::vector<std::string> received() const;
  /// The announcement this peer answers with.
  std::string announcement() const;
  /// Sends the announcement to address:port without being asked.
  void announce_to(const std::string& address, std::uint16_t port) const;

 private:
  void serve();
  bool wants(const std::string& datagram) const;

  Options options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace mrvn::testing
