// Real worker daemons that update themselves: copies of the built worker
// stamped with a test release key, a release signed with that key, the
// state directory on a tmpfs of the test's private mount namespace, and
// the test controller for the daemons' connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handover/minisign_tool.hpp"
#include "integration/worker_fixture.hpp"
#include "lib/state_dir.hpp"
#include "support/test_controller/test_controller.hpp"

namespace mrvn::testing {

inline constexpr const char* kUpdateStateDir = kWorkerStateDir.data();

/// Runs `argv` to its end, expecting status 0; its standard output.
std::string checked_run(const std::vector<std::string>& argv);

/// The "worker:command_response" payloads for `request_id` among `texts`.
std::vector<nlohmann::json> command_responses(const std::vector<nlohmann::json>& texts, const std::string& request_id);

/// The payloads of the events of `type` among `texts`.
std::vector<nlohmann::json> events_of(const std::vector<nlohmann::json>& texts, const std::string& type);

class SelfupdateDaemonFixture : public WorkerTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// A copy of the worker carrying the test key, with `trailer` appended
  /// (bytes after the ELF image change nothing when it runs) and, when
  /// `build_id` is given, that build id compiled in instead of its own (the
  /// text of the same length replaced), so that it runs as another build.
  std::string stamped_worker(const std::string& name, const std::string& trailer,
                             const std::optional<std::string>& build_id = std::nullopt) const;
  /// The build id that `executable --build-info` reports.
  std::string build_id_of(const std::string& executable) const;
  /// A build id of the same commit built later than `build_id`.
  static std::string later_build(const std::string& build_id);
  ProcessSpec spec_of(const std::string& executable, std::vector<std::string> args) const;
  /// Enrolls with the test controller through `executable`.
  void enroll(const std::string& executable) const;

  /// Sends command `type` with `payload` to connection `index`.
  void send_command(std::size_t index, const std::string& type, const std::string& request_id,
                    const nlohmann::json& payload);
  /// Waits until connection `index` has answered `request_id`; its payload.
  std::optional<nlohmann::json> wait_for_response(std::size_t index, const std::string& request_id,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  /// Waits until connection `index` has received an event of `type`; its
  /// payload.
  std::optional<nlohmann::json> wait_for_event(std::size_t index, const std::string& type,
                                               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  const test::MinisignKeys keys_;
  TestController controller_;
};

}  // namespace mrvn::testing
