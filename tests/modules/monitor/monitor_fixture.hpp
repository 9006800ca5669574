// A module context over an in-memory GPU backend and an outbound channel
// that the test reads back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine_metrics/engine_metrics_registry.hpp"
#include "lib/error_reports.hpp"
#include "module/worker_module.hpp"
#include "module/ws_message.hpp"
#include "modules/docker/container_snapshot.hpp"
#include "modules/monitor/engine_samples.hpp"
#include "modules/staging/cache_status.hpp"
#include "gpu/gpu_claims.hpp"
#include "runtime/channel.hpp"
#include "support/fake_gpu_backend.hpp"
#include "xid_journal/xid_journal.hpp"

namespace mrvn::monitor::testing {

struct Event {
  std::string type;
  json::Value payload;
};

/// Starts and ends each test with an empty error-report store; gives each
/// test its own Xid journal, engine targets, engine samples and GPU claims.
class MonitorTest : public ::testing::Test {
 protected:
  xid_journal::XidJournalPtr journal_ = std::make_shared<xid_journal::XidJournal>();
  engine_metrics::EngineMetricsRegistryPtr targets_ = std::make_shared<engine_metrics::EngineMetricsRegistry>();
  EngineSamplesPtr engines_ = std::make_shared<EngineSamples>(targets_);
  gpu::GpuClaimRegistryPtr claims_ = std::make_shared<gpu::GpuClaimRegistry>(std::make_shared<rt::RealClock>());

  void SetUp() override { reset_process_tables(); }
  void TearDown() override { reset_process_tables(); }

  static void reset_process_tables() { error_reports::reset_for_test(); }
};

class MonitorHarness {
 public:
  explicit MonitorHarness(boost::asio::any_io_executor ex = {}, std::size_t capacity = 256)
      : channel_(rt::make_channel<module::WsMessage>(capacity)) {
    ctx = module::share_module_context(module::ModuleContext{.node_id = "node-1",
                                                             .config = {},
                                                             .manifest_path = {},
                                                             .runtime_dir = {},
                                                             .session_started = {},
                                                             .outbound = channel_.sender,
                                                             .reconnect = nullptr,
                                                             .executor = ex,
                                                             .clock = rt::process_clock()});
  }

  /// Everything queued so far, oldest first.
  std::vector<Event> take() {
    std::vector<Event> out;
    while (auto m = channel_.receiver.try_recv()) out.push_back({m->type, module::payload_of(*m)});
    received_.insert(received_.end(), out.begin(), out.end());
    return out;
  }

  /// Every event of `type` taken so far (this call takes the queued ones).
  std::vector<json::Value> of_type(std::string_view type) {
    take();
    std::vector<json::Value> out;
    for (const auto& e : received_) {
      if (e.type == type) out.push_back(e.payload);
    }
    return out;
  }

  /// Ends the connection: the channel refuses further events.
  void close() { channel_.receiver.close(); }

  std::shared_ptr<mrvn::testing::FakeGpuBackend> gpu = std::make_shared<mrvn::testing::FakeGpuBackend>();
  /// The container snapshot the heartbeat reports.
  docker::ContainerSnapshotStorePtr containers = std::make_shared<docker::ContainerSnapshotStore>();
  staging::CacheStatusStorePtr cache_status = std::make_shared<staging::CacheStatusStore>();
  module::ModuleContextPtr ctx;

 private:
  rt::Channel<module::WsMessage> channel_;
  std::vector<Event> received_;
};

}  // namespace mrvn::monitor::testing
