/*
 * Stands in for a UDP discovery peer. The constructor binds a socket and starts a thread that
 * records every datagram and answers matching JSON queries with a JSON announcement sent back to
 * the asker. announce_to sends the same announcement unprompted. The received log is shared
 * between the serving thread and callers under mutex_. The destructor sets stop_ and joins the
 * thread before closing the socket, so serve never uses a closed descriptor.
 */
#include "support/discovery_peer/discovery_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace mrvn::testing {

DiscoveryPeer::DiscoveryPeer(Options options) : options_(std::move(options)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // With port 0 the kernel picks a free port; getsockname then reads back the bound port, so port_
  // is the real one.
  addr.sin_port = htons(options_.port);
  ::inet_pton(AF_INET, options_.bind_address.c_str(), &addr.sin_addr);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once fd_ and port_ are set.
  thread_ = std::thread([this] { serve(); });
}

DiscoveryPeer::~DiscoveryPeer() {
  // serve polls with a 50 ms timeout, so it sees stop_ soon after and the join returns.
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> DiscoveryPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::string DiscoveryPeer::announcement() const {
  nlohmann::ordered_json a;
  // ordered_json keeps insertion order, so the keys are written in this order.
  a["v"] = 2;
  a["kind"] = "zidevezide.announce";
  a["cluster"] = options_.cluster;
  a["host"] = options_.host;
  a["mtls_port"] = options_.mtls_port;
  a["spki_pin"] = options_.spki_pin;
  a["enrollment_mode"] = options_.enrollment_mode;
  // Null when no expiry is set.
  a["enrollment_expires_at"] =
      options_.enrollment_expires_at ? nlohmann::ordered_json(*options_.enrollment_expires_at) : nullptr;
  // Stamped with the current wall-clock time in milliseconds since the epoch, so every
  // announcement carries a fresh ts.
  a["ts"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return a.dump();
}

void DiscoveryPeer::announce_to(const std::string& address, std::uint16_t port) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const std::string text = announcement();
  (void)::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

bool DiscoveryPeer::wants(const std::string& datagram) const {
  // Parses without exceptions; text that is not valid JSON, or not an object, is ignored.
  const auto q = nlohmann::json::parse(datagram, nullptr, false);
  if (q.is_discarded() || !q.is_object()) return false;
  // Only a version 2 query for this cluster passes; missing keys take defaults that fail these
  // checks.
  if (q.value("v", 0) != 2 || q.value("kind", "") != "zidevezide.query" || q.value("cluster", "") != options_.cluster) {
    return false;
  }
  const auto directed = q.find("directed_to");
  // An undirected query, or any query when no names are configured, is answered; otherwise
  // directed_to must be one of directed_names.
  if (directed == q.end() || directed->is_null() || options_.directed_names.empty()) return true;
  return directed->is_string() && std::find(options_.directed_names.begin(), options_.directed_names.end(),
                                            directed->get<std::string>()) != options_.directed_names.end();
}

void DiscoveryPeer::serve() {
  char buf[4096];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // Timeouts and poll errors loop back to check stop_.
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    // A datagram longer than buf is cut to 4096 bytes.
    std::string datagram(buf, static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mutex_);
      // Every datagram is logged, wanted or not.
      received_.push_back(datagram);
    }
    if (!wants(datagram)) continue;
    // The reply goes to the address the query came from.
    const std::string text = announcement();
    (void)::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace mrvn::testing
