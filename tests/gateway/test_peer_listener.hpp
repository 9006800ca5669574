// A peer worker's model transfer listener on loopback, in this process on
// threads of its own, for tests and benchmarks that fetch from a peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/model_transfer_listener.hpp"
#include "gateway/test_identity.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_pki.hpp"

namespace mrvn::gateway::test_support {

struct TestPeerListenerOptions {
  /// Receives the peer's identity and its model transfer token.
  std::filesystem::path identity_dir;
  /// The cache the listener serves.
  std::filesystem::path hub_dir;
  std::string node_id = "node-a";
  /// The model transfer token that signs the grants the listener accepts.
  std::string token = "mt-key";
  std::uint32_t max_sessions = PeerServeSettings{}.max_sessions;
  /// Threads running the listener.
  int threads = 1;
};

/// Starts the listener on 127.0.0.1 at a free port and waits (up to 5 s)
/// until it is ready; the destructor stops it.
class TestPeerListener {
 public:
  explicit TestPeerListener(TestPeerListenerOptions options) {
    std::filesystem::create_directories(options.identity_dir);
    write_test_identity(options.identity_dir, options.node_id, testing::make_ca("worker-ca"));
    testing::write_text((options.identity_dir / "model_transfer_token").string(), options.token);
    port_ = testing::free_loopback_port();
    ModelTransferDeps deps;
    deps.clock = std::make_shared<rt::RealClock>();
    deps.identity_dir = options.identity_dir;
    deps.port = port_;
    deps.bind_address = "127.0.0.1";
    deps.limit = std::make_shared<ListenerConnectionLimit>("model_transfer", 64);
    deps.status = status_;
    PeerServeSettings settings;
    settings.hub_dir = options.hub_dir;
    settings.max_sessions = options.max_sessions;
    deps.settings = [settings]() -> std::optional<PeerServeSettings> { return settings; };
    boost::asio::co_spawn(io_, run_model_transfer_listener(std::move(deps)), boost::asio::detached);
    for (int i = 0; i < options.threads; ++i) runners_.emplace_back([this] { io_.run(); });
    for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TestPeerListener() {
    io_.stop();
    for (auto& t : runners_) {
      if (t.joinable()) t.join();
    }
  }
  TestPeerListener(const TestPeerListener&) = delete;
  TestPeerListener& operator=(const TestPeerListener&) = delete;

  bool ready() const { return status_->read().state == "ready"; }
  const ModelTransferStatusPtr& status() const { return status_; }
  std::uint16_t port() const { return port_; }
  /// "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  std::uint16_t port_ = 0;
  ModelTransferStatusPtr status_ = std::make_shared<ModelTransferStatus>();
  boost::asio::io_context io_;
  std::vector<std::thread> runners_;
};

}  // namespace mrvn::gateway::test_support
