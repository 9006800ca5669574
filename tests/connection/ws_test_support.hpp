// A worker-side TLS configuration for the test controller, and running
// coroutines on a runtime from a test thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connection/ws_connection.hpp"
#include "runtime/runtime.hpp"
#include "support/test_controller/test_controller.hpp"
#include "support/test_controller/test_pki.hpp"
#include "tls/pem.hpp"
#include "tls/pinned_tls.hpp"

namespace mrvn::connection::test {

using namespace std::chrono_literals;

/// Pinned to `pin`, with a client certificate issued by `issuer`.
inline tls::PinnedTlsClientConfigPtr worker_tls(const testing::TestCert& issuer, const std::string& pin) {
  const testing::TestCert client = testing::issue_cert(
      issuer, testing::CertSpec{.common_name = "worker", .extended_key_usage = "clientAuth"});
  auto config = tls::build_pinned_tls_client_config(
      pin, tls::ClientCertificate{{client.der()}, *tls::read_pem_private_key(client.key_pem())});
  EXPECT_TRUE(config.has_value());
  return *config;
}

/// The URL of the test controller's WebSocket side.
inline std::string ws_url(const testing::TestController& controller) {
  return "wss://127.0.0.1:" + std::to_string(controller.port()) + "/ws/worker";
}

inline WorkerResult<ControllerWebSocket> connect_to(rt::Runtime& runtime, const std::string& url,
                                                    std::uint16_t port, tls::PinnedTlsClientConfigPtr config,
                                                    rt::Duration limit = 10s,
                                                    rt::ClockPtr clock = rt::process_clock()) {
  return runtime.block_on(
      connect_controller_websocket(std::move(clock), url, "127.0.0.1", port, std::move(config), limit));
}

/// Polls `condition` for up to `timeout`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace mrvn::connection::test
