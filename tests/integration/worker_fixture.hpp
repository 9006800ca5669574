// Runs real worker processes: each test process gets a private mount
// namespace with its own /run/lock and worker state directory (a tmpfs
// over /var/lib/gpu-morvane), and each test its own directories,
// health port and environment. A controller URL on 127.0.0.1 keeps the
// worker from ever broadcasting.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/discovery_peer/discovery_peer.hpp"
#include "support/subprocess.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {

/// One GPU of the NVML stand-in's scenario file: an H100 with the uuid
/// "GPU-{index}", half busy.
nlohmann::json stand_in_gpu(int index);

/// A discovery peer answering for `controller` only queries directed to
/// 127.0.0.1.
DiscoveryPeer::Options directed_peer_options(const TestController& controller);

/// `size` bytes that differ from position to position (a misplaced range
/// shows), the same for the same seed.
std::string patterned(std::size_t size, unsigned seed);

/// The weights manifest the controller sends for `files` (relative path
/// and content).
nlohmann::json weights_manifest(const std::vector<std::pair<std::string, std::string>>& files);

/// Runs the docker CLI with `args` (up to two minutes).
ProcessResult docker_cli(std::vector<std::string> args);

/// Removes every container of the docker daemon.
void remove_all_containers();

/// Sends one request to 127.0.0.1:port and returns everything read back.
std::optional<std::string> http_get_raw(std::uint16_t port, const std::string& request = "GET / HTTP/1.1\r\n\r\n");

/// A command's response among the frames a controller received.
struct CommandResponse {
  std::size_t index = 0;  // among the connection's frames
  nlohmann::json payload;
};

/// Waits up to `limit` for the "worker:command_response" to `request_id`
/// among the frames `controller` received on its connection `connection`,
/// running `meanwhile` (when given) between looks; none when it did not
/// come.
std::optional<CommandResponse> wait_for_command_response(const TestController& controller, std::size_t connection,
                                                         const std::string& request_id,
                                                         std::chrono::milliseconds limit,
                                                         const std::function<void()>& meanwhile = {});

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  /// The environment of a worker process of this test.
  ProcessSpec spec(std::vector<std::string> args) const;
  /// Writes a minimal identity so that the worker counts as enrolled.
  void write_identity() const;
  ProcessResult run(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt) const;
  /// Sends SIGTERM and expects the daemon to end with 0; its result.
  std::optional<ProcessResult> stop(Child& daemon) const;
  /// The health endpoint's whole answer (empty when it does not answer).
  std::string health_answer() const;
  /// Waits up to 10 s until the health endpoint's answer contains `needle`.
  bool wait_for_health(const std::string& needle) const;

  TempDir dir_;
  std::uint16_t health_port_ = 0;
  std::map<std::string, std::optional<std::string>> env_;
};

}  // namespace mrvn::testing
